// Sleep counter readers: the kernel's count of sleep entries, in the line
// layout or the keyword layout, chosen by the configured path.
#include "counter_text.h"
#include "quorvel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define LINE_BUF_SIZE 256
#define TEXT_BUF_SIZE 1000

int s_sleep_cnt;

static void print_open_error(void)
{
    printf("[%s] -E- Error opening %s: %s\n\n", get_cur_time(), m_sleep_cnt_file, strerror(errno));
}

static void print_read_error(void)
{
    printf("[%s] -E- Error reading from %s:fget %s\n\n", get_cur_time(), m_sleep_cnt_file, strerror(errno));
}

// The counter files are opened close-on-exec, like every descriptor the
// program opens: the forced-suspend worker may start a shell meanwhile.
int read_sleep_cnt_1(void)
{
    char path[PLATFORM_PATH_SIZE];
    char buf[LINE_BUF_SIZE];
    FILE *file = fopen(platform_path(m_sleep_cnt_file, path, sizeof path), "re");
    if (file == NULL) {
        print_open_error();
        return -1;
    }
    memset(buf, 0, sizeof buf);
    errno = 0;
    if (fgets(buf, sizeof buf, file) == NULL) {
        print_read_error();
        fclose(file);
        return -2;
    }
    s_sleep_cnt = str_to_int32(buf);
    fclose(file);
    return 0;
}

int read_sleep_cnt_2(void)
{
    char path[PLATFORM_PATH_SIZE];
    char buf[TEXT_BUF_SIZE];
    int fd = open(platform_path(m_sleep_cnt_file, path, sizeof path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        print_open_error();
        return -1;
    }
    memset(buf, 0, sizeof buf);
    // One byte less than the buffer, so the text always ends inside it.
    errno = 0;
    if (read(fd, buf, sizeof buf - 1) <= 0) {
        print_read_error();
        close(fd);
        return -2;
    }
    printf("[%s] -D- buf:%s\n", get_cur_time(), buf);
    keyword_count(buf, sizeof buf, &s_sleep_cnt);
    close(fd);
    return 0;
}

int sleep_cnt_file_is_known(const char *path)
{
    return strcmp(path, SLEEP_CNT_FILE_1) == 0 || strcmp(path, SLEEP_CNT_FILE_2) == 0;
}

int read_sleep_cnt(void)
{
    if (strcmp(m_sleep_cnt_file, SLEEP_CNT_FILE_1) == 0) {
        printf("[%s] -D- read_sleep_cnt_1\n", get_cur_time());
        return read_sleep_cnt_1();
    }
    if (strcmp(m_sleep_cnt_file, SLEEP_CNT_FILE_2) == 0) {
        printf("[%s] -D- read_sleep_cnt_2\n", get_cur_time());
        return read_sleep_cnt_2();
    }
    return -1;
}
