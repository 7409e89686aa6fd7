// What the kernel says about one sleep phase, and the verdict it supports.
//
// --live takes a reading just after quorvel enters a sleep phase (its
// "status:(sleep)" line) and one when the phase ends (the first line of the
// wake transition): /sys/power/suspend_stats, /proc/interrupts,
// /sys/power/pm_wakeup_irq, the wakeup sources' event counts
// (/sys/class/wakeup/), CLOCK_BOOTTIME and CLOCK_MONOTONIC, and the
// kernel log's records (/dev/kmsg) that came in between. judge_sleep() turns
// the two readings into PASS, FAIL or UNKNOWN with a reason; it is a pure
// function, so the tests feed it the readings of each failure class.
#ifndef QUORVEL_REPORT_KERNEL_EVIDENCE_H
#define QUORVEL_REPORT_KERNEL_EVIDENCE_H

#include "run_model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// One interrupt line of /proc/interrupts: the sum over the CPUs and the
// action's name (the last word, "rtc-pl031").
struct IrqCount {
    long long count = 0;
    std::string name;
};

// A kernel log record: its time stamp (microseconds since boot, the
// kernel's local clock) and its text.
struct KernelRecord {
    int64_t usec = 0;
    std::string text;
};

// A wakeup source of /sys/class/wakeup/wakeupN/: its name (the device's,
// "00:05"), the driver of its device ("rtc_cmos"; empty for a virtual one)
// and how many wakeup events it has signalled.
struct WakeupSource {
    std::string name, driver;
    long long events = 0;
};

struct KernelReading {
    int64_t boot_ms = 0; // CLOCK_BOOTTIME
    int64_t mono_ms = 0; // CLOCK_MONOTONIC
    // /sys/power/suspend_stats: success, fail and the failed_* counters.
    std::map<std::string, long long> stats;
    std::optional<std::string> last_failed_dev, last_failed_step;
    std::optional<long long> last_failed_errno;
    std::map<int, IrqCount> irqs; // numbered interrupts only (IPIs left out)
    std::optional<long long> pm_wakeup_irq;
    std::map<std::string, WakeupSource> wakeup_sources; // by wakeupN
};

struct SleepEvidence {
    KernelReading before, after;
    std::vector<KernelRecord> log; // the kernel's records between the readings
    bool log_available = false;    // /dev/kmsg could be read
    int64_t due_ms = 0;            // CLOCK_BOOTTIME when the alarm was due
};

// Thresholds of the judgement; the defaults are the program's.
struct Thresholds {
    double min_sleep_s = 0.2; // a suspend shorter than this did not sleep
    double early_s = 1.0;     // a wake-up this long before the alarm was due is early
    double late_s = 0.75;     // a resume this long after the alarm's RTC wake-up is late
};

struct KernelVerdict {
    Verdict verdict = Verdict::unknown;
    std::string reason;
    std::vector<std::string> notes;
};

// Parsers of the kernel's texts.
std::map<int, IrqCount> parse_interrupts(const std::string &text);
// A /dev/kmsg record ("6,1234,5678901,-;text"); nothing when it is not one.
std::optional<KernelRecord> parse_kmsg_record(const std::string &record);
// A console line of the kernel ("[   12.345678] text"); nothing when it is not one.
std::optional<KernelRecord> parse_console_record(const std::string &line);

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

// The suspend-related records of a console log's kernel lines between two
// of quorvel's lines: the reason a sleep failed, when they show one (the
// offline report's use of them).
std::optional<KernelVerdict> judge_console_records(const std::vector<KernelRecord> &records, const Thresholds &t);

// Reads the kernel's side: the files of a reading, and /dev/kmsg from the
// moment it was opened. Every path is opened under root.
class KernelProbe
{
  public:
    explicit KernelProbe(std::string root);
    ~KernelProbe();
    KernelProbe(const KernelProbe &) = delete;
    KernelProbe &operator=(const KernelProbe &) = delete;

    KernelReading read();
    // The kernel log's records since the last call. When a suspend entry
    // has no exit yet, waits for it up to wait_ms: the kernel counts a
    // suspend in suspend_stats only just before it logs the exit.
    std::vector<KernelRecord> take_log(int wait_ms);
    bool log_available() const
    {
        return kmsg_ >= 0;
    }

  private:
    void drain(std::vector<KernelRecord> &out);
    std::optional<std::string> read_file(const std::string &path);

    std::string root_;
    int kmsg_ = -1;
};

} // namespace quorvel_report

#endif
