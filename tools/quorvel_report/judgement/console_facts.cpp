#include "judgement/console_facts.h"
#include "model/phase_length.h"

#include "judgement/kernel_evidence.h"
#include "judgement/verdict.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

// A suspend's entry to exit this long, over at least half its phase, shows
// a log clock that runs on in suspend.
constexpr int64_t kRunningClockMs = 1000;
// quorvel's stamps count whole seconds.
constexpr int64_t kWallSlackMs = 1000;

// The log's clock against the wall clock from the sleep's suspend entry (or
// its first kernel line), stamped by its status:(sleep), to the kernel's
// first line after its wake-up, stamped by quorvel's line of that moment.
std::optional<int64_t> stood_still_ms(const Sleep &s, const KernelFold &log, const LogFacts &f)
{
    if (!log.first() || !s.start_time || !s.kernel_after_wake_time)
        return std::nullopt;
    const KernelStamp &after = s.kernel_after_wake_stamp;
    const int64_t from_us = f.entry_us.value_or(log.first()->usec);
    const int64_t wall_s = *s.kernel_after_wake_time - *s.start_time;
    // dmesg -T stamps are the wall clock's; a reboot starts the log's clock again.
    if (after.whole_seconds || log.first()->whole_seconds || after.usec < from_us || wall_s < 0)
        return std::nullopt;
    return std::max<int64_t>(0, wall_s * 1000 - (after.usec - from_us) / 1000);
}

} // namespace

void ConsoleFacts::gather(const Run &run, const Sleep &s, KernelFacts &k)
{
    if (run.number != run_) {
        run_ = run.number;
        clocks_stopped_ = log_clock_ran_ = false;
    }
    k.fold = s.kernel;
    k.log_available = k.fold.events() > 0;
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
    const LogFacts f = k.fold.facts();
    k.stood_still_ms = stood_still_ms(s, k.fold, f);
    if (!f.entry_us || !f.exit_us)
        return;
    const int64_t log_ms = (*f.exit_us - *f.entry_us) / 1000;
    // A log clock that stood still clearly longer than the stamps can err
    // stops in suspend; where that cannot be measured, one that advanced
    // clearly less than the wall clock across the phase does.
    const bool stood_still = k.stood_still_ms ? *k.stood_still_ms > kWallSlackMs
                                              : !log_clock_ran_ && k.wall_ms && log_ms * 2 < *k.wall_ms - kWallSlackMs;
    // A deep sleep says so in its own entry, and tells nothing of the run's
    // other sleeps (an s2idle one after mem_sleep was changed).
    clocks_stopped_ = clocks_stopped_ || (!f.deep && stood_still);
    log_clock_ran_ = log_clock_ran_ ||
                     (!f.deep && log_ms >= kRunningClockMs && k.wall_ms && log_ms * 2 >= *k.wall_ms - kWallSlackMs);
}

} // namespace quorvel_report
