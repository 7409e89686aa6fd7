// A program run as a child process, for tests that run quorvel-sim, the bus
// daemon or the reference service. The child is killed and reaped when the
// object goes away, also when a test fails.
#ifndef QUORVEL_TESTS_CHILD_PROCESS_H
#define QUORVEL_TESTS_CHILD_PROCESS_H

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class ChildProcess
{
  public:
    struct Options {
        std::vector<std::string> argv;
        // Set (or, with an empty value, unset) in the child's environment.
        std::vector<std::pair<std::string, std::string>> env;
        // Where standard output and standard error go; /dev/null when empty.
        std::string stdout_path;
        std::string stderr_path;
        // Pipes instead: the test writes the child's standard input with
        // write_input and reads its standard output with read_until.
        bool pipe_stdin = false;
        bool pipe_stdout = false;
        // Blocked in the child from its start (and so pending there when sent).
        std::vector<int> blocked_signals = {};
    };

    explicit ChildProcess(const Options &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    bool running();
    void signal(int signo) const;
    // The exit status (0-255), or 128 + the signal that killed it, once the
    // child has ended within timeout; nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Kills the child if it still runs and reaps it.
    void stop();

    // With pipe_stdin: writes all of bytes; close_input ends the input.
    void write_input(const std::string &bytes);
    void close_input();
    // With pipe_stdout: reads until the output holds text (true) or timeout
    // passed or the output ended (false); read_to_end reads until the
    // output ends within timeout.
    bool read_until(const std::string &text, std::chrono::milliseconds timeout);
    bool read_to_end(std::chrono::milliseconds timeout);
    const std::string &output() const
    {
        return output_;
    }

  private:
    void read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int in_ = -1;
    int out_ = -1;
    bool out_ended_ = false;
    std::string output_;
};

#endif
