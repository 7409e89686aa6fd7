// The facts of one sleep phase, as either mode gathers them, and the one
// function that decides the phase from them.
//
// quorvel's side comes from the parser: the counter readings of the wake
// transitions around the phase and how the phase ended. The kernel's side
// comes from the mode: --live's SleepWatch takes readings of the kernel at
// the phase's entry and end and the kernel log's records between them; the
// offline report takes the kernel's lines among the phase's console lines
// and sets their stamps against quorvel's wall-clock stamps. judge() weighs
// both, merges them into the phase's verdict, reason and notes, and names
// the devices the kernel timed.
#ifndef QUORVEL_REPORT_SLEEP_FACTS_H
#define QUORVEL_REPORT_SLEEP_FACTS_H

#include "model/kernel_fold.h"
#include "model/run_model.h"
#include "model/thresholds.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// What one wake transition printed about the counter.
struct Reading {
    bool failed = false; // "read s_sleep_cnt fail"
    bool kept = false;   // its "buf:" text has no total_slp_cnt value: quorvel kept its last count
    std::optional<int> value;
};

// The counter's account of a sleep whose own readings are not both there:
// it is one of sleeps phases, the first of them numbered first, between two
// readings that were kept, from before them and to after them; the readings
// between them were lost (damaged, failed, or kept from before). A growth
// less than sleeps means that at least sleeps - growth of them did not sleep.
struct CounterAccount {
    int sleeps = 0, first = 0;
    long long from = 0, to = 0;
    // The account shows a sleep that did not sleep, but no sleep of it has
    // failed by other evidence: the other evidence and the counter disagree.
    bool contradicted = false;
    // A line of one of them is damaged: a phase may be hidden in them, so
    // that a growth of sleeps shows no pass.
    bool damaged = false;

    // How much the counter grew, modulo 2^32 as quorvel's 32-bit counter
    // wraps; negative when it went down.
    long long growth() const
    {
        return static_cast<int32_t>(static_cast<uint32_t>(to - from));
    }
};

// quorvel's side of the phase, from the parser.
struct SleepContext {
    const Reading *before = nullptr;      // the wake transition before it; none for the first sleep
    const Reading *after = nullptr;       // its own wake transition; none when it did not wake
    bool last_of_finished = false;        // the last sleep of a finished run, which outlives quorvel
    bool log_ends = true;                 // not woken: the log ends here (else a new run starts)
    std::string reading_stopped;          // and why the reading ended before the input did, if it did
    std::optional<int> asked;             // the sleep time asked for
    std::optional<int> awake_asked;       // and the awake time
    LogLine last_line;                    // not woken: the last line seen of the run
    int64_t last_time = 0;                // and the last time stamp
    LogLine reboot;                       // not woken: the boot banner that came in the phase
    std::optional<int64_t> next_run_time; // the stamp of the next run's first line
    // The counter's account across lost readings, when one covers the sleep.
    std::optional<CounterAccount> account;
    // No reading was kept within that many sleeps after a lost one: the
    // counter's account of this sleep was given up (0: it was not).
    int unaccounted_within = 0;
};

// The kernel's side of the phase. Every moment is on CLOCK_BOOTTIME. The
// kernel log stamps its records on a clock of its own, which stops in
// suspend where CLOCK_MONOTONIC does but runs ahead of it by an amount that
// differs per boot and drifts with NTP's slewing of MONOTONIC: --live
// measures it at the start and at every wake (log_ahead_*), a stamp minus it
// is on CLOCK_MONOTONIC, and plus BOOTTIME - MONOTONIC as it stood on the
// same side of the sleep on CLOCK_BOOTTIME. Without it the stamps give
// lengths only (exit - entry), never moments.
struct KernelFacts {
    // The kernel's events of the phase, folded: /dev/kmsg's records under
    // --live, the console's kernel lines in a saved log.
    KernelFold fold;
    bool log_available = false; // the log could be read (a saved log: it holds kernel lines)
    // The alarm: armed at armed_ms, due alarm_ms after. quorvel arms it
    // before its status line and before the kernel's suspend entry, so where
    // the arming is not exact it counts from the earlier of the two.
    int64_t armed_ms = 0, alarm_ms = 0;
    bool armed_exactly = false; // armed_ms is the final wait's own arming
    // The last sleep: when quorvel's own alarm was due. quorvel leaves with
    // it, but a power manager that suspends at once can suspend the device
    // before quorvel has left, and then that alarm wakes it: a wake-up from
    // then on is not early.
    std::optional<int64_t> quorvel_due_ms;
    bool alarm_known = false; // alarm_ms is the sleep asked for, or the final wait's

    // --live: the readings at the phase's entry and end, and the log's
    // clock minus CLOCK_MONOTONIC measured nearest each.
    std::optional<KernelReading> before, after;
    std::optional<int64_t> log_ahead_before_us, log_ahead_after_us;
    // --live: how many times per second each interrupt moved in the awake
    // phase before the sleep: one that moves while awake shows nothing.
    std::map<int, double> awake_irq_rate;
    // --live: what moved between the wake-up before the sleep and its
    // status line ("the counter from 6 to 7, ..."), where the sleep shows a
    // suspend of its own after that too: the device slept while awake.
    std::optional<std::string> slept_while_awake;
    // --live: the final wait's alarm ended the last sleep of a finished run then.
    std::optional<int64_t> final_wake_ms;
    // --live: the board's check after the wake-up (--after-wake), where one ran.
    std::optional<AfterWakeCheck> after_wake;

    // A saved log: how far quorvel's wall clock advanced across the phase
    // (its stamps count whole seconds, so it may be up to a second less).
    std::optional<int64_t> wall_ms;
    // A saved log: how long the log's clock stood still from the phase's
    // suspend entry to the first line of the kernel's next suspend attempt
    // after the wake-up: how far quorvel's wall clock advanced between the
    // two, less how far the log's clock did (a second either way).
    std::optional<int64_t> stood_still_ms;
    // A saved log: a step of quorvel's wall clock across the phase and the
    // awake phase after it, found against the kernel log's stamps, and
    // whether it may have fallen in the sleep itself. stood_still_ms is not
    // measured across it, nor wall_ms where it may be the sleep's.
    std::optional<ClockStep> wall_step;
    bool wall_step_in_sleep = false;
    // What the run's earlier sleeps showed of the kernel's clocks: that they
    // stopped in a suspend (under --live any; in a saved log one whose entry
    // did not say deep, an s2idle that freezes timekeeping), or that the
    // log's clock ran on through one.
    bool clocks_stopped_before = false;
    bool log_clock_ran_before = false;
    // --live: the cpuidle states as the run began, whose enabled ones a
    // sleep must reach the deepest of (a state disabled for a sleep is
    // still expected; one disabled before the run is the board's choice).
    std::optional<Residency> residency_at_start;
};

struct SleepFacts {
    SleepContext phase;
    KernelFacts kernel;
};

} // namespace quorvel_report

#endif
