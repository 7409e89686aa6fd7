// The forced-suspend worker: while a sleep transition's request is pending it
// makes the kernel's wakeup-count handshake and asks for suspend itself, for
// platforms whose power manager does not suspend. The wake transition
// withdraws the request, and the run ends at its last sleep transition, so
// every sleep phase but the last is forced. It runs on a thread of its own,
// started only in the QUORVEL_FORCE_SUSPEND build; the locking rule of the
// variables it shares with the cycle is beside them in quorvel.h. Its
// wakeup_count descriptor is opened at start-up in every build, and a run
// that cannot open it does not start.
#include "quorvel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WAKEUP_COUNT_SIZE 32

#define SYS_POWER_WAKEUP_COUNT "/sys/power/wakeup_count"

static const char sys_power_state[] = "/sys/power/state";

int wakeup_count_fd = -1;
int sleep_enable;
static pthread_mutex_t s_autosleep_lock = PTHREAD_MUTEX_INITIALIZER;

// What to do when wakeup_count cannot be opened for err.
static const char *wakeup_count_remedy(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return "run as root, or give the user write access to " SYS_POWER_WAKEUP_COUNT;
    case ENOENT:
        return "the kernel offers no " SYS_POWER_WAKEUP_COUNT ": run a kernel built with CONFIG_PM_SLEEP, with sysfs "
               "mounted on /sys";
    default:
        return "quorvel reads and writes " SYS_POWER_WAKEUP_COUNT " for the kernel's suspend handshake: check what is "
               "there";
    }
}

int open_wakeup_count(void)
{
    char path[PLATFORM_PATH_SIZE];
    wakeup_count_fd = open(platform_path(SYS_POWER_WAKEUP_COUNT, path, sizeof path), O_RDWR | O_CLOEXEC);
    if (wakeup_count_fd >= 0)
        return 0;
    int err = errno;
    printf("[%s] -E- error open wakeup_count.\n !\n", get_cur_time());
    tell_user("cannot open %s: %s", SYS_POWER_WAKEUP_COUNT, strerror(err));
    tell_user("%s", wakeup_count_remedy(err));
    return -1;
}

// The suspend command, with the state file quoted for the shell.
static void suspend_command(char *cmd, size_t size)
{
    char path[PLATFORM_PATH_SIZE];
    snprintf(cmd, size, "echo mem > '%s'", platform_path(sys_power_state, path, sizeof path));
}

// Writing back exactly the count read tells the kernel that no wakeup event
// came in since; it refuses a stale count (EINVAL), and the state file
// refuses a suspend it cannot make (the shell's echo then exits with 1).
// Called with the lock held; a refused write-back or suspend leaves
// sleep_enable set for the next try in this sleep phase.
static int write_back_and_suspend(int count_fd, const char *count, size_t len, const char *suspend_cmd)
{
    if (write(count_fd, count, len) <= 0) {
        printf("[%s] -E- write wakeup count failed.\n\n", get_cur_time());
        return -1;
    }
    printf("[%s] -D- enter suspend.\n\n", get_cur_time());
    if (command_failure("suspend", system(suspend_cmd)) != 0)
        return -1;
    printf("[%s] -D- suspend success.\n\n", get_cur_time());
    __atomic_store_n(&sleep_enable, 0, __ATOMIC_SEQ_CST);
    return 0;
}

int force_suspend(int count_fd, const char *suspend_cmd)
{
    char count[WAKEUP_COUNT_SIZE];

    // The kernel file gives the whole count from offset 0; a descriptor
    // that cannot seek reads it all the same.
    lseek(count_fd, 0, SEEK_SET);
    ssize_t len = read(count_fd, count, sizeof count - 1);
    if (len <= 0) {
        printf("[%s] -E- read wakeup count failed, ret = %d.\n\n", get_cur_time(), (int)len);
        return -1;
    }
    count[len] = '\0';
    printf("[%s] -D- read wakeup count success %s.\n\n", get_cur_time(), count);

    int status = -1;
    pthread_mutex_lock(&s_autosleep_lock);
    // The run may have ended while the read was blocked.
    if (__atomic_load_n(&sleep_enable, __ATOMIC_SEQ_CST) == 1)
        status = write_back_and_suspend(count_fd, count, (size_t)len, suspend_cmd);
    pthread_mutex_unlock(&s_autosleep_lock);
    return status;
}

// Forces suspend while a request is pending.
void *autosleep_handler(void *arg)
{
    (void)arg;
    char cmd[PLATFORM_PATH_SIZE + 16];

    suspend_command(cmd, sizeof cmd);
    for (;;) {
        usleep(500000);
        if (__atomic_load_n(&sleep_enable, __ATOMIC_SEQ_CST) == 1)
            force_suspend(wakeup_count_fd, cmd);
    }
    return NULL;
}

// At a wake transition, so that no suspend is forced in the awake phase,
// and at the end of the run, since no suspend may start once the program,
// and with it its alarm timer, is gone. Waits for a suspend under way,
// which the alarm ends.
void withdraw_suspend_request(void)
{
    pthread_mutex_lock(&s_autosleep_lock);
    __atomic_store_n(&sleep_enable, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&s_autosleep_lock);
}

#ifdef QUORVEL_FORCE_SUSPEND
void start_autosleep(void)
{
    pthread_t thread;
    int err = pthread_create(&thread, NULL, autosleep_handler, NULL);
    if (err != 0)
        printf("[%s] -E- start autosleep_handler fail: %s\n", get_cur_time(), strerror(err));
}
#else
void start_autosleep(void)
{
}
#endif
