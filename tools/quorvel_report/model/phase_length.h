// The length of a phase from quorvel's wall-clock stamps at its two ends,
// or from --live's CLOCK_BOOTTIME times where there are.
#ifndef QUORVEL_REPORT_PHASE_LENGTH_H
#define QUORVEL_REPORT_PHASE_LENGTH_H

#include "model/run_model.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel_report
{

// A phase longer than what was asked by more than a day is no phase of
// quorvel's: the wall clock that stamps the log jumped (an RTC reset, NTP).
inline constexpr int64_t kAbsurdSeconds = 86400;

// Stamps this far apart from CLOCK_BOOTTIME, or from the kernel log's
// stamps, are a step of the wall clock: more than whole-second stamps err.
inline constexpr int64_t kClockStepSlackMs = 2000;

// A phase's length from its two stamps, with --live's CLOCK_BOOTTIME times
// where there are; a length that is negative or far beyond what was asked
// means the wall clock jumped, and gives no length but a note. Stamps
// against CLOCK_BOOTTIME that disagree are a step too, noted, and the
// length is BOOTTIME's.
struct Length {
    std::optional<int64_t> seconds, millis;
    std::optional<std::string> note; // "clock jumped by about N s"
    struct Step {
        int64_t seconds;
        const char *against;
    };
    std::optional<Step> step; // the step of the note
};
Length phase_length(const std::optional<int64_t> &start_time, const std::optional<int64_t> &end_time,
                    const std::optional<int64_t> &start_ms, const std::optional<int64_t> &end_ms,
                    const std::optional<int> &asked);
void measure(Sleep &s, const std::optional<int> &asked);

// What a phase's excess over what was asked, in whole seconds of quorvel's
// local-time stamps, may also be: within 2 s of a whole number of hours it
// may be a step of the local clock (a DST or time-zone change), which
// nothing else in the log can tell from a long phase. Empty otherwise.
std::string whole_hours_note(int64_t excess_s);

} // namespace quorvel_report

#endif
