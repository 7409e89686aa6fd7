/*
 * Builds the exact lines of a run's log in the order they appear, as vectors that tests compare
 * element by element, so blank lines and order count. complete_run_lines joins the start-up lines
 * and first lock, then adds a sleep transition per count, with a wake transition after each but
 * the last. Tests also use the smaller builders alone, for runs that stop early.
 */
#include "expected_log.h"

#include <sstream>

namespace {

void append(std::vector<std::string> &to, const std::vector<std::string> &lines)
{
    to.insert(to.end(), lines.begin(), lines.end());
}

// The path must match exactly; every other path gets the _1 line.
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

std::vector<std::string> get_wake_lock_lines()
{
    return {
        "[T] -D- get_wake_lock start",
        "[T] -D- get_wake_lock:QuorvelTest from powermanagerservice",
        "[T] -D- turn on screen from powermanagerservice",
        "[T] -D- get_wake_lock end",
    };
}

std::vector<std::string> release_wake_lock_lines()
{
    return {
        "[T] -D- release_wake_lock start",
        "[T] -D- release_wake_lock:QuorvelTest from powermanagerservice",
        "[T] -D- turn off screen from powermanagerservice",
        "[T] -D- release_wake_lock end",
    };
}

std::vector<std::string> complete_run_lines(const RunShape &run)
{
    std::vector<std::string> lines = start_up_lines(run);
    append(lines, get_wake_lock_lines());
    for (int sleep = 1; sleep <= run.counts; sleep++) {
        lines.push_back("[T] -D- status:(sleep)");
        // With counts 3 this prints 2, then 1, and nothing in the last sleep.
        if (sleep < run.counts)
            lines.push_back("[T] -D- test:s_run_counts = (" + std::to_string(run.counts - sleep) + ")");
        append(lines, release_wake_lock_lines());
        // The run ends asleep, so the last release has no lock or counter reading after it.
        if (sleep == run.counts)
            break;
        append(lines, get_wake_lock_lines());
        lines.push_back(reader_line(run.sleep_cnt_file));
        // From first_count 0 with counts 3, the readings are 1 and 2.
        const std::string count = std::to_string(run.first_count + sleep);
        if (run.sleep_cnt_file == "/proc/qelt_pdbg/slp_info/AP") {
            // The reference service's keyword layout; its line feed leaves a blank line.
            lines.push_back("[T] -D- buf:suspend_cnt " + count + " total_slp_cnt " + count + " resume_cnt " + count);
            lines.push_back("");
        }
        lines.push_back("[T] -D- s_sleep_cnt= " + count);
        // This status closes the wake transition, whereas the sleep status precedes its release
        // lines.
        lines.push_back("[T] -D- status:(wakeup)");
    }
    lines.push_back("[T] -D- sleep/wakeup test is finish !");
    return lines;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Blank lines stay as empty strings, but a final line feed adds none: "a\n\nb\n" gives "a",
    // "", "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
