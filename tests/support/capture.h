// Captures what code prints to standard output and standard error.
#ifndef QUORVEL_TESTS_CAPTURE_H
#define QUORVEL_TESTS_CAPTURE_H

#include <functional>
#include <string>

// Runs fn with file descriptor 1 pointed at a temporary file and returns
// everything written to standard output meanwhile (the stream is flushed
// before and after).
std::string capture_stdout(const std::function<void()> &fn);

// The same for standard output and standard error at once: the log and
// what the program tells its user beside it.
struct CapturedOutput {
    std::string out;
    std::string err;
};
CapturedOutput capture_output(const std::function<void()> &fn);

// Replaces every log time stamp "[YYYY-MM-DD HH:MM:SS]" by "[T]", so that
// output can be compared line for line.
std::string mask_time_stamps(const std::string &text);

#endif
