// A program run with pipes on its standard input and output, for the tests
// that feed quorvel-report --live as quorvel would and watch what comes out.
#ifndef QUORVEL_TESTS_PIPED_PROCESS_H
#define QUORVEL_TESTS_PIPED_PROCESS_H

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PipedProcess
{
  public:
    // Standard error goes to stderr_path.
    PipedProcess(const std::vector<std::string> &argv, const std::string &stderr_path);
    ~PipedProcess();
    PipedProcess(const PipedProcess &) = delete;
    PipedProcess &operator=(const PipedProcess &) = delete;

    void write(const std::string &bytes);
    void close_input();
    // Reads what the program wrote until the output holds text or timeout
    // passed; true when it does.
    bool read_until(const std::string &text, std::chrono::milliseconds timeout);
    // Reads until the output ends (within timeout).
    bool read_to_end(std::chrono::milliseconds timeout);
    const std::string &output() const
    {
        return output_;
    }
    // The exit status once the program has ended within timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    bool read_some(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool out_ended_ = false;
    std::string output_;
};

#endif
