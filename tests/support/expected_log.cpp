/*
 * Builds the log expected from a run, one string per line, and compares it with the lines
 * received. complete_run_lines starts with the start-up lines, then alternates release and get
 * blocks from operation_lines, with the counter lines after each wake-up. An empty string stands
 * for a blank line in the log. expect_lines makes the comparison, with a trailing '*' as its only
 * wildcard.
 */
#include "expected_log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

void append(std::vector<std::string> &to, const std::vector<std::string> &lines)
{
    to.insert(to.end(), lines.begin(), lines.end());
}

// Only this exact path selects the second reader's line; any other path gives the first one's.
std::string reader_line(const std::string &path)
{
    return path == "/proc/qelt_pdbg/slp_info/AP" ? "[T] -D- read_sleep_cnt_2" : "[T] -D- read_sleep_cnt_1";
}

} // namespace

std::vector<std::string> start_up_lines(const RunShape &run)
{
    return {
        "[T] -D- sleep opt: " + std::to_string(run.sleep_time),
        "",
        "[T] -D- wakeup opt: " + std::to_string(run.wakeup_time),
        "",
        "[T] -D- loop n opt: " + std::to_string(run.counts),
        "",
        "[T] -D- rtc init is ok",
        "[T] -D- sleep cnt file:(" + run.sleep_cnt_file + ")",
        "[T] -D- s_sleep_time =(" + std::to_string(run.sleep_time) + "), s_wakeup_time =(" +
            std::to_string(run.wakeup_time) + "), loop_n = (" + std::to_string(run.counts) + ")",
    };
}

namespace {

std::vector<std::string> operation_lines(const std::string &name, const std::string &screen_line,
                                         const std::string &lock_method, const std::string &screen_method,
                                         const CallFailures &why)
{
    std::vector<std::string> lines = {
        "[T] -D- " + name + " start",
        "[T] -D- " + name + ":QuorvelTest from powermanagerservice",
    };
    // Adds the error line right after the step it belongs to. The block still runs to its end
    // line, so a failure adds a line and removes none. Keys of why must equal the method names
    // passed in to the letter; a key that does not match adds nothing.
    auto failure = [&](const std::string &method) {
        auto it = why.find(method);
        if (it != why.end())
            lines.push_back("[T] -E- " + method + " fail: " + it->second);
    };
    failure(lock_method);
    lines.push_back(screen_line);
    failure(screen_method);
    lines.push_back("[T] -D- " + name + " end");
    return lines;
}

} // namespace

std::vector<std::string> get_wake_lock_lines(const CallFailures &why)
{
    return operation_lines("get_wake_lock", "[T] -D- turn on screen from powermanagerservice", "aquire_lock",
                           "screen_on", why);
}

std::vector<std::string> release_wake_lock_lines(const CallFailures &why)
{
    return operation_lines("release_wake_lock", "[T] -D- turn off screen from powermanagerservice", "release_lock",
                           "screen_off", why);
}

std::vector<std::string> complete_run_lines(const RunShape &run)
{
    std::vector<std::string> lines = start_up_lines(run);
    append(lines, get_wake_lock_lines());
    // There is one wake-up fewer than there are sleeps. With counts = 3, the first two sleeps
    // print 2 and 1 as the remaining counts and are followed by a wake-up; the third prints no
    // count and leaves the loop after its release lines.
    for (int sleep = 1; sleep <= run.counts; sleep++) {
        lines.push_back("[T] -D- status:(sleep)");
        if (sleep < run.counts)
            lines.push_back("[T] -D- test:s_run_counts = (" + std::to_string(run.counts - sleep) + ")");
        append(lines, release_wake_lock_lines());
        if (sleep == run.counts)
            break;
        append(lines, get_wake_lock_lines());
        lines.push_back(reader_line(run.sleep_cnt_file));
        // With first_count = 5, the first wake-up shows 6 and the second 7.
        const std::string count = std::to_string(run.first_count + sleep);
        if (run.sleep_cnt_file == "/proc/qelt_pdbg/slp_info/AP") {
            // The reference service's keyword layout; its line feed leaves a blank line.
            lines.push_back("[T] -D- buf:suspend_cnt " + count + " total_slp_cnt " + count + " resume_cnt " + count);
            lines.push_back("");
        }
        lines.push_back("[T] -D- s_sleep_cnt= " + count);
        lines.push_back("[T] -D- status:(wakeup)");
    }
    lines.push_back("[T] -D- sleep/wakeup test is finish !");
    return lines;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line feed adds no extra entry, but blank lines are kept: "a\n\n" gives "a" and "",
    // and an empty text gives no lines at all.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void expect_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
{
    std::ostringstream both;
    for (const auto &line : actual)
        both << "  got: " << line << "\n";
    for (const auto &line : expected)
        both << "  expected: " << line << "\n";
    // A different number of lines ends this function here, which keeps the indexing below within
    // both vectors. Both logs are printed with the failure, since a single differing line says
    // little about where the run went astray.
    ASSERT_EQ(actual.size(), expected.size()) << both.str();
    for (size_t i = 0; i < actual.size(); i++) {
        const std::string &want = expected[i];
        // For "ab*" only the first two characters are compared. An actual line shorter than that
        // counts as different and does not throw, because substr from 0 accepts a short string.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(actual[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << both.str();
        else
            EXPECT_EQ(actual[i], want) << both.str();
    }
}
