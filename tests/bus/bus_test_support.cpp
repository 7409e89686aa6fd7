#include "bus_test_support.h"

#include "capture.h"
#include "quorvel.h"

#include <gtest/gtest.h>
#include <sstream>

std::vector<std::string> operation_methods(Operation op)
{
    if (op == Operation::get)
        return {"aquire_lock", "screen_on"};
    return {"release_lock", "screen_off"};
}

std::vector<std::string> operation_lines(Operation op, const std::map<std::string, std::string> &why)
{
    const bool get = op == Operation::get;
    const std::string name = get ? "get_wake_lock" : "release_wake_lock";
    const auto methods = operation_methods(op);
    std::vector<std::string> lines = {
        "[T] -D- " + name + " start",
        "[T] -D- " + name + ":QuorvelTest from powermanagerservice",
    };
    auto error_line = [&](const std::string &method) {
        auto it = why.find(method);
        if (it != why.end())
            lines.push_back("[T] -E- " + method + " fail: " + it->second);
    };
    error_line(methods[0]);
    lines.push_back(get ? "[T] -D- turn on screen from powermanagerservice"
                        : "[T] -D- turn off screen from powermanagerservice");
    error_line(methods[1]);
    lines.push_back("[T] -D- " + name + " end");
    return lines;
}

std::vector<std::string> run_operation(Operation op, std::chrono::milliseconds *elapsed)
{
    auto start = std::chrono::steady_clock::now();
    std::string out = capture_stdout(op == Operation::get ? get_wake_lock : release_wake_lock);
    if (elapsed != nullptr)
        *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::vector<std::string> lines;
    std::istringstream in(mask_time_stamps(out));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void expect_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
{
    std::ostringstream both;
    for (const auto &l : actual)
        both << "  got: " << l << "\n";
    for (const auto &l : expected)
        both << "  expected: " << l << "\n";
    ASSERT_EQ(actual.size(), expected.size()) << both.str();
    for (size_t i = 0; i < actual.size(); i++) {
        const std::string &want = expected[i];
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(actual[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << both.str();
        else
            EXPECT_EQ(actual[i], want) << both.str();
    }
}
