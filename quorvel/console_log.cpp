// Time stamps for the console log: every line the program prints begins with
// "[YYYY-MM-DD HH:MM:SS] " in local time and a level tag. And what keeps the
// log where it belongs: standard output is never a platform file, and a log
// that could not be written does not end as a complete run. And the one
// wording of a failed command's status, and of a message on standard error.
#include "quorvel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The cause of the first failed write of the log; 0 while there is none.
static int s_log_errno;

const char *get_cur_time(void)
{
    // One buffer per thread, so that the forced-suspend worker and the
    // cycle never format into the same bytes.
    static thread_local char s_cur_time[20];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(s_cur_time, sizeof s_cur_time, "%Y-%m-%d %H:%M:%S", &local);
    return s_cur_time;
}

void tell_user(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("quorvel: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the next open: the log would be written into a platform file. Each of
// them that is not open is opened on /dev/null (the lowest free descriptor,
// so its own number), without close-on-exec, since hwclock's shell takes
// them as its standard descriptors too. /dev/null is the machine's own, not
// a platform file, so it is not mapped.
int open_standard_descriptors(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            tell_user("cannot open /dev/null for descriptor %d: %s", fd, strerror(null_fd < 0 ? errno : EBADF));
            return -1;
        }
    }
    return 0;
}

void flush_log(void)
{
    if (fflush(stdout) != 0 && s_log_errno == 0)
        s_log_errno = errno != 0 ? errno : EIO;
}

// A reader of the log that went away (EPIPE) ends the run through SIGPIPE,
// which says enough.
int end_log(int status)
{
    flush_log();
    if (s_log_errno == 0 && ferror(stdout))
        s_log_errno = EIO;
    if (s_log_errno == 0 || s_log_errno == EPIPE)
        return status;
    tell_user("writing standard output failed: %s", strerror(s_log_errno));
    return status == 0 ? LOG_WRITE_FAILED : status;
}

// The shell reports a command that a signal ended as exit status 128 + N.
#define SHELL_SIGNAL_STATUS 128

int command_failure(const char *what, int status)
{
    if (status < 0) {
        printf("[%s] -E- %s failed: %s\n", get_cur_time(), what, strerror(errno));
        return -1;
    }
    int signo = 0;
    if (WIFSIGNALED(status))
        signo = WTERMSIG(status);
    else if (WEXITSTATUS(status) > SHELL_SIGNAL_STATUS)
        signo = WEXITSTATUS(status) - SHELL_SIGNAL_STATUS;
    if (signo != 0) {
        printf("[%s] -E- %s failed: killed by signal %d\n", get_cur_time(), what, signo);
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        printf("[%s] -E- %s failed: exit status %d\n", get_cur_time(), what, WEXITSTATUS(status));
        return -1;
    }
    return 0;
}
