/*
 * Runs a callback in a forked child and carries its failure text back through a pipe, then adds a
 * line if the child hung or ended badly. An empty result means that no check failed.
 */
#include "forked_check.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

std::string run_in_child(const std::function<void(ChildChecks &)> &body)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0)
        return "pipe failed";
    // Text still buffered would be copied into the child and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(pipe_fd[0]);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        ChildChecks checks;
        body(checks);
        const std::string &text = checks.failures();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(pipe_fd[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // Otherwise read would never report the end after the child has gone.
    close(pipe_fd[1]);
    std::string failures;
    struct pollfd p = {pipe_fd[0], POLLIN, 0};
    char buf[512];
    for (;;) {
        if (poll(&p, 1, 30000) <= 0) {
            kill(pid, SIGKILL);
            failures += "child hung\n";
            break;
        }
        ssize_t n = read(pipe_fd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        failures.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed for hanging adds this line too. The number is the raw wait status, so exit
    // code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures += "child ended with status " + std::to_string(status) + "\n";
    return failures;
}
