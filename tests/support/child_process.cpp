/*
 * Runs a program in a forked child and lets a test feed it, read its output, signal it and wait
 * for its end with a time limit. The constructor sets up pipes, signal mask, environment and
 * descriptors before the exec. Reads collect in output_, which read_until searches, and the
 * decoded exit status is kept in status_ once the child is reaped. The destructor closes the pipes
 * and kills a child that still runs.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

void redirect(int fd, const std::string &path, int flags = O_WRONLY | O_CREAT | O_APPEND)
{
    int out = open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    if (out < 0)
        _exit(126);
    dup2(out, fd);
    close(out);
}

// An exit code stays as it is; death by a signal gives 128 plus its number, so SIGKILL (9) gives
// 137.
int decode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ChildProcess::ChildProcess(const Options &options)
{
    if (options.argv.empty())
        throw std::invalid_argument("ChildProcess needs a program");
    // The pointers borrow the strings in options, and execvp needs the null at the end.
    std::vector<char *> argv;
    for (const auto &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps the spare pipe ends out of the program; with a copy of its own stdin's
    // write end it would never see end of input. The copies made by dup2 do stay open.
    if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) || (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    if (options.pipe_stdin)
        // The test may write on after the child has gone.
        ::signal(SIGPIPE, SIG_IGN);

    // The signals to block are blocked across the fork, so that one sent
    // right after it is pending in the child, not delivered before its mask is set.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int signo : options.blocked_signals)
        sigaddset(&blocked, signo);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    pid_ = fork();
    if (pid_ != 0)
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A child of its own process group, with no signal blocked but those
        // asked for: the test process may block signals that the child must see.
        setpgid(0, 0);
        sigset_t mask;
        sigemptyset(&mask);
        for (int signo : options.blocked_signals)
            sigaddset(&mask, signo);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        for (const auto &[name, value] : options.env) {
            // An empty value removes the variable instead of setting it to "".
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.pipe_stdin)
            dup2(in[0], STDIN_FILENO);
        else
            redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        if (options.pipe_stdout)
            dup2(out[1], STDOUT_FILENO);
        else
            redirect(STDOUT_FILENO, options.stdout_path);
        redirect(STDERR_FILENO, options.stderr_path);
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (options.pipe_stdin) {
        close(in[0]);
        in_ = in[1];
    }
    if (options.pipe_stdout) {
        // While the parent held this write end, reading would never come to an end.
        close(out[1]);
        out_ = out[0];
    }
}

ChildProcess::~ChildProcess()
{
    close_input();
    if (out_ >= 0)
        close(out_);
    stop();
}

// Not a pure query: if the child has ended, this reaps it and stores its status.
bool ChildProcess::running()
{
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int signo) const
{
    if (pid_ > 0)
        kill(pid_, signo);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls answer from status_.
    if (status_ || pid_ <= 0)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode(status);
            return status_;
        }
        // Checked after waitpid, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop()
{
    if (pid_ <= 0 || status_)
        return;
    // SIGKILL cannot be caught or ignored, so the blocking waitpid below comes to an end.
    kill(pid_, SIGKILL);
    int status;
    if (waitpid(pid_, &status, 0) == pid_)
        status_ = decode(status);
}

void ChildProcess::write_input(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the bytes; the loop goes on from done.
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("writing to the child failed");
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_input()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void ChildProcess::read_some(std::chrono::milliseconds timeout)
{
    struct pollfd pfd = {out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    // End of file and a read error both end the output.
    if (n <= 0)
        out_ended_ = true;
    else
        output_.append(buf, static_cast<size_t>(n));
}

bool ChildProcess::read_until(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything read so far, so text that came before this call matches at once, as does
    // text in the last bytes before the end.
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ended_)
            return false;
        read_some(left);
    }
    return true;
}

bool ChildProcess::read_to_end(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!out_ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        read_some(left);
    }
    return true;
}
