// The lines a run of quorvel prints, with time stamps masked as "[T]", built
// from the run's shape, so that end-to-end tests compare whole logs.
#ifndef QUORVEL_TESTS_EXPECTED_LOG_H
#define QUORVEL_TESTS_EXPECTED_LOG_H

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
std::vector<std::string> get_wake_lock_lines();
std::vector<std::string> release_wake_lock_lines();
// Everything a complete run prints, from the first option echo to the finish line.
std::vector<std::string> complete_run_lines(const RunShape &run);
// Splits masked output into lines (without their line feeds).
std::vector<std::string> split_lines(const std::string &text);

#endif
