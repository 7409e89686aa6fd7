// Configuration file: the one key that names the sleep counter file.
#include "quorvel.h"

#include <errno.h>
#include <iniparser/iniparser.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define INI_FILE "/etc/quorveltest/quorveltest.ini"
#define INI_KEY_SLEEP_CNT_FILE "Property:sleep_cnt_file"
#define DEFAULT_SLEEP_CNT_FILE SLEEP_CNT_FILE_1

char m_sleep_cnt_file[SLEEP_CNT_FILE_SIZE];

int check_ini_file(void)
{
    char buf[PLATFORM_PATH_SIZE];
    return access(platform_path(INI_FILE, buf, sizeof buf), F_OK);
}

// iniparser gives an empty dictionary instead of a failure for a path it can
// open but not read (a directory), and blocks on a FIFO: only a regular file
// is handed to it. A failure gives NULL and *why, its cause.
static dictionary *load_ini_file(const char **why)
{
    char buf[PLATFORM_PATH_SIZE];
    const char *path = platform_path(INI_FILE, buf, sizeof buf);
    struct stat st;
    if (stat(path, &st) != 0) {
        *why = strerror(errno);
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return NULL;
    }
    *why = "iniparser cannot load it";
    return iniparser_load(path);
}

// Without a counter path the run goes on, but no sleep can be counted:
// whoever started it hears so at once, with what to set.
static void tell_counter_remedy(void)
{
    tell_user("set sleep_cnt_file in [Property] of " INI_FILE " to " SLEEP_CNT_FILE_1 " (the count on its first line) "
              "or " SLEEP_CNT_FILE_2 " (the count after total_slp_cnt)");
}

static void tell_unreadable_ini_file(const char *why)
{
    tell_user("cannot read %s: %s: every read of the sleep counter will fail", INI_FILE, why);
    tell_counter_remedy();
}

static void tell_unknown_counter(const char *path)
{
    if (sleep_cnt_file_is_known(path))
        return;
    tell_user("sleep_cnt_file \"%s\" in %s is not one of the two known counter layouts: every read of the sleep "
              "counter will fail",
              path, INI_FILE);
    tell_counter_remedy();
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
        const char *why = "";
        dictionary *ini = load_ini_file(&why);
        if (ini == NULL) {
            printf("[%s] -E- iniparser_load fail\n\n", get_cur_time());
            tell_unreadable_ini_file(why);
            return;
        }
        const char *path = iniparser_getstring(ini, INI_KEY_SLEEP_CNT_FILE, DEFAULT_SLEEP_CNT_FILE);
        set_sleep_cnt_file(path);
        tell_unknown_counter(path);
        iniparser_freedict(ini);
    }
    printf("[%s] -D- sleep cnt file:(%s)\n", get_cur_time(), m_sleep_cnt_file);
}
