// The lines a run of quorvel prints, with time stamps masked as "[T]", built
// from the run's shape, so that end-to-end tests compare whole logs.
#ifndef QUORVEL_TESTS_EXPECTED_LOG_H
#define QUORVEL_TESTS_EXPECTED_LOG_H

#include <map>
#include <string>
#include <vector>

struct RunShape {
    int sleep_time;
    int wakeup_time;
    int counts;
    std::string sleep_cnt_file = "/proc/qelt-debugstat/slp_cnt";
    // The counter the simulated sleep starts from; each sleep adds one.
    int first_count = 0;
};

std::vector<std::string> start_up_lines(const RunShape &run);
// The lines of one power manager operation. why maps a method to the text
// of its "-E-" line after "fail: "; a text ending in '*' stands for any text
// that begins with what comes before it (see expect_lines).
using CallFailures = std::map<std::string, std::string>;
std::vector<std::string> get_wake_lock_lines(const CallFailures &why = {});
std::vector<std::string> release_wake_lock_lines(const CallFailures &why = {});
// Everything a complete run prints, from the first option echo to the finish line.
std::vector<std::string> complete_run_lines(const RunShape &run);
// Compares lines with expected ones, where an expected line ending in '*'
// matches any line that begins with the text before it.
void expect_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected);
// Splits masked output into lines (without their line feeds).
std::vector<std::string> split_lines(const std::string &text);

#endif
