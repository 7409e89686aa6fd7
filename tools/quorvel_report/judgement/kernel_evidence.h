// What the kernel shows of one sleep phase: the facts judge() weighs, from
// the fold of the kernel log's events and from --live's readings
// (KernelFacts, sleep_facts.h). Pure functions, so that the tests feed them
// the events and readings of each failure class.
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

// Who refused: the device or CPU a line names, the freezer's tasks, else
// "a device" the kernel did not name.
std::string refuser(const LogFacts &f);
// "suspend aborted by a wakeup event", with the wakeup source the kernel
// named.
std::string abort_reason(const LogFacts &f);

// What the kernel's lines said woke the device: the interrupt ("IRQ 57
// (rk808)"), else the wakeup sources they named; "" when they said nothing.
std::string logged_waker(const LogFacts &f);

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
// named for being the one left. Where the readings show nothing (a saved
// log has none), what the kernel's lines said (logged_waker).
std::string wake_source(const KernelFacts &k, bool early);
// The interrupt that woke the device, "" when none shows it: pm_wakeup_irq's,
// else one that moved the same way.
std::string wake_interrupt(const KernelFacts &k, bool early);

} // namespace quorvel_report

#endif
