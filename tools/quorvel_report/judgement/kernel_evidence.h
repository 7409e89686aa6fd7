// What the kernel shows of one sleep phase: the facts judge() weighs, read
// from the kernel log's records and from --live's readings (KernelFacts,
// sleep_facts.h). Pure functions, so that the tests feed them the records
// and readings of each failure class.
#ifndef QUORVEL_REPORT_KERNEL_EVIDENCE_H
#define QUORVEL_REPORT_KERNEL_EVIDENCE_H

#include "model/sleep_facts.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// What the kernel log says about one suspend.
struct LogFacts {
    std::optional<int64_t> entry_us, exit_us;
    // The attempt's first line of the resume side (ACPI's low-level resume,
    // the return from suspend-to-idle, the CPUs' return): what comes before
    // it is the suspend's own path, spent before the device slept.
    std::optional<int64_t> woke_us;
    bool deep = false; // the last entry was to "deep" sleep
    std::optional<std::string> refused_dev;
    std::optional<long long> refused_errno;
    bool aborted = false; // a step of the suspend gave up without a device's refusal
    std::optional<std::string> resume_dev;
    std::optional<long long> resume_errno;
    std::string resume_step;
    bool entered = false, exited = false; // a suspend attempt began, and ended
    std::string sleep_label;              // "deep", "s2idle", "shallow"; "" before 4.14
    // A device, a CPU or the freezer's tasks refused: refused_dev names the
    // device or CPU where a line does, refusing_tasks counts the tasks.
    bool refused = false;
    std::string refused_step; // "prepare", "suspend_late", ...; "" where the line does not tell (async)
    std::optional<std::string> refused_callback;
    std::optional<int64_t> refusing_tasks;
    std::string wakeup_source;       // the wakeup source the kernel named active, when it did
    bool wakeup_source_last = false; // named "last active", not active
};
// The facts of the records: the moments come only from records with a
// time, entered and exited also from those without.
LogFacts scan_log(const std::vector<KernelRecord> &log);
// Who refused: the device or CPU a line names, the freezer's tasks, else
// "a device" the kernel did not name.
std::string refuser(const LogFacts &f);
// "suspend aborted by a wakeup event", with the wakeup source the kernel
// named.
std::string abort_reason(const LogFacts &f);

// Whether the records hold a suspend entry with no exit after it yet.
bool suspend_unfinished(const std::vector<KernelRecord> &records);

// The counts of /proc/interrupts (the kernel's lines are read in kernel_line.h).
std::map<int, IrqCount> parse_interrupts(const std::string &text);

// How long CLOCK_MONOTONIC stood still between --live's two readings:
// Δ(CLOCK_BOOTTIME − CLOCK_MONOTONIC), the time suspended where timekeeping
// stops (ACPI S3, an s2idle that freezes it).
std::optional<int64_t> monotonic_stopped_ms(const KernelFacts &k);

// The time a sleep phase spent suspended, from the clock that stopped:
// Δ(CLOCK_BOOTTIME − CLOCK_MONOTONIC) where MONOTONIC stopped, the kernel
// log's entry to exit where it ran on (s2idle in qemu's aarch64 guest). In
// a deep sleep ("PM: suspend entry (deep)"), or on a platform whose clocks
// stopped in the run's earlier sleeps, the log's time stamps stop with
// MONOTONIC, so its entry to exit is time awake in the suspend and resume
// path: there only the clocks count. Nothing when neither shows a suspend.
std::optional<int64_t> time_in_suspend_ms(const KernelFacts &k, const Thresholds &t);

// What woke the device, "" when nothing shows it: the interrupt
// pm_wakeup_irq names; else a wakeup source whose event count moved (an
// RTC's for a wake-up on time, another's for an early one); else an
// interrupt that moved more than its rate while awake explains: the RTC's
// for a wake-up on time, another for an early one, or the only one that
// moved. Interrupts that move while awake (the keyboard controller's on
// x86, a console's UART) show nothing, and of several that moved none is
// named for being the one left.
std::string wake_source(const KernelFacts &k, bool early);
// The interrupt that woke the device, "" when none shows it: pm_wakeup_irq's,
// else one that moved the same way.
std::string wake_interrupt(const KernelFacts &k, bool early);

} // namespace quorvel_report

#endif
