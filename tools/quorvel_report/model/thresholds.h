// The thresholds of a sleep's judgement; the defaults are the program's.
#ifndef QUORVEL_REPORT_THRESHOLDS_H
#define QUORVEL_REPORT_THRESHOLDS_H

#include <string>

namespace quorvel_report
{

struct Thresholds {
    double min_sleep_s = 0.2;   // a suspend shorter than this did not sleep
    double early_s = 1.0;       // a wake-up this long before the alarm was due is early
    double late_s = 0.75;       // a resume this long after the alarm's RTC wake-up is late
    double slow_device_s = 0.1; // a device callback this long is named in a note
    // --live: the cpuidle state (by name) every CPU's s2idle must reach;
    // empty: the deepest state that was enabled when the run began.
    std::string min_state;
};

} // namespace quorvel_report

#endif
