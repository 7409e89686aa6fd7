#include "live/after_wake_command.h"

#include "input/stop_signals.h"
#include "live/platform_probe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace quorvel_report
{

namespace
{

// How often the wait looks whether the shell has exited.
constexpr int64_t kLookMs = 20;

// The command's process, started as the leader of a group of its own; -1
// (errno set) when it cannot be started. The report's blocked stop signals
// and ignored SIGPIPE are not the command's.
pid_t spawn_shell(const std::string &command, int out_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    // Whatever the report holds open without O_CLOEXEC stays out of it too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

// What the command has written so far, the first bytes kept: whether its
// output has ended (no writer left).
bool take_output(int fd, AfterWakeCheck &c)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        const size_t room = AfterWakeCheck::kOutputBytes - std::min(c.output.size(), AfterWakeCheck::kOutputBytes);
        c.output.append(buf, std::min(room, static_cast<size_t>(n)));
        c.output_bytes += static_cast<size_t>(n);
    }
}

// Waits for the shell to exit, reading its output, until the deadline or a
// stop signal: whether it exited, its wait status in status.
bool wait_exit(pid_t pid, int out_fd, int64_t deadline_ms, AfterWakeCheck &c, int &status)
{
    for (;;) {
        const bool ended = take_output(out_fd, c);
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        const int64_t left = deadline_ms - boottime_ms();
        if (stop_signal() || left <= 0)
            return false;
        wait_for_input(ended ? -1 : out_fd, std::min(left, kLookMs));
    }
}

} // namespace

AfterWakeCheck run_after_wake(const std::string &command, double timeout_s)
{
    AfterWakeCheck c;
    c.command = command;
    c.timeout_s = timeout_s;
    int out[2];
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        c.end = AfterWakeCheck::End::not_started;
        c.output = std::strerror(errno);
        return c;
    }
    const int64_t deadline = boottime_ms() + static_cast<int64_t>(timeout_s * 1000);
    const pid_t pid = spawn_shell(command, out[1]);
    close(out[1]);
    if (pid < 0) {
        c.end = AfterWakeCheck::End::not_started;
        c.output = std::strerror(errno);
        close(out[0]);
        return c;
    }
    int status = 0;
    const bool exited = wait_exit(pid, out[0], deadline, c, status);
    // The group goes with the shell: what it left running in the background too.
    kill(-pid, SIGKILL);
    if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        c.end = stop_signal() ? AfterWakeCheck::End::stopped : AfterWakeCheck::End::timed_out;
    } else if (WIFSIGNALED(status)) {
        c.end = AfterWakeCheck::End::killed;
        c.status = WTERMSIG(status);
    } else {
        c.status = WEXITSTATUS(status);
    }
    take_output(out[0], c);
    close(out[0]);
    return c;
}

} // namespace quorvel_report
