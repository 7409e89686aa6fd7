// What the bus tests share beyond the private bus: the lines the power
// manager client prints, and a comparison of printed lines against them.
#ifndef QUORVEL_TESTS_BUS_TEST_SUPPORT_H
#define QUORVEL_TESTS_BUS_TEST_SUPPORT_H

#include "expected_log.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

constexpr std::chrono::milliseconds kBusTimeout(QUORVEL_BUS_TIMEOUT_MS);

enum class Operation { get, release };

// The masked lines one operation prints. why maps a method to the text of
// its "-E-" line after "fail: "; a text ending in '*' stands for any line
// that begins with the text before it.
std::vector<std::string> operation_lines(Operation op, const std::map<std::string, std::string> &why = {});

// Runs the operation, returning what it printed, masked and split into lines.
std::vector<std::string> run_operation(Operation op, std::chrono::milliseconds *elapsed = nullptr);

// The two methods an operation calls, in order.
std::vector<std::string> operation_methods(Operation op);

#endif
