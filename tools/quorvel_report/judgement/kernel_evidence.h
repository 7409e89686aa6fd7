// What the kernel says about one sleep phase, and the verdict it supports.
//
// --live takes a reading (PlatformProbe) just after quorvel enters a sleep
// phase (its "status:(sleep)" line) and one when the phase ends (the first
// line of the wake transition), with the wakeup sources' event counts
// (/sys/class/wakeup/), and the kernel log's records (/dev/kmsg) that came
// in between. judge_sleep() turns the two readings into PASS, FAIL or
// UNKNOWN with a reason, naming the devices where the kernel timed them
// (device_times.h); it is a pure
// function, so the tests feed it the readings of each failure class.
#ifndef QUORVEL_REPORT_KERNEL_EVIDENCE_H
#define QUORVEL_REPORT_KERNEL_EVIDENCE_H

#include "judgement/device_times.h"
#include "judgement/kernel_line.h"
#include "model/run_model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// The clock rule: every time the judgement compares is on CLOCK_BOOTTIME.
// The report's own readings and the arrival of quorvel's lines are taken on
// it. The kernel log stamps its records on a clock of its own, which stops
// in suspend where CLOCK_MONOTONIC does but runs ahead of it by a constant
// that differs per boot (32 to 1581 ms measured in one guest, more on a
// loaded host): the report measures that constant in each run (log_ahead_us,
// PlatformProbe::measure_log_clock), a stamp minus it is on CLOCK_MONOTONIC,
// and plus BOOTTIME - MONOTONIC as it stood on the same side of the sleep
// (the reading before for the suspend entry, the reading after for its exit)
// on CLOCK_BOOTTIME. Without the constant the stamps give lengths only
// (exit - entry), never moments. The alarm was armed before quorvel printed
// its status line, and so before the kernel's suspend entry: its due time
// counts from the earlier of the two.
struct SleepEvidence {
    KernelReading before, after;
    std::vector<KernelRecord> log;       // the kernel's records between the readings
    bool log_available = false;          // /dev/kmsg could be read
    std::optional<int64_t> log_ahead_us; // the kernel log's clock minus CLOCK_MONOTONIC
    int64_t armed_ms = 0;                // CLOCK_BOOTTIME of the status line's arrival, or of the final wait's start
    int64_t alarm_ms = 0;                // the alarm's length: it was due alarm_ms after it was armed
    bool armed_exactly = false;          // armed_ms is the final wait's own arming, not a bound
};

// Thresholds of the judgement; the defaults are the program's.
struct Thresholds {
    double min_sleep_s = 0.2;   // without moments from the kernel log: a suspend shorter than this did not sleep
    double early_s = 1.0;       // a wake-up this long before the alarm was due is early
    double late_s = 0.75;       // a resume this long after the alarm's RTC wake-up is late
    double slow_device_s = 0.1; // a device callback this long is named in a note
};

// What a failure's reason blames, for the devices the kernel timed to be named in it.
enum class KernelCause { other, refused, resume_failed, late };

struct KernelVerdict {
    Verdict verdict = Verdict::unknown;
    std::string reason;
    std::vector<std::string> notes;
    KernelCause cause = KernelCause::other;
    SleepDeviceTimes times = {}; // the kernel's phase and device times of the sleep
};

// The counts of /proc/interrupts (the kernel's lines are read in kernel_line.h).
std::map<int, IrqCount> parse_interrupts(const std::string &text);

// A success did not sleep when nothing woke the device (no wake interrupt)
// and it ended long before its alarm was due: its length alone is no sign,
// since a loaded machine stretches a false success's entry-to-exit (242 ms
// measured in a loaded 4-CPU guest).
// Whether the records hold a suspend entry with no exit after it yet.
bool suspend_unfinished(const std::vector<KernelRecord> &records);

KernelVerdict judge_sleep(const SleepEvidence &e, const Thresholds &t);

// The time a sleep phase spent suspended, from the clock that stopped:
// Δ(CLOCK_BOOTTIME − CLOCK_MONOTONIC) where MONOTONIC stopped, the kernel
// log's entry to exit where it ran on (s2idle in qemu's aarch64 guest). In
// a deep sleep ("PM: suspend entry (deep)") the log's time stamps stop with
// MONOTONIC, so its entry to exit is time awake in the suspend and resume
// path: there only the clocks count. Nothing when neither shows a suspend.
std::optional<int64_t> time_in_suspend_ms(const SleepEvidence &e, const Thresholds &t);

// What woke the device, "" when nothing shows it: the interrupt
// pm_wakeup_irq names; else a wakeup source whose event count moved (an
// RTC's for a wake-up on time, another's for an early one), since interrupt
// counts can move on every resume (the keyboard controller's on x86) while
// the RTC's interrupt does not; else the interrupts that moved, the same
// way.
std::string wake_source(const SleepEvidence &e, bool early);
// The interrupt that woke the device, "" when none shows it: pm_wakeup_irq's,
// else one that moved, the same way.
std::string wake_interrupt(const SleepEvidence &e, bool early);

// What a console log's kernel lines between two of quorvel's lines show of
// one sleep (the offline report's use of them): a refusal, an abort, a
// failed resume, a suspend too short, or, against the alarm of alarm_s
// seconds where it is known, a wake-up early or late; else the time in
// suspend between the kernel's "PM: suspend entry" and "PM: suspend exit".
// Nothing when they show no suspend.
std::optional<KernelVerdict> judge_console_records(const std::vector<KernelRecord> &records, const Thresholds &t,
                                                   std::optional<int> alarm_s = std::nullopt);

} // namespace quorvel_report

#endif
