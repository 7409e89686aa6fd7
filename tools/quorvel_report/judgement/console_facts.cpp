#include "judgement/console_facts.h"

#include "judgement/kernel_evidence.h"
#include "judgement/verdict.h"

#include <sstream>

namespace quorvel_report
{

namespace
{

// A suspend's entry to exit this long, over at least half its phase, shows
// a log clock that runs on in suspend.
constexpr int64_t kRunningClockMs = 1000;

} // namespace

std::vector<KernelRecord> kernel_records(const std::string &text)
{
    std::vector<KernelRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto r = parse_kernel_line(line))
            records.push_back(*r);
    return records;
}

void ConsoleFacts::gather(const Run &run, const Sleep &s, KernelFacts &k)
{
    if (run.number != run_) {
        run_ = run.number;
        clocks_stopped_ = log_clock_ran_ = false;
    }
    k.log = kernel_records(s.lines);
    k.log_available = !k.log.empty();
    // The alarm of the last sleep of a finished run is not quorvel's.
    if (s.ended && run.params.sleep_time) {
        k.alarm_known = true;
        k.alarm_ms = int64_t{*run.params.sleep_time} * 1000;
    }
    if (s.ended) {
        const Length wall = phase_length(s.start_time, s.end_time, std::nullopt, std::nullopt, run.params.sleep_time);
        if (wall.seconds)
            k.wall_ms = *wall.seconds * 1000;
    }
    k.clocks_stopped_before = clocks_stopped_;
    k.log_clock_ran_before = log_clock_ran_;
    const LogFacts f = scan_log(k.log);
    if (!f.entry_us || !f.exit_us)
        return;
    const int64_t log_ms = (*f.exit_us - *f.entry_us) / 1000;
    clocks_stopped_ = clocks_stopped_ || f.deep;
    log_clock_ran_ =
        log_clock_ran_ || (!f.deep && log_ms >= kRunningClockMs && k.wall_ms && log_ms * 2 >= *k.wall_ms - 1000);
}

} // namespace quorvel_report
