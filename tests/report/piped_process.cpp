/*
 * Forks and execs a program with pipes as its standard input and output, and gathers what it
 * prints in one growing buffer. Writes go straight to the input pipe. Both public readers loop
 * over one poll-and-read step that appends to the buffer and records the end of the output, so a
 * later search also finds text read earlier. Waiting reaps the child and clears the pid, and the
 * destructor uses that to kill only a child not yet reaped.
 */
#include "piped_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

PipedProcess::PipedProcess(const std::vector<std::string> &argv, const std::string &stderr_path)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Built before the fork, so the child has no memory to allocate. The pointers borrow argv's
    // strings, which outlive the exec.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The dup2 copies lose close-on-exec, so only they survive into the program.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // If the parent kept out[1], its reads would never see the output end.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // The test writes on while the program may have gone.
    signal(SIGPIPE, SIG_IGN);
}

PipedProcess::~PipedProcess()
{
    close_input();
    if (out_ >= 0)
        close(out_);
    if (pid_ > 0 && !wait(std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void PipedProcess::write(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to the program failed");
        done += static_cast<size_t>(n);
    }
}

void PipedProcess::close_input()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

bool PipedProcess::read_some(std::chrono::milliseconds timeout)
{
    struct pollfd pfd = {out_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
        out_ended_ = true;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

bool PipedProcess::read_until(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches before reading, so text already gathered succeeds even with a zero timeout.
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ended_)
            return false;
        read_some(left);
    }
    return true;
}

bool PipedProcess::read_to_end(std::chrono::milliseconds timeout)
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

std::optional<int> PipedProcess::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A death by signal 9 gives 128 + 9 = 137, as a shell reports it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
