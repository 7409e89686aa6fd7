// Configuration file: the one key that names the sleep counter file.
#include "quorvel.h"

#include <iniparser/iniparser.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define INI_FILE "/etc/quorveltest/quorveltest.ini"
#define INI_KEY_SLEEP_CNT_FILE "Property:sleep_cnt_file"
#define DEFAULT_SLEEP_CNT_FILE "/proc/qelt-debugstat/slp_cnt"

char m_sleep_cnt_file[SLEEP_CNT_FILE_SIZE];

int check_ini_file(void)
{
    char buf[PLATFORM_PATH_SIZE];
    return access(platform_path(INI_FILE, buf, sizeof buf), F_OK);
}

// iniparser gives an empty dictionary instead of a failure for a path it can
// open but not read (a directory), and blocks on a FIFO: only a regular file
// is handed to it.
static dictionary *load_ini_file(void)
{
    char buf[PLATFORM_PATH_SIZE];
    const char *path = platform_path(INI_FILE, buf, sizeof buf);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return NULL;
    return iniparser_load(path);
}

static void set_sleep_cnt_file(const char *path)
{
    size_t len = strlen(path);
    memset(m_sleep_cnt_file, 0, sizeof m_sleep_cnt_file);
    if (len >= sizeof m_sleep_cnt_file) {
        printf("[%s] -E- sleep_cnt_file is too long: %zu characters, at most %zu\n", get_cur_time(), len,
               sizeof m_sleep_cnt_file - 1);
        return;
    }
    memcpy(m_sleep_cnt_file, path, len);
}

void get_ini_para(void)
{
    if (check_ini_file() != 0) {
        set_sleep_cnt_file(DEFAULT_SLEEP_CNT_FILE);
    } else {
        dictionary *ini = load_ini_file();
        if (ini == NULL) {
            printf("[%s] -E- iniparser_load fail\n\n", get_cur_time());
            return;
        }
        set_sleep_cnt_file(iniparser_getstring(ini, INI_KEY_SLEEP_CNT_FILE, DEFAULT_SLEEP_CNT_FILE));
        iniparser_freedict(ini);
    }
    printf("[%s] -D- sleep cnt file:(%s)\n", get_cur_time(), m_sleep_cnt_file);
}
