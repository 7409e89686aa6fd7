// The verdict of one sleep phase from the evidence around it: the counter
// readings of the wake transitions before and after it, and under --live the
// kernel's suspend_stats read at those moments.
#ifndef QUORVEL_REPORT_VERDICT_H
#define QUORVEL_REPORT_VERDICT_H

#include "model/run_model.h"

namespace quorvel_report
{

// What one wake transition printed about the counter.
struct Reading {
    bool failed = false; // "read s_sleep_cnt fail"
    bool kept = false;   // its "buf:" text has no total_slp_cnt value: quorvel kept its last count
    std::optional<int> value;
};

struct SleepContext {
    const Reading *before = nullptr;      // the wake transition before it; none for the first sleep
    const Reading *after = nullptr;       // its own wake transition; none when it did not wake
    bool last_of_finished = false;        // the last sleep of a finished run, which outlives quorvel
    bool log_ends = true;                 // not woken: the log ends here (else a new run starts)
    std::optional<int> asked;             // the sleep time asked for
    LogLine last_line;                    // not woken: the last line seen of the run
    int64_t last_time = 0;                // and the last time stamp
    LogLine reboot;                       // not woken: the boot banner that came in the phase
    std::optional<int64_t> next_run_time; // the stamp of the next run's first line
};

// A phase's length from its two stamps, with --live's CLOCK_BOOTTIME times
// where there are; a length that is negative or far beyond what was asked
// means the wall clock jumped, and gives no length but a note.
struct Length {
    std::optional<int64_t> seconds, millis;
    std::optional<std::string> note; // "clock jumped by about N s"
};
Length phase_length(const std::optional<int64_t> &start_time, const std::optional<int64_t> &end_time,
                    const std::optional<int64_t> &start_ms, const std::optional<int64_t> &end_ms,
                    const std::optional<int> &asked);
void measure(Sleep &s, const std::optional<int> &asked);

void judge(Sleep &s, const SleepContext &c);

// A wake-up later than the alarm explains: "woke N s late (...)". The alarm
// is due asked seconds after the sleep's entry and its RTC, which counts whole
// seconds, may wake the device up to a second after that; late_s more is
// late, as --live judges it from the kernel's log. A length in milliseconds
// (--live's CLOCK_BOOTTIME) is taken as it is; quorvel's stamps count whole
// seconds, so a stamped length of D s may be as short as D - 1 s, and only
// that shortest length counts. Nothing for a sleep that did not end with
// quorvel's own wake-up.
std::optional<std::string> late_wake(const Sleep &s, const std::optional<int> &asked, double late_s);

} // namespace quorvel_report

#endif
