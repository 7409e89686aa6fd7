/*
 * Records a stop signal in a flag and lets it interrupt only the wait for input.
 * catch_stop_signals() installs the handler and blocks the signals; wait_for_input() then unblocks
 * them for the length of one ppoll, and the caller reads stop_signal() afterwards.
 */
#include "input/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t s_stop_signal = 0;
// The mask of the waits: the process's mask without the stop signals.
sigset_t s_wait_mask;
bool s_caught = false;

void on_stop_signal(int signo)
{
    s_stop_signal = signo;
}

} // namespace

void catch_stop_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t stop;
    sigemptyset(&stop);
    for (int signo : kStopSignals) {
        sigaction(signo, &sa, nullptr);
        sigaddset(&stop, signo);
    }
    sigprocmask(SIG_BLOCK, &stop, &s_wait_mask);
    // Removed explicitly, as the process may have inherited a mask that already blocked them.
    for (int signo : kStopSignals)
        sigdelset(&s_wait_mask, signo);
    s_caught = true;
}

bool stop_signals_caught()
{
    return s_caught;
}

int stop_signal()
{
    return s_stop_signal;
}

const char *stop_signal_name(int signo)
{
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP";
}

int wait_for_input(int fd, int64_t timeout_ms)
{
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    // 1500 ms becomes 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
    struct pollfd pfd = {fd, POLLIN, 0};
    return ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &ts, s_caught ? &s_wait_mask : nullptr);
}

int open_input(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK was needed for open() alone; cleared, later reads block as usual.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // close() may overwrite errno, which the caller needs.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace quorvel_report
