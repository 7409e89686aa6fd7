// One quorvel at a time on a device. Two runs would share the wake-lock tag
// and each take the other's sleeps for its own.
//
// The lock is a record lock on a file in /run, held until the process ends:
// the kernel drops it when its holder dies, SIGKILL included, and tells a
// second instance the holder's PID. /run is writable only by root, so no
// user can put a link there or hold the lock in its place; the guest's and
// any other minimal root file system mount a tmpfs there. A record lock goes
// when the process closes any descriptor of the file, so the file is opened
// only here.
#include "quorvel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define INSTANCE_LOCK_FILE "/run/quorvel.lock"
// Tries when the holder seen by one call has gone by the next.
#define INSTANCE_LOCK_TRIES 3

static int s_instance_lock_fd = -1;

// What to do when the lock file cannot be opened or locked for err.
static const char *instance_lock_remedy(int err)
{
    switch (err) {
    case ENOENT:
        return "create the directory /run (a tmpfs, writable by root)";
    case EACCES:
    case EPERM:
    case EROFS:
        return "run as root: the lock is created in /run, which only root can write";
    case ELOOP:
        return "remove the link " INSTANCE_LOCK_FILE ": the lock is never taken through a link";
    default:
        return "check " INSTANCE_LOCK_FILE ": quorvel creates it and holds a record lock on it";
    }
}

static int instance_lock_fail(int fd, int err)
{
    printf("[%s] -E- instance lock %s fail: %s\n", get_cur_time(), INSTANCE_LOCK_FILE, strerror(err));
    tell_user("cannot take the instance lock %s: %s", INSTANCE_LOCK_FILE, strerror(err));
    tell_user("%s", instance_lock_remedy(err));
    if (fd >= 0)
        close(fd);
    return -1;
}

int take_instance_lock(void)
{
    char path[PLATFORM_PATH_SIZE];
    int fd =
        open(platform_path(INSTANCE_LOCK_FILE, path, sizeof path), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return instance_lock_fail(-1, errno);
    for (int i = 0; i < INSTANCE_LOCK_TRIES; i++) {
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            s_instance_lock_fd = fd;
            return 0;
        }
        if (errno != EACCES && errno != EAGAIN)
            return instance_lock_fail(fd, errno);
        if (fcntl(fd, F_GETLK, &lock) != 0)
            return instance_lock_fail(fd, errno);
        if (lock.l_type != F_UNLCK) {
            printf("[%s] -E- another quorvel is running: pid %d\n", get_cur_time(), (int)lock.l_pid);
            tell_user("another quorvel is running: pid %d", (int)lock.l_pid);
            tell_user("wait for it to end, or stop it (kill %d)", (int)lock.l_pid);
            close(fd);
            return -1;
        }
    }
    return instance_lock_fail(fd, EAGAIN);
}
