// The kernel's evidence of a sleep: the readings of each failure class that
// the fault lab produces on a real kernel (as measured there: the aarch64
// guest's s2idle and the x86 guest's ACPI S3), and the verdict and reason
// each must get; the parsers of the kernel's texts and the probe's reading
// of the wakeup sources; and how the kernel's verdict merges into the
// phase's.
#include "forked_check.h"
#include "judgement/console_facts.h"
#include "judgement/judge.h"
#include "judgement/kernel_evidence.h"
#include "kernel_records.h"
#include "live/platform_probe.h"
#include "live/pm_times_switch.h"
#include "live/sleep_watch.h"
#include "scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace quorvel_report;

namespace
{

// Gives made-up kernel readings to the judge and checks the verdict, reason and notes that come
// out. before_sleep makes the reading before a sleep, evidence_of adds a case's deltas to get the
// one after, and judge_sleep works from the two and the kernel log. Log stamps are in microseconds
// on the log's own clock, the readings and the alarm in milliseconds. In the table of classes the
// alarm is armed at 10.0 s and due at 13.0 s, and suspend is entered at 10.4 s. Later tests cover
// the probe, the text parsers, console logs and the merge of verdicts.
const char kInterrupts[] = "           CPU0       CPU1       \n"
                           " 11:       1200        800     GIC-0  27 Level     arch_timer\n"
                           " 13:         40          2     GIC-0  33 Level     uart-pl011\n"
                           " 14:          5          0     GIC-0  34 Level     rtc-pl031\n"
                           "IPI0:        10         12       Rescheduling interrupts\n"
                           "Err:          0\n";

// The x86 guest: the keyboard controller's interrupt moves on every resume,
// the RTC's does not; the RTC's wakeup source counts the wake-ups.
const char kInterruptsX86[] = "           CPU0       \n"
                              "  0:         45   IO-APIC   2-edge      timer\n"
                              "  1:          9   IO-APIC   1-edge      i8042\n"
                              "  4:        310   IO-APIC   4-edge      ttyS0\n"
                              "  8:          0   IO-APIC   8-edge      rtc0\n"
                              "NMI:          0   Non-maskable interrupts\n";

// Gives a machine with a past: four successful sleeps, and a failure of alarmtimer.0.auto with -16
// still kept as the last one. A judge that read totals, or took the last failed device at its
// word, would blame that old failure for a new sleep. Both clocks read 10.0 s, so a later
// difference between them is time that CLOCK_MONOTONIC stood still.
KernelReading before_sleep(bool x86 = false)
{
    KernelReading r;
    r.boot_ms = r.mono_ms = 10'000;
    for (const char *name :
         {"success", "fail", "failed_freeze", "failed_prepare", "failed_suspend", "failed_suspend_late",
          "failed_suspend_noirq", "failed_resume", "failed_resume_early", "failed_resume_noirq"})
        r.stats[name] = 0;
    r.stats["success"] = 4;
    r.last_failed_dev = "alarmtimer.0.auto";
    r.last_failed_errno = -16;
    r.last_failed_step = "suspend";
    r.irqs = parse_interrupts(x86 ? kInterruptsX86 : kInterrupts);
    if (x86) {
        // The values are the source's name, its device's driver and its event count; the key is
        // the wakeupN id that the deltas in ClassCase::wakeups refer to.
        r.wakeup_sources["wakeup2"] = {"00:05", "rtc_cmos", 3};
        r.wakeup_sources["wakeup3"] = {"alarmtimer.0.auto", "alarmtimer", 0};
        r.wakeup_sources["wakeup4"] = {"qelt_slp", "qelt_slp", 0};
    } else {
        r.wakeup_sources["wakeup0"] = {"9010000.pl031", "rtc-pl031", 3};
        r.wakeup_sources["wakeup1"] = {"qelt_slp", "qelt_slp", 0};
    }
    return r;
}

struct ClassCase {
    const char *name;
    std::vector<std::pair<const char *, long long>> stats; // deltas
    std::vector<std::pair<int, long long>> irqs;           // deltas
    std::vector<KernelRecord> log;
    int64_t after_ms; // CLOCK_BOOTTIME of the reading after (the alarm was due at 13000)
    Verdict verdict;
    const char *reason; // the reason starts with it
    // The x86 guest's readings, and how long CLOCK_MONOTONIC stood still.
    bool x86 = false;
    int64_t stopped_ms = 0;
    std::vector<std::pair<const char *, long long>> wakeups = {}; // event count deltas by wakeupN
    std::map<int, double> awake_rates = {};                       // each interrupt's moves per second while awake
    bool deep_platform = false;                                   // the run's earlier sleeps stopped CLOCK_MONOTONIC
};

void PrintTo(const ClassCase &c, std::ostream *os)
{
    *os << c.name;
}

// A saved log's facts of the events of a console's lines.
KernelFacts with_console(KernelFold fold)
{
    KernelFacts k;
    k.log_available = fold.events() > 0;
    k.fold = std::move(fold);
    return k;
}

// The readings of a sleep phase: before it at 10 s, after it at after_ms.
KernelFacts readings(int64_t after_ms, bool x86 = false)
{
    KernelFacts e;
    e.before = before_sleep(x86);
    e.after = e.before;
    e.after->boot_ms = e.after->mono_ms = after_ms;
    e.armed_ms = 10'000;
    e.alarm_ms = 3'000;
    e.alarm_known = true;
    return e;
}

// ahead_us: the kernel log's clock ahead of CLOCK_MONOTONIC by that much, as
// measured in the run.
KernelFacts evidence_of(const ClassCase &c, int64_t ahead_us = 0)
{
    KernelFacts e = readings(c.after_ms, c.x86);
    e.after->mono_ms = c.after_ms - c.stopped_ms;
    for (const auto &[name, d] : c.stats)
        e.after->stats[name] += d;
    for (const auto &[irq, d] : c.irqs)
        e.after->irqs[irq].count += d;
    for (const auto &[id, d] : c.wakeups)
        e.after->wakeup_sources[id].events += d;
    std::vector<KernelRecord> log = c.log;
    for (auto &r : log)
        r.usec += ahead_us;
    e.fold = fold_of(log);
    e.log_available = true;
    e.log_ahead_before_us = e.log_ahead_after_us = ahead_us;
    e.awake_irq_rate = c.awake_rates;
    e.clocks_stopped_before = c.deep_platform;
    return e;
}

// A saved log's facts: the kernel's records of a phase, the sleep asked for
// and how far quorvel's stamps advanced across the phase.
KernelFacts console(std::vector<KernelRecord> log, std::optional<int> alarm_s = std::nullopt,
                    std::optional<int64_t> wall_ms = std::nullopt)
{
    KernelFacts k;
    k.fold = fold_of(log);
    k.log_available = !log.empty();
    k.alarm_known = alarm_s.has_value();
    k.alarm_ms = alarm_s.value_or(0) * int64_t{1000};
    k.wall_ms = wall_ms;
    return k;
}

// The same, of a run whose earlier sleep showed the log's clock running on
// through a suspend: the entry to exit is then the time in suspend.
KernelFacts running_clock(KernelFacts k)
{
    k.log_clock_ran_before = true;
    return k;
}

// The mode in brackets decides what the log's entry to exit means. After s2idle it is time in
// suspend if CLOCK_MONOTONIC ran on; after deep it is time awake, since the log's clock stopped
// with the machine.
const KernelRecord kEntry{10'400'000, "PM: suspend entry (s2idle)"};
const KernelRecord kDeepEntry{10'400'000, "PM: suspend entry (deep)"};

class FailureClass : public ::testing::TestWithParam<ClassCase>
{
};

// Whatever the kernel log's clock is ahead by (32 to 1581 ms measured over
// 21 boots of the guest): the same verdict.
TEST_P(FailureClass, GetsItsVerdictAndNamedReason)
{
    const ClassCase &c = GetParam();
    for (int64_t ahead_us : {0, 32'000, 1'100'000, 1'581'000}) {
        const KernelVerdict v = judge_kernel(evidence_of(c, ahead_us), Thresholds{});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << ahead_us << ": " << v.reason;
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << ahead_us << ": " << v.reason;
        EXPECT_EQ(v.failure.has_value(), v.verdict == Verdict::fail) << "a failure and only a failure has a class";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, FailureClass,
    ::testing::Values(
        ClassCase{"clean",
                  {{"success", 1}},
                  {{14, 1}, {11, 300}, {13, 1}},
                  {kEntry, {13'420'000, "PM: suspend exit"}},
                  13'430,
                  Verdict::pass,
                  "3.02 s in suspend, woken by IRQ 14 (rtc-pl031)"},
        ClassCase{
            "refused_in_suspend",
            {{"fail", 1}, {"failed_suspend", 1}},
            {},
            {kEntry,
             {10'403'000, "qelt_slp qelt_slp: PM: dpm_run_callback(): qelt_suspend+0x0/0x20 [qelt_slp] returns -16"},
             {10'403'100, "qelt_slp qelt_slp: PM: failed to suspend: error -16"},
             {10'403'200, "PM: Some devices failed to suspend, or early wake event detected"},
             {10'405'000, "PM: suspend exit"}},
            13'010,
            Verdict::fail,
            "suspend refused by qelt_slp: error -16 in suspend (callback qelt_suspend)"},
        ClassCase{"refused_in_suspend_late",
                  {{"fail", 1}, {"failed_suspend_late", 1}},
                  {},
                  {kEntry,
                   {10'403'100, "qelt_slp qelt_slp: PM: failed to suspend late: error -16"},
                   {10'403'200, "PM: late suspend of devices failed"},
                   {10'405'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend refused by qelt_slp: error -16 in suspend_late"},
        ClassCase{"refused_in_suspend_noirq",
                  {{"fail", 1}, {"failed_suspend_noirq", 1}},
                  {},
                  {kEntry,
                   {10'403'100, "qelt_slp qelt_slp: PM: failed to suspend noirq: error -16"},
                   {10'405'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend refused by qelt_slp: error -16 in suspend_noirq"},
        ClassCase{
            "aborted_in_freeze",
            {{"fail", 1}, {"failed_freeze", 1}},
            {},
            {kEntry, {10'410'000, "Freezing of tasks aborted after 0.004 seconds"}, {10'412'000, "PM: suspend exit"}},
            13'010,
            Verdict::fail,
            "suspend aborted by a wakeup event in freeze"},
        ClassCase{"aborted_in_suspend",
                  {{"fail", 1}, {"failed_suspend", 1}},
                  {},
                  {kEntry,
                   {10'403'200, "PM: Some devices failed to suspend, or early wake event detected"},
                   {10'405'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend aborted by a wakeup event in suspend"},
        // The words of older kernels, and what the kernel says of an abort.
        ClassCase{"refused_in_4x_words",
                  {{"fail", 1}, {"failed_suspend", 1}},
                  {},
                  {kEntry,
                   {10'403'000, "dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"},
                   {10'403'100, "PM: Device 2-0008 failed to suspend async: error -16"},
                   {10'405'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend refused by 2-0008: error -16 in suspend (callback foo_pmic_suspend)"},
        ClassCase{"aborted_naming_its_wakeup_source",
                  {{"fail", 1}, {"failed_suspend", 1}},
                  {},
                  {kEntry,
                   {10'403'000, "PM: Wakeup pending, aborting suspend"},
                   {10'403'010, "PM: active wakeup source: mmc0"},
                   {10'403'200, "PM: Some devices failed to suspend, or early wake event detected"},
                   {10'405'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend aborted by a wakeup event (active wakeup source: mmc0) in suspend"},
        ClassCase{"refused_by_tasks_that_would_not_freeze",
                  {{"fail", 1}, {"failed_freeze", 1}},
                  {},
                  {kEntry,
                   {10'410'000, "Freezing user space processes failed after 20.005 seconds (2 tasks refusing to "
                                "freeze, wq_busy=0):"},
                   {10'412'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "suspend refused by 2 tasks refusing to freeze in freeze"},
        ClassCase{"false_success",
                  {{"success", 1}},
                  {},
                  {kEntry, {10'406'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "did not sleep: 6 ms in suspend"},
        // The same with the device's wakeup event counted by its wakeup
        // source, as the guest shows it: no wake interrupt, so no sleep.
        ClassCase{"false_success_with_its_wakeup_event",
                  {{"success", 1}},
                  {},
                  {kEntry, {10'406'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "did not sleep: 6 ms in suspend, no wake-up interrupt, ended 2.59 s before its alarm (wakeup source "
                  "qelt_slp (qelt_slp) signalled)",
                  false,
                  0,
                  {{"wakeup1", 1}}},
        ClassCase{"premature_wake",
                  {{"success", 1}},
                  {{13, 1}, {11, 40}},
                  {kEntry, {11'505'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "woke 1.50 s early, by IRQ 13 (uart-pl011)"},
        ClassCase{"slow_resume",
                  {{"success", 1}},
                  {{14, 1}},
                  {kEntry, {14'910'000, "PM: suspend exit"}},
                  14'920,
                  Verdict::fail,
                  "woke 1.51 s late"},
        ClassCase{
            "resume_error",
            {{"success", 1}, {"failed_resume", 1}},
            {{14, 1}},
            {kEntry,
             {13'401'000, "qelt_slp qelt_slp: PM: dpm_run_callback(): qelt_resume+0x0/0x20 [qelt_slp] returns -5"},
             {13'401'100, "qelt_slp qelt_slp: PM: failed to resume: error -5"},
             {13'420'000, "PM: suspend exit"}},
            13'430,
            Verdict::fail,
            "a device failed to resume: qelt_slp, error -5 in resume (callback qelt_resume)"},
        // With pm_print_times the devices that made it late are named, with
        // pm_debug_messages alone the phase.
        ClassCase{"slow_resume_of_a_device",
                  {{"success", 1}},
                  {{14, 1}},
                  {kEntry,
                   {13'400'000, "uart-pl011 9000000.pl011: PM: pm_generic_resume+0x0/0x50 returned 0 after 294 usecs"},
                   {14'900'000, "qelt_slp qelt_slp: PM: platform_pm_resume+0x0/0x70 returned 0 after 1520676 usecs"},
                   {14'900'100, "PM: resume of devices complete after 1524.335 msecs"},
                   {14'910'000, "PM: suspend exit"}},
                  14'920,
                  Verdict::fail,
                  "woke 1.51 s late: qelt_slp resume took 1520 ms"},
        ClassCase{"slow_resume_of_a_phase",
                  {{"success", 1}},
                  {{14, 1}},
                  {kEntry,
                   {13'401'000, "PM: noirq resume of devices complete after 1.366 msecs"},
                   {14'900'100, "PM: resume of devices complete after 1524.335 msecs"},
                   {14'910'000, "PM: suspend exit"}},
                  14'920,
                  Verdict::fail,
                  "woke 1.51 s late: resume of devices took 1524 ms"},
        ClassCase{"no_suspend_attempt", {}, {}, {}, 13'010, Verdict::fail, "did not suspend"},
        // Readings of a loaded 4-CPU guest: a false success stretched to 242 ms
        // (device resume under load, no machine suspend, no wake interrupt).
        ClassCase{"false_success_loaded",
                  {{"success", 1}},
                  {{11, 40}},
                  {kEntry, {10'642'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "did not sleep: 242 ms in suspend, no wake-up interrupt, ended 2.36 s before its alarm"},
        // A clean sleep whose resume a loaded host slowed by 0.24 s.
        ClassCase{"clean_loaded_resume",
                  {{"success", 1}},
                  {{14, 1}, {11, 300}},
                  {kEntry, {13'640'000, "PM: suspend exit"}},
                  13'650,
                  Verdict::pass,
                  "3.24 s in suspend, woken by IRQ 14 (rtc-pl031)"},
        // ACPI S3: CLOCK_MONOTONIC and the kernel log's clock stop. The
        // alarm's RTC wakes the machine at 13.4 s (whole seconds from the
        // entry at 10.4 s); the log's exit comes a few ms after its entry.
        ClassCase{"s3_clean",
                  {{"success", 1}},
                  {{1, 1}, {0, 20}},
                  {kDeepEntry, {10'420'000, "PM: suspend exit"}},
                  13'430,
                  Verdict::pass,
                  "3.00 s in suspend, woken by wakeup source 00:05 (rtc_cmos)",
                  true,
                  3'000,
                  {{"wakeup2", 1}}},
        // The write succeeded without a sleep, and the resume took 5 s:
        // the log's entry to exit is time awake.
        ClassCase{"s3_false_success_slow_resume",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {15'406'000, "PM: suspend exit"}},
                  15'410,
                  Verdict::fail,
                  "did not sleep: 0 ms in suspend",
                  true},
        ClassCase{"s3_slow_resume",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {11'920'000, "PM: suspend exit"}},
                  14'930,
                  Verdict::fail,
                  "woke 1.52 s late",
                  true,
                  3'000,
                  {{"wakeup2", 1}}},
        // The CMOS alarm fired 0.6 s before the alarm was due (it counts
        // from the second it was armed in): the resume is still late.
        ClassCase{"s3_slow_resume_after_an_early_rtc",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {11'920'000, "PM: suspend exit"}},
                  13'930,
                  Verdict::fail,
                  "woke 1.52 s late",
                  true,
                  2'000,
                  {{"wakeup2", 1}}},
        ClassCase{"s3_resume_error",
                  {{"success", 1}, {"failed_resume", 1}},
                  {{1, 1}},
                  {kDeepEntry,
                   {10'401'000, "qelt_slp qelt_slp: PM: failed to resume: error -5"},
                   {10'420'000, "PM: suspend exit"}},
                  13'430,
                  Verdict::fail,
                  "a device failed to resume: qelt_slp, error -5 in resume",
                  true,
                  3'000,
                  {{"wakeup2", 1}}},
        // The suspend's own path took 1.2 s (the CPUs taken down in a busy
        // 2-CPU guest) before the machine went down at 11.6 s; the RTC woke
        // it at 13 s and the resume took 0.1 s: on time.
        ClassCase{"s3_slow_suspend_side_is_not_late",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {11'600'000, "ACPI: PM: Low-level resume complete"}, {11'700'000, "PM: suspend exit"}},
                  13'110,
                  Verdict::pass,
                  "1.40 s in suspend, woken by wakeup source 00:05 (rtc_cmos)",
                  true,
                  1'400,
                  {{"wakeup2", 1}}},
        // The same path, whose resume side took 1.5 s: late by it alone.
        ClassCase{"s3_slow_resume_side_after_a_slow_suspend_side",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {11'600'000, "ACPI: PM: Low-level resume complete"}, {13'100'000, "PM: suspend exit"}},
                  14'510,
                  Verdict::fail,
                  "woke 1.50 s late",
                  true,
                  1'400,
                  {{"wakeup2", 1}}},
        // The CMOS alarm counts whole seconds: it fired 1.08 s before the
        // due time (its second, and the status line's lag behind the
        // arming). A wake-up by the RTC so close to the alarm is the alarm's.
        ClassCase{"s3_rtc_a_second_before_the_due_time",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {10'410'000, "ACPI: PM: Low-level resume complete"}, {10'420'000, "PM: suspend exit"}},
                  11'930,
                  Verdict::pass,
                  "1.50 s in suspend, woken by wakeup source 00:05 (rtc_cmos)",
                  true,
                  1'500,
                  {{"wakeup2", 1}},
                  {{1, 0.5}}},
        // As early by another wakeup source: early.
        ClassCase{"s3_another_source_a_second_before_the_due_time",
                  {{"success", 1}},
                  {{1, 1}},
                  {kDeepEntry, {10'410'000, "ACPI: PM: Low-level resume complete"}, {10'420'000, "PM: suspend exit"}},
                  11'930,
                  Verdict::fail,
                  "woke 1.08 s early, by wakeup source qelt_slp (qelt_slp)",
                  true,
                  1'500,
                  {{"wakeup4", 1}},
                  {{1, 0.5}}},
        // Another wakeup source than the RTC's ends the sleep early.
        ClassCase{"s3_premature_wake",
                  {{"success", 1}},
                  {{1, 1}, {4, 1}},
                  {kDeepEntry, {10'410'000, "PM: suspend exit"}},
                  11'510,
                  Verdict::fail,
                  "woke 1.49 s early, by wakeup source qelt_slp (qelt_slp)",
                  true,
                  1'100,
                  {{"wakeup4", 1}}},
        // The keyboard controller's interrupt moves on its own, also while
        // awake: it shows nothing, and names no waker.
        ClassCase{"s3_clean_with_an_interrupt_that_moves_while_awake",
                  {{"success", 1}},
                  {{1, 1}, {0, 20}},
                  {kDeepEntry, {10'420'000, "PM: suspend exit"}},
                  13'430,
                  Verdict::pass,
                  "3.00 s in suspend, woken by an unknown source",
                  true,
                  3'000,
                  {},
                  {{1, 0.5}}},
        // The attempt fell back to suspend-to-idle and returned at once with
        // a device's wakeup event; the keyboard's interrupt moved as it
        // does while awake. On a platform whose sleeps stop the clocks it
        // did not sleep.
        ClassCase{"s3_false_success_by_a_fallback_to_s2idle",
                  {{"success", 1}},
                  {{1, 1}},
                  {kEntry, {10'410'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "did not sleep: 0 ms in suspend",
                  true,
                  0,
                  {{"wakeup4", 1}},
                  {{1, 0.5}},
                  true},
        // An s2idle that freezes timekeeping (PSCI idle states): the log's
        // exit is a few ms after its entry, and the wake-up 1.1 s before
        // the alarm shows in the time asleep only, counted from the entry
        // (0.4 s after the arming: 1.5 s asleep of the 2.6 s left).
        ClassCase{"frozen_s2idle_woken_a_second_early",
                  {{"success", 1}},
                  {{13, 1}},
                  {kEntry, {10'406'000, "PM: suspend exit"}},
                  11'910,
                  Verdict::fail,
                  "woke 1.09 s early, by IRQ 13 (uart-pl011)",
                  false,
                  1'500},
        // A slow entry (here 1.2 s after the arming, as in a 2-CPU x86 guest)
        // leaves the RTC only what remains of the alarm: 1.8 s asleep of a
        // 3 s sleep is on time.
        ClassCase{"deep_sleep_after_a_slow_entry",
                  {{"success", 1}},
                  {{1, 1}},
                  {{11'200'000, "PM: suspend entry (deep)"}, {11'210'000, "PM: suspend exit"}},
                  13'020,
                  Verdict::pass,
                  "1.80 s in suspend",
                  true,
                  1'800,
                  {{"wakeup2", 1}}}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(KernelEvidence, WithoutTheKernelLogARefusalIsToldByTheDeviceNamedAnew)
{
    KernelFacts e = readings(10'000);
    e.after->stats["fail"]++;
    e.after->stats["failed_suspend"]++;
    e.after->last_failed_dev = "qelt_slp";
    EXPECT_EQ(judge_kernel(e, {}).reason, "suspend refused by qelt_slp: error -16 in suspend");
    // The same device as before: a refusal cannot be told from an abort.
    e.after->last_failed_dev = e.before->last_failed_dev;
    EXPECT_EQ(judge_kernel(e, {}).reason, "suspend failed in suspend: error -16");
}

// x86 fails a suspend whose wakeup event came in suspend_noirq without a
// step: last_failed_step still holds an earlier failure's, which is not
// this one's.
TEST(KernelEvidence, AStepLeftByAnEarlierFailureIsNotThisFailures)
{
    KernelFacts e = readings(13'000, true);
    e.before->last_failed_step = e.after->last_failed_step = "freeze";
    e.after->stats["fail"]++;
    e.fold = fold_of({kDeepEntry, {10'410'000, "PM: suspend exit"}});
    e.log_available = true;
    EXPECT_EQ(judge_kernel(e, {}).reason, "suspend failed");
    // A step set anew in this sleep is its own.
    e.after->last_failed_step = "suspend_noirq";
    EXPECT_EQ(judge_kernel(e, {}).reason, "suspend failed in suspend_noirq");
}

TEST(KernelEvidence, OnABoardTheTimeSuspendedComesFromTheClocksAndPmWakeupIrqNamesTheSource)
{
    KernelFacts e = readings(13'400);
    e.after->stats["success"]++;
    e.after->mono_ms = 10'500; // CLOCK_MONOTONIC stopped for 2.9 s
    e.after->pm_wakeup_irq = 14;
    e.log_available = true;
    const KernelVerdict v = judge_kernel(e, {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
    EXPECT_EQ(v.reason, "2.90 s in suspend, woken by IRQ 14 (rtc-pl031)");
}

// A board without the kernel log: nothing places the suspend's entry, so
// the alarm's RTC, which counts whole seconds, may wake it up to a second
// after the alarm was due (13 s); only a resume that ends later than that
// by more than the late margin is late.
TEST(KernelEvidence, WithoutTheEntryTheRtcsWholeSecondIsNoLateness)
{
    const struct {
        int64_t after_ms; // the reading after, MONOTONIC having stood still for 3.9 s of it
        Verdict verdict;
        const char *reason;
    } cases[] = {
        {14'500, Verdict::pass, "3.90 s in suspend, woken by IRQ 14 (rtc-pl031)"},
        {15'000, Verdict::fail, "woke 1.00 s late"},
    };
    for (const auto &c : cases) {
        KernelFacts e = readings(c.after_ms);
        e.after->stats["success"]++;
        e.after->mono_ms = c.after_ms - 3'900;
        e.after->pm_wakeup_irq = 14;
        const KernelVerdict v = judge_kernel(e, {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.after_ms << ": " << v.reason;
        EXPECT_EQ(v.reason, c.reason) << c.after_ms;
    }
}

// The time in suspend from the clock that stopped: (MONOTONIC stood still
// for, the log's entry to exit, its entry's mode) -> ms, or none.
struct SuspendTimeCase {
    const char *name;
    int64_t stopped_ms;
    // No value also makes the test mark the log as unavailable.
    std::optional<int64_t> log_ms;
    const char *mode;
    // No value means that the time cannot be told, which differs from 0, a suspend known to have
    // lasted no time.
    std::optional<int64_t> expected;
};

TEST(KernelEvidence, TheTimeInSuspendComesFromTheClockThatStopped)
{
    const SuspendTimeCase cases[] = {
        {"s2idle in the aarch64 guest: MONOTONIC runs, the log shows it", 0, 3'020, "s2idle", 3'020},
        {"s2idle on a board: MONOTONIC stops with the log's clock", 2'900, 3, "s2idle", 2'900},
        {"deep: MONOTONIC and the log stop", 2'980, 4, "deep", 2'980},
        {"deep without a sleep, 5 s awake in resume", 0, 5'000, "deep", 0},
        {"no log, MONOTONIC stopped", 2'900, std::nullopt, "", 2'900},
        {"no log, MONOTONIC ran", 0, std::nullopt, "", std::nullopt},
    };
    for (const auto &c : cases) {
        KernelFacts e = readings(13'400);
        e.after->mono_ms = 13'400 - c.stopped_ms;
        if (c.log_ms)
            e.fold = fold_of({{10'400'000, std::string("PM: suspend entry (") + c.mode + ")"},
                              {10'400'000 + *c.log_ms * 1000, "PM: suspend exit"}});
        e.log_available = c.log_ms.has_value();
        EXPECT_EQ(time_in_suspend_ms(e, {}), c.expected) << c.name;
    }
}

TEST(KernelEvidence, OnlyWhatMovedInTheSleepAloneNamesTheWaker)
{
    KernelFacts e = readings(13'400, true);
    e.after->irqs[1].count++; // i8042
    EXPECT_EQ(wake_source(e, true), "IRQ 1 (i8042)") << "the one interrupt that moved";
    e.after->irqs[4].count++; // ttyS0
    EXPECT_EQ(wake_source(e, true), "") << "two moved, neither the RTC's: neither is named";
    EXPECT_EQ(wake_source(e, false), "") << "nor the RTC's by elimination";
    e.after->irqs[4].count--;
    // The keyboard controller of the x86 guest moves on its own, awake too.
    e.awake_irq_rate[1] = 0.5;
    EXPECT_EQ(wake_source(e, true), "");
    EXPECT_EQ(wake_interrupt(e, true), "");
    e.after->irqs[1].count += 2; // more than 1.7 moves in 3.4 s at its rate: something moved it
    EXPECT_EQ(wake_interrupt(e, true), "IRQ 1 (i8042)");
    e.after->wakeup_sources["wakeup2"].events++;
    EXPECT_EQ(wake_source(e, false), "wakeup source 00:05 (rtc_cmos)");
    e.after->pm_wakeup_irq = 8;
    EXPECT_EQ(wake_source(e, false), "IRQ 8 (rtc0)") << "pm_wakeup_irq comes first";
}

// Builds a small sysfs tree under a scratch root that the probe reads from. wakeup2 is complete;
// wakeup3 has no device link and so gets an empty driver; wakeup4 has no event_count and is left
// out, as without a count there is nothing to compare across a sleep.
TEST(PlatformProbe, ReadsTheWakeupSourcesWithTheirDevicesDrivers)
{
    ScratchDir root;
    root.write("sys/class/wakeup/wakeup2/name", "00:05\n");
    root.write("sys/class/wakeup/wakeup2/event_count", "7\n");
    root.mkdir("sys/bus/pnp/drivers/rtc_cmos");
    root.mkdir("sys/devices/pnp0/00:05");
    // The links are relative and so stay inside the scratch root: three steps up from 00:05 is
    // sys, and from there bus/pnp/drivers/rtc_cmos. The last part of that path is the driver name
    // expected below.
    ASSERT_EQ(symlink("../../../bus/pnp/drivers/rtc_cmos", root.at("sys/devices/pnp0/00:05/driver").c_str()), 0);
    ASSERT_EQ(symlink("../../../devices/pnp0/00:05", root.at("sys/class/wakeup/wakeup2/device").c_str()), 0);
    root.write("sys/class/wakeup/wakeup3/name", "alarmtimer.0.auto\n");
    root.write("sys/class/wakeup/wakeup3/event_count", "0\n");
    root.write("sys/class/wakeup/wakeup4/name", "no count\n");
    PlatformProbe probe(root.path());
    const auto sources = probe.read().wakeup_sources;
    // Stops the test on a wrong count, since at() below throws for an id that is not there.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources.at("wakeup2").name, "00:05");
    EXPECT_EQ(sources.at("wakeup2").driver, "rtc_cmos");
    EXPECT_EQ(sources.at("wakeup2").events, 7);
    EXPECT_EQ(sources.at("wakeup3").driver, "");
}

int64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// A device's root for SleepWatch with /dev/kmsg as a FIFO the test writes
// records into, on a log clock of the test's making: the probe's clock
// marks come back stamped as far ahead of CLOCK_MONOTONIC as the test says.
class FakeKernel : public ScratchDir
{
  public:
    FakeKernel()
    {
        set_success(4);
        write("sys/power/suspend_stats/fail", "0\n");
        set_interrupts(5, 40);
        mkdir("dev");
        mkfifo(at("dev/kmsg").c_str(), 0600);
        kmsg_ = open(at("dev/kmsg").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~FakeKernel()
    {
        close(kmsg_);
    }
    void set_success(int n) const
    {
        write("sys/power/suspend_stats/success", std::to_string(n) + "\n");
    }
    void set_interrupts(int rtc, int uart) const
    {
        write("proc/interrupts", "           CPU0\n 13:  " + std::to_string(uart) +
                                     "  GIC-0  33 Level     uart-pl011\n 14:  " + std::to_string(rtc) +
                                     "  GIC-0  34 Level     rtc-pl031\n");
    }
    void record(int64_t usec, const std::string &text) const
    {
        const std::string r = "6,1," + std::to_string(usec) + ",-;" + text + "\n";
        EXPECT_EQ(::write(kmsg_, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    }
    // The next clock mark the probe writes, as the log stamps it now.
    void clock_ahead(int64_t ahead_us) const
    {
        record(monotonic_us() + ahead_us, "quorvel-report: clock mark 1");
    }

  private:
    int kmsg_ = -1;
};

Run run_of(int sleep_s)
{
    Run r;
    r.params.sleep_time = sleep_s;
    return r;
}

// The status line arrived; the power manager suspended at once and the
// suspend's records came before the report read the kernel. The records
// stamped after the line's arrival are the sleep's, those before it the
// awake phase's.
void expect_the_records_from_the_status_lines_arrival_on(ChildChecks &c)
{
    FakeKernel root;
    root.clock_ahead(0);
    PlatformProbe probe(root.path());
    SleepWatch watch(probe, {});
    watch.start();
    const quorvel_report::Run run = run_of(3);
    const int64_t t = monotonic_us();
    root.record(t - 400'000, "PM: suspend entry (s2idle)");
    root.record(t - 390'000, "qelt_slp qelt_slp: PM: failed to resume: error -5");
    root.record(t - 380'000, "PM: suspend exit");
    Sleep sleep;
    sleep.number = 1;
    sleep.start_ms = boottime_ms();
    root.record(t + 100'000, "PM: suspend entry (s2idle)");
    root.record(t + 3'110'000, "PM: suspend exit");
    watch.sleep_entered(run, sleep);
    root.set_success(5);
    root.set_interrupts(6, 40);
    root.clock_ahead(0);
    watch.wake_started(run, sleep);
    KernelFacts k;
    watch.facts(run, sleep, k);
    c.expect(k.fold.events() == 2, "the sleep's 2 records, not " + std::to_string(k.fold.events()));
    c.expect(k.fold.facts().entry_us == t + 100'000, "the sleep's records begin at its entry");
    c.expect(!k.fold.facts().resume_dev, "the awake phase's failed resume is not the sleep's");
    const std::string reason = judge_kernel(k, {}).reason;
    c.expect(reason == "3.01 s in suspend, woken by IRQ 14 (rtc-pl031)", reason);
}

TEST(SleepWatch, TheSleepsRecordsFromItsStatusLinesArrivalOnAreKept)
{
    ChildChecks c;
    expect_the_records_from_the_status_lines_arrival_on(c);
    EXPECT_EQ(c.failures(), "");
}

// Runs body where CLOCK_BOOTTIME is ahead_s further ahead of CLOCK_MONOTONIC
// than here (in a time namespace, made by a forked child for its own
// child) and returns what it found wrong; nothing where time namespaces
// cannot be made (no CAP_SYS_ADMIN, a kernel before 5.6).
std::optional<std::string> with_boottime_ahead(int ahead_s, const std::function<void(ChildChecks &)> &body)
{
    if (!run_in_child([](ChildChecks &c) { c.expect(unshare(CLONE_NEWTIME) == 0, "no time namespace"); }).empty())
        return std::nullopt;
    return run_in_child([&](ChildChecks &c) {
        c.expect(unshare(CLONE_NEWTIME) == 0, "no time namespace");
        const std::string offset = "boottime " + std::to_string(ahead_s) + " 0\n";
        const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        c.expect(fd >= 0 && ::write(fd, offset.data(), offset.size()) == static_cast<ssize_t>(offset.size()),
                 "the time namespace's offset not set");
        close(fd);
        // Only the children of the process that made it live in it.
        const std::string inside = run_in_child(body);
        c.expect(inside.empty(), inside);
    });
}

// On a device whose earlier sleeps stopped CLOCK_MONOTONIC (a deep sleep)
// the status line's arrival, on CLOCK_BOOTTIME, is as far after the same
// moment on the log's clock: placed by BOOTTIME - MONOTONIC, the sleep's
// records stay the sleep's.
TEST(SleepWatch, TheStatusLineIsPlacedOnTheLogsClockAfterMonotonicStoodStill)
{
    const std::optional<std::string> failures =
        with_boottime_ahead(600, expect_the_records_from_the_status_lines_arrival_on);
    if (!failures)
        GTEST_SKIP() << "time namespaces cannot be made here";
    EXPECT_EQ(*failures, "");
}

// The last sleep of a finished run ends in the report's own final wait,
// armed as quorvel left for longer than quorvel's alarm: the sleep keeps
// quorvel's alarm as the one due, and a wake-up by it is on time.
TEST(SleepWatch, TheLastSleepKeepsQuorvelsOwnAlarmBesideTheFinalWait)
{
    FakeKernel root;
    root.clock_ahead(0);
    PlatformProbe probe(root.path());
    SleepWatch watch(probe, {});
    watch.start();
    const quorvel_report::Run run = run_of(3);
    const int64_t t = monotonic_us();
    Sleep sleep;
    sleep.number = 1;
    sleep.start_ms = boottime_ms();
    watch.sleep_entered(run, sleep);
    root.record(t + 50'000, "PM: suspend entry (s2idle)");
    root.record(t + 3'060'000, "PM: suspend exit");
    root.set_success(5);
    root.clock_ahead(0);
    watch.run_ended(*sleep.start_ms + 10, 5'000, boottime_ms());
    KernelFacts k;
    watch.facts(run, sleep, k);
    EXPECT_EQ(k.quorvel_due_ms, *sleep.start_ms + 3'000);
    const KernelVerdict v = judge_kernel(k, {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
}

// The power manager suspended before the report could read at the status
// line: the suspend's counts have moved by then. The reading that began the
// awake phase is the one before the sleep, and the sleep passes.
TEST(SleepWatch, AReadingTakenAfterTheSuspendWentByGivesWayToTheAwakePhases)
{
    FakeKernel root;
    PlatformProbe probe(root.path());
    SleepWatch watch(probe, {});
    watch.start();
    const quorvel_report::Run run = run_of(3);
    Sleep sleep;
    sleep.number = 1;
    sleep.start_ms = boottime_ms();
    root.set_success(5); // the sleep, already over when the report reads
    root.set_interrupts(6, 40);
    watch.sleep_entered(run, sleep);
    watch.wake_started(run, sleep);
    KernelFacts k;
    watch.facts(run, sleep, k);
    ASSERT_TRUE(k.before && k.after);
    EXPECT_EQ(k.before->stat("success"), 4);
    EXPECT_EQ(k.after->stat("success"), 5);
    EXPECT_EQ(k.before->irqs.at(14).count, 5);
}

// NTP slews CLOCK_MONOTONIC but not the log's clock: by the wake-up the log
// runs 0.72 s further ahead than at the start. Only the measurement taken
// at the wake-up places the exit of a sleep that ended 1.5 s early.
TEST(SleepWatch, EachMomentIsPlacedByTheLogClocksNearestMeasurement)
{
    FakeKernel root;
    root.clock_ahead(0);
    PlatformProbe probe(root.path());
    SleepWatch watch(probe, {});
    watch.start();
    const quorvel_report::Run run = run_of(3);
    Sleep sleep;
    sleep.number = 1;
    sleep.start_ms = boottime_ms();
    const int64_t t = monotonic_us();
    watch.sleep_entered(run, sleep);
    root.record(t + 100'000, "PM: suspend entry (s2idle)");
    root.record(t + 1'500'000 + 720'000, "PM: suspend exit");
    root.set_success(5);
    root.set_interrupts(5, 41);
    root.clock_ahead(720'000);
    watch.wake_started(run, sleep);
    KernelFacts k;
    watch.facts(run, sleep, k);
    ASSERT_TRUE(k.log_ahead_before_us && k.log_ahead_after_us);
    EXPECT_NEAR(static_cast<double>(*k.log_ahead_before_us), 0, 50'000);
    EXPECT_NEAR(static_cast<double>(*k.log_ahead_after_us), 720'000, 50'000);
    EXPECT_EQ(judge_kernel(k, {}).reason.rfind("woke 1.", 0), 0u) << judge_kernel(k, {}).reason;
    k.log_ahead_after_us = k.log_ahead_before_us; // the start's measurement alone
    EXPECT_EQ(judge_kernel(k, {}).verdict, Verdict::pass) << "the drift hides the early wake-up";
}

TEST(SleepWatch, TheLogClockGivesTheMeasurementNearestAMoment)
{
    LogClock clock;
    EXPECT_FALSE(clock.nearest(0));
    clock.add(1'000, 0);
    clock.add(7'201'000, 720'000);
    EXPECT_EQ(clock.nearest(3'000'000), 0);
    EXPECT_EQ(clock.nearest(7'000'000), 720'000);
    for (int64_t at = 8'000'000; at < 13'000'000; at += 1'000'000)
        clock.add(at, at / 10);
    EXPECT_EQ(clock.nearest(0), 900'000) << "only the last few are kept";
}

// An exception that nothing catches ends the program without running the
// destructors (here: one that leaves a thread); the kernel's PM times are
// put back all the same.
TEST(PmTimesSwitch, AnExceptionThatNothingCatchesStillPutsTheTimesBack)
{
    ScratchDir root;
    root.write("/sys/power/pm_print_times", "0\n");
    EXPECT_DEATH(
        {
            PmTimesSwitch on(root.path(), true);
            if (root.read("/sys/power/pm_print_times") == "1\n")
                std::thread([] { throw std::runtime_error("uncaught"); }).join();
        },
        "uncaught");
    EXPECT_EQ(root.read("/sys/power/pm_print_times"), "0\n");
}

TEST(KernelEvidence, WithoutTheLogOrTimeSuspendedASuccessIsLeftToTheCounter)
{
    KernelFacts e = readings(13'400);
    e.after->stats["success"]++;
    EXPECT_EQ(judge_kernel(e, {}).verdict, Verdict::unknown);
}

TEST(KernelEvidence, ThresholdsMoveTheLinesBetweenClasses)
{
    ClassCase slow{"slow", {{"success", 1}}, {{14, 1}}, {kEntry, {14'910'000, "PM: suspend exit"}},
                   14'920, Verdict::fail,    ""};
    Thresholds lenient;
    lenient.late_s = 2.0;
    EXPECT_EQ(judge_kernel(evidence_of(slow), lenient).verdict, Verdict::pass);
    ClassCase brief{"brief", {{"success", 1}}, {}, {kEntry, {10'706'000, "PM: suspend exit"}},
                    13'010,  Verdict::fail,    ""};
    Thresholds strict;
    strict.min_sleep_s = 0.5;
    KernelFacts e = evidence_of(brief);
    e.log_ahead_before_us.reset(); // the bound on the length serves where the log's clock is unknown
    EXPECT_EQ(judge_kernel(e, strict).reason, "did not sleep: 306 ms in suspend");
    strict.early_s = 3.0;
    EXPECT_EQ(judge_kernel(evidence_of(brief), strict).verdict, Verdict::pass);
}

TEST(KernelEvidence, AStatusLineThatArrivesLateDoesNotMoveTheDueTimePastTheSuspendEntry)
{
    // The alarm was armed at 10.0 s and due at 13.0 s; the kernel entered
    // suspend at 10.05 s and the RTC woke it at 13.05 s; quorvel's status line
    // reached the report 1.2 s late.
    ClassCase clean{"clean",   {{"success", 1}},
                    {{13, 1}}, {{10'050'000, "PM: suspend entry (s2idle)"}, {13'060'000, "PM: suspend exit"}},
                    13'070,    Verdict::pass,
                    ""};
    KernelFacts e = evidence_of(clean, 1'581'000);
    e.armed_ms = 11'200;
    const KernelVerdict v = judge_kernel(e, {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
    // The final wait's alarm is the report's own: its arming is exact.
    e.armed_exactly = true;
    EXPECT_EQ(judge_kernel(e, {}).reason, "woke 1.14 s early, by IRQ 13 (uart-pl011)");
}

// The last sleep, whose alarm is the report's (due 2 s after quorvel's):
// a power manager that suspends at once had the device down before quorvel
// left, and quorvel's own alarm woke it. That is no early wake-up; one
// before quorvel's alarm still is.
TEST(KernelEvidence, TheLastSleepWokenByQuorvelsOwnAlarmIsOnTime)
{
    ClassCase clean{"clean",   {{"success", 1}},
                    {{13, 1}}, {{10'050'000, "PM: suspend entry (s2idle)"}, {13'060'000, "PM: suspend exit"}},
                    13'070,    Verdict::pass,
                    ""};
    KernelFacts e = evidence_of(clean);
    e.armed_exactly = true;
    e.alarm_ms = 5'000;
    EXPECT_EQ(judge_kernel(e, {}).reason, "woke 1.94 s early, by IRQ 13 (uart-pl011)");
    e.quorvel_due_ms = 13'000;
    EXPECT_EQ(judge_kernel(e, {}).verdict, Verdict::pass);
    e.quorvel_due_ms = 14'500;
    EXPECT_EQ(judge_kernel(e, {}).verdict, Verdict::fail);
}

TEST(KernelEvidence, WithoutTheLogsClockOnlyTheLengthTellsAFalseSuccess)
{
    ClassCase brief{"brief", {{"success", 1}}, {}, {kEntry, {10'406'000, "PM: suspend exit"}},
                    13'010,  Verdict::fail,    ""};
    KernelFacts e = evidence_of(brief);
    e.log_ahead_before_us.reset();
    EXPECT_EQ(judge_kernel(e, {}).reason, "did not sleep: 6 ms in suspend");
    // An early wake-up cannot be placed without it: the sleep passes, and says why it was not checked.
    ClassCase premature{"premature", {{"success", 1}}, {{13, 1}}, {kEntry, {11'505'000, "PM: suspend exit"}},
                        13'010,      Verdict::fail,    ""};
    e = evidence_of(premature);
    e.log_ahead_before_us.reset();
    const KernelVerdict v = judge_kernel(e, {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
    EXPECT_EQ(v.notes,
              std::vector<std::string>{"the kernel log's clock is unknown: the wake-up's time is not checked"});
}

TEST(KernelEvidence, ASlowSuspendIsANoteOfASleepThatPassed)
{
    ClassCase c{"slow_suspend",
                {{"success", 1}},
                {{14, 1}},
                {kEntry,
                 {11'401'000, "qelt_slp qelt_slp: PM: platform_pm_suspend+0x0/0x7c returned 0 after 1001203 usecs"},
                 {11'402'000, "pci 0000:00:00.0: PM: pci_pm_suspend+0x0/0x1c0 returned 0 after 99999 usecs"},
                 {13'420'000, "PM: suspend exit"}},
                13'430,
                Verdict::pass,
                ""};
    const KernelVerdict v = judge_kernel(evidence_of(c), {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
    EXPECT_EQ(v.notes, std::vector<std::string>{"slow suspend: qelt_slp suspend took 1001 ms"})
        << "0000:00:00.0 is under 0.1 s";
    EXPECT_EQ(v.times.slowest_suspend.size(), 2u);
    Thresholds lenient;
    lenient.slow_device_s = 1.5;
    EXPECT_TRUE(judge_kernel(evidence_of(c), lenient).notes.empty());
}

TEST(KernelEvidence, OfflineTheConsolesDeviceTimesAreNotesAndTimes)
{
    std::ifstream in(QUORVEL_REPORT_LOGS "/kernel_slow_resume.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    const KernelVerdict k =
        judge_kernel(with_console(console_fold("[2026-03-02 10:00:11] -D- status:(sleep)\n" + text)), {});
    // Without the sleep asked for, the console's stamps tell the time in
    // suspend, not lateness.
    EXPECT_EQ(k.verdict, Verdict::pass) << k.reason;
    EXPECT_EQ(k.notes, std::vector<std::string>{"slow resume: qelt_slp resume took 1520 ms"});
    EXPECT_EQ(k.times.phase_us[static_cast<size_t>(PmPhase::resume)], 1'524'335);
}

// Only rows that start with a number count, so the header, IPI0 and Err are left out and three
// remain. A count is the sum of its CPU columns, 1200 + 800 = 2000 and 40 + 2 = 42, so an
// interrupt moves it whichever CPU took it. The name is the last column, not the chip or the
// trigger.
TEST(KernelTexts, InterruptsAreSummedOverTheCpusAndNamedByTheirAction)
{
    const auto irqs = parse_interrupts(kInterrupts);
    ASSERT_EQ(irqs.size(), 3u);
    EXPECT_EQ(irqs.at(11).count, 2000);
    EXPECT_EQ(irqs.at(13).count, 42);
    EXPECT_EQ(irqs.at(14).name, "rtc-pl031");
}

// A count out of range damages its line, which is left out; the others stand.
TEST(KernelTexts, AnInterruptWhoseCountIsOutOfRangeIsLeftOut)
{
    const auto irqs = parse_interrupts("           CPU0       CPU1\n"
                                       " 11:       1200  99999999999999999999     GIC-0  27 Level     arch_timer\n"
                                       " 12: 9223372036854775807          1     GIC-0  28 Level     uart-pl011\n"
                                       " 99999999999: 1          1     GIC-0  29 Level     odd\n"
                                       " 14:          5          0     GIC-0  34 Level     rtc-pl031\n");
    ASSERT_EQ(irqs.size(), 1u);
    EXPECT_EQ(irqs.at(14).count, 5);
}

// The numbers the report reads from a kernel record: error codes within
// the kernel's int, every other number within int64_t.
TEST(KernelTexts, ANumberOutOfRangeDamagesAKernelRecord)
{
    const std::pair<const char *, bool> cases[] = {
        {"qelt_slp qelt_slp: PM: failed to resume: error -5", false},
        {"qelt_slp qelt_slp: PM: failed to resume: error -99999999999999999999", true},
        {"qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 0 after 1520676 usecs", false},
        {"qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 3000000000 after 5 usecs", true},
        {"qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 0 after 3000000000 usecs", false},
        {"qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 0 after 99999999999999999999 usecs", true},
        {"qelt_slp qelt_slp: PM: dpm_run_callback(): qelt_slp_suspend+0x0/0x7c returns -2147483649", true},
        {"PM: resume of devices complete after 99999999999999999999.335 msecs", true},
        {"PM: suspend entry (s2idle)", false},
    };
    for (const auto &[text, damaged] : cases)
        EXPECT_EQ(has_number_out_of_range(text), damaged) << text;
}

struct KernelLineCase {
    const char *line;
    std::optional<int64_t> usec; // nothing: not a kernel line
    const char *text;
    bool whole_seconds = false;
    bool stamped = true;
};

// Every form of a kernel line gives its stamp and text; lines of quorvel's
// and of capture tools are none. A line without a stamp is the kernel's
// only where its text is a suspend or resume message.
const KernelLineCase kKernelLines[] = {
    {"[   13.420512] PM: suspend exit", 13'420'512, "PM: suspend exit"},
    {"[  780.000000][  T123] PM: suspend entry (s2idle)", 780'000'000, "PM: suspend entry (s2idle)"},
    {"[  780.000001] [    C2] PM: suspend exit", 780'000'001, "PM: suspend exit"},
    {"<6>[  780.100000] PM: suspend exit", 780'100'000, "PM: suspend exit"},
    {"<4>[    1.5] not printk's fraction", std::nullopt, ""},
    {"[Thu Dec 24 10:00:51 2026] PM: suspend exit", 1798106451'000'000, "PM: suspend exit", true},
    {"[Fri Jan  1 00:00:00 2027] [  T12] x", 1798761600'000'000, "x", true},
    {"[   13.420512]", 13'420'512, ""},
    {"[2026-03-02 10:00:01] -D- rtc init is ok", std::nullopt, ""},
    {"[   1.000007 0.010000] [2026-03-02 10:00:01] -D- rtc init is ok", std::nullopt, ""},
    {"[   13.420512]PM: no blank", std::nullopt, ""},
    {"[Thu Dec 32 10:00:51 2026] bad day", std::nullopt, ""},
    {"[Xyz Dec 24 10:00:51 2026] bad weekday", std::nullopt, ""},
    {"<14>[2026-03-02 10:00:01] -D- rtc init is ok", std::nullopt, ""},
    // printk.time=0: the text alone.
    {"PM: suspend exit", 0, "PM: suspend exit", false, false},
    {"PM: Device 2-0008 failed to resume: error -110", 0, "PM: Device 2-0008 failed to resume: error -110", false,
     false},
    {"PM: something else", std::nullopt, ""},
    // Raw /dev/kmsg records.
    {"6,1234,5678901,-;PM: suspend entry (deep)", 5'678'901, "PM: suspend entry (deep)"},
    {"3,1240,5679000,c,caller=T812;PM: suspend exit", 5'679'000, "PM: suspend exit"},
    {"6,1234,99999999999999999999999,-;PM: suspend exit", std::nullopt, ""},
    {"6,1234,5678901;PM: no flags", std::nullopt, ""},
    {"6,x,5678901,-;PM: suspend exit", std::nullopt, ""},
    // journalctl -k: its wall clock without the year (counted from 2000's
    // start), with microseconds (-o short-precise), or the kernel's own
    // clock (-o short-monotonic).
    {"Jan 02 10:00:51 host kernel: PM: suspend exit", 946807251'000'000, "PM: suspend exit", true},
    {"Jan  2 10:00:51.250000 host kernel: PM: suspend exit", 946807251'250'000, "PM: suspend exit"},
    {"[  780.000000] host kernel: PM: suspend entry (deep)", 780'000'000, "PM: suspend entry (deep)"},
    {"Jan 02 10:00:51 host systemd[1]: Reached target Sleep.", std::nullopt, ""},
    {"Jan 32 10:00:51 host kernel: PM: suspend exit", std::nullopt, ""},
};

TEST(KernelTexts, EveryFormOfAKernelLineGivesItsStampAndText)
{
    for (const auto &c : kKernelLines) {
        SCOPED_TRACE(c.line);
        auto r = parse_kernel_line(c.line);
        ASSERT_EQ(r.has_value(), c.usec.has_value());
        // The console's splicer reads the same line into its event.
        auto e = parse_kernel_event(c.line);
        ASSERT_EQ(e.has_value(), c.usec.has_value());
        if (!r)
            continue;
        EXPECT_EQ(r->usec, *c.usec);
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->whole_seconds, c.whole_seconds);
        EXPECT_EQ(r->stamped, c.stamped);
        EXPECT_EQ(e->usec, r->usec);
        EXPECT_EQ(e->whole_seconds, r->whole_seconds);
        EXPECT_EQ(e->stamped, r->stamped);
        EXPECT_EQ(e->kind, recognise_pm_message(c.text).kind);
    }
}

TEST(KernelTexts, AKernelLineInsideAnotherIsFoundAndABootBannerKnown)
{
    // The result is where the inner line begins: the bracketed date takes 21 characters and the
    // blank, -D-, blank and stat 9 more, which makes 30.
    EXPECT_EQ(find_kernel_line("[2026-12-24 10:00:51] -D- stat[  140.123456] PM: suspend entry (s2idle)"), 30u);
    // The level belongs to the kernel line, so the position is that of the < and not of the
    // bracket after it.
    EXPECT_EQ(find_kernel_line("[2026-12-24 10:00:51] -D- stat<6>[  140.100000] PM: x"), 30u);
    EXPECT_EQ(find_kernel_line("[  140.123456] PM: suspend entry"), std::string_view::npos) << "its own start";
    EXPECT_EQ(find_kernel_line("[2026-12-24 10:00:51] -D- buf:[1] [2.5]"), std::string_view::npos);
    for (const char *banner : {"[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x410fd034]",
                               "[    0.000000] Linux version 6.1.0-18-arm64 (debian-kernel@lists.debian.org)",
                               "U-Boot 2023.01+dfsg-2 (Jan 14 2023 - 19:06:24 +0000)", "Linux version 6.1.0"})
        EXPECT_TRUE(is_boot_banner(banner)) << banner;
    EXPECT_FALSE(is_boot_banner("[    5.506638] PM: suspend entry (s2idle)"));
}

TEST(KernelTexts, KmsgRecordsGiveTheirTimeStampAndText)
{
    auto r = parse_kmsg_record("6,1234,13420512,-;PM: suspend exit\n SUBSYSTEM=platform");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->usec, 13'420'512);
    EXPECT_EQ(r->text, "PM: suspend exit");
    r = parse_kmsg_record("6,1235,13420600,-,caller=T123;PM: suspend entry (s2idle)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "PM: suspend entry (s2idle)");
    EXPECT_FALSE(parse_kmsg_record("no record"));
    EXPECT_FALSE(parse_kmsg_record("6,1234,x,-;no stamp"));
    EXPECT_FALSE(parse_kmsg_record("6,1234,9999999999999999999,-;a stamp beyond int64_t"));
}

struct ConsoleCase {
    std::vector<KernelRecord> records;
    const char *reason; // "" for no verdict
    std::optional<int> alarm_s = std::nullopt;
};

KernelRecord unstamped(const char *text)
{
    return {0, text, false, false};
}

const KernelRecord kResumeEntry{10'000'000, "PM: suspend entry (s2idle)"};
const KernelRecord kResumeExit{13'000'000, "PM: suspend exit"};
const KernelRecord kEarlyExit{11'200'000, "PM: suspend exit"};

// Refused and aborted told apart by what the kernel says, in any kernel's
// words; lengths only from records with a time. The kernel's own errors
// fail the sleep, by the first error line and where it happened; the
// kernel's words name an early wake's waker; pm_test is no sleep.
const ConsoleCase kConsoleCases[] = {
    {{kResumeEntry,
      {12'000'000, "Unable to handle kernel NULL pointer dereference at virtual address 0000000000000008"},
      {12'000'010, "Internal error: Oops: 0000000096000005 [#1] PREEMPT SMP"},
      {12'000'020, "Workqueue: events_freezable mmc_rescan [mmc_core]"},
      {12'000'030, "pc : sdhci_resume+0x10/0x80 [sdhci]"},
      {12'000'040, "Kernel panic - not syncing: Oops: Fatal exception"}},
     "kernel error: Unable to handle kernel NULL pointer dereference at virtual address 0000000000000008 (in "
     "sdhci_resume [sdhci], work item mmc_rescan), and 2 more kernel error lines"},
    {{kResumeEntry,
      {12'000'000, "WARNING: CPU: 0 PID: 88 at drivers/mmc/host/sdhci.c:2345 sdhci_resume+0x10/0x80 [sdhci]"},
      {12'000'010, "pc : sdhci_resume+0x10/0x80 [sdhci]"},
      {12'000'020, "Call trace:"},
      {12'000'030, " sdhci_resume+0x10/0x80 [sdhci]"},
      kResumeExit},
     "kernel error: WARNING: CPU: 0 PID: 88 at drivers/mmc/host/sdhci.c:2345 sdhci_resume+0x10/0x80 [sdhci] (in "
     "sdhci_resume [sdhci] at drivers/mmc/host/sdhci.c:2345)"},
    // 4.4's WARNING, x86's oops of 4.4 and of 6.x, a BUG() of its file.
    {{kResumeEntry,
      {12'000'000, "WARNING: CPU: 1 PID: 7 at drivers/base/power/main.c:801 dpm_wait_fn+0x2c/0x40()"},
      kResumeExit},
     "kernel error: WARNING: CPU: 1 PID: 7 at drivers/base/power/main.c:801 dpm_wait_fn+0x2c/0x40() (in dpm_wait_fn "
     "at drivers/base/power/main.c:801)"},
    {{kResumeEntry,
      {12'000'000, "BUG: unable to handle kernel NULL pointer dereference at 0000000000000008"},
      {12'000'010, "RIP: 0010:[<ffffffff813a1b2c>]  [<ffffffff813a1b2c>] e1000e_resume+0x1c/0x80 [e1000e]"},
      kResumeExit},
     "kernel error: BUG: unable to handle kernel NULL pointer dereference at 0000000000000008 (in e1000e_resume "
     "[e1000e])"},
    {{kResumeEntry,
      {12'000'000, "Oops: general protection fault, probably for non-canonical address 0xdead000000000122: 0000 [#1]"},
      {12'000'010, "RIP: 0010:e1000e_resume+0x1c/0x80 [e1000e]"},
      kResumeExit},
     "kernel error: Oops: general protection fault, probably for non-canonical address 0xdead000000000122: 0000 [#1] "
     "(in e1000e_resume [e1000e])"},
    {{kResumeEntry, {12'000'000, "kernel BUG at drivers/mfd/foo-pmic.c:210!"}, kResumeExit},
     "kernel error: kernel BUG at drivers/mfd/foo-pmic.c:210! (at drivers/mfd/foo-pmic.c:210)"},
    // Hung tasks, stalls, lockups, firmware and hardware reports, after a
    // refusal they come before it.
    {{kResumeEntry,
      {12'000'000, "INFO: task kworker/u8:2:93 blocked for more than 120 seconds."},
      {12'000'010, "rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:"},
      {12'000'020, "watchdog: BUG: soft lockup - CPU#0 stuck for 22s! [kworker/0:2:88]"},
      {12'000'030, "NMI watchdog: Watchdog detected hard LOCKUP on cpu 1"},
      {12'000'040, "mce: [Hardware Error]: Machine check events logged"},
      kResumeExit},
     "kernel error: INFO: task kworker/u8:2:93 blocked for more than 120 seconds., and 4 more kernel error lines"},
    {{kResumeEntry,
      {10'100'000, "ACPI: [Firmware Bug]: BIOS _OSI(Linux) query ignored"},
      {10'200'000, "PM: Device 2-0008 failed to suspend: error -16"}},
     "kernel error: ACPI: [Firmware Bug]: BIOS _OSI(Linux) query ignored; suspend refused by 2-0008: error -16"},
    {{kResumeEntry,
      {12'000'000, "{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0"},
      {12'000'010, "SError Interrupt on CPU2, code 0x00000000bf000002 -- SError"},
      kResumeExit},
     "kernel error: {1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0, and 1 more kernel "
     "error line"},
    // Not the kernel's errors: a process's fault, a device's warning.
    {{kResumeEntry,
      {11'000'000, "traps: app[412] general protection fault ip:7f3a sp:7ffd error:0 in libc.so.6"},
      {11'000'010, "mmc0: Timeout waiting for hardware interrupt."},
      kResumeExit},
     "3.00 s in suspend"},
    // The waker of an early wake: 6.1's interrupt, Android's interrupt and
    // pending sources.
    {{kResumeEntry, {11'100'000, "PM: Triggering wakeup from IRQ 199"}, kEarlyExit},
     "woke 2.80 s early, by IRQ 199",
     4},
    {{kResumeEntry, {11'199'000, "Resume caused by IRQ 57, rk808"}, kEarlyExit},
     "woke 2.80 s early, by IRQ 57 (rk808)",
     4},
    {{kResumeEntry, {11'100'000, "PM: Pending Wakeup Sources: alarmtimer eventpoll "}, kEarlyExit},
     "woke 2.80 s early, by pending wakeup sources alarmtimer eventpoll",
     4},
    {{kResumeEntry, {11'100'000, "pm_system_irq_wakeup: 57 triggered rk808"}, kEarlyExit},
     "woke 2.80 s early, by IRQ 57 (rk808)",
     4},
    // Android's abort, named by its pending or last active source.
    {{kResumeEntry,
      {10'100'000, "PM: Pending Wakeup Sources: mmc0 "},
      {10'200'000, "Abort: Pending Wakeup Sources: mmc0 "}},
     "suspend aborted by a wakeup event (pending wakeup sources: mmc0)"},
    {{kResumeEntry, {10'100'000, "Abort: Last active Wakeup Source: eventpoll"}},
     "suspend aborted by a wakeup event (last active wakeup source: eventpoll)"},
    // pm_test: the kernel waited in place of the sleep, its length is none.
    {{kResumeEntry, {10'100'000, "suspend debug: Waiting for 5 second(s)."}, {15'200'000, "PM: suspend exit"}},
     "did not sleep: pm_test is set (/sys/power/pm_test): the kernel waited 5 s in place of the sleep",
     10},
    // A failed prepare's report line, device_prepare()'s, names the step.
    {{{1, "PM: device_prepare(): usb_dev_prepare+0x0/0x90 returns -16"}},
     "suspend refused by a device: error -16 (callback usb_dev_prepare)"},
    {{{1, "PM: Device 2-0008 failed to resume: error -110"}},
     "a device failed to resume: 2-0008, error -110 in resume"},
    {{{1, "dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"}},
     "suspend refused by a device: error -16 (callback foo_pmic_suspend)"},
    {{{1, "foo-pmic 2-0008: PM: dpm_run_callback(): foo_pmic_resume returns -110"}},
     "a device failed to resume: 2-0008, error -110 (callback foo_pmic_resume)"},
    {{{1, "PM: Some devices failed to suspend, or early wake event detected"}}, "suspend aborted by a wakeup event"},
    {{{1, "fec 30be0000.ethernet: PM: failed to suspend async: error -16"},
      {2, "PM: Some devices failed to suspend, or early wake event detected"}},
     "suspend refused by 30be0000.ethernet: error -16"},
    {{{1, "PM: noirq suspend of devices failed"}}, "suspend aborted by a wakeup event"},
    {{{1, "Error taking CPU1 down: -16"}}, "suspend refused by CPU1: error -16"},
    {{unstamped("PM: Device 2-0008 failed to suspend: error -16")}, "suspend refused by 2-0008: error -16"},
    {{unstamped("PM: suspend entry (s2idle)"), unstamped("PM: suspend exit")}, ""},
    // Before 4.14 the freezer and "Restarting tasks" bound the attempt.
    {{{1'000'000, "PM: Syncing filesystems ... done."},
      {1'000'100, "Freezing user space processes ... (elapsed 0.001 seconds) done."},
      {1'050'000, "Restarting tasks ... done."}},
     "did not sleep: 50 ms in suspend"},
};

TEST(KernelTexts, ConsoleRecordsTellRefusedFromAbortedInEveryKernelsWords)
{
    for (const auto &c : kConsoleCases) {
        SCOPED_TRACE(c.records.front().text);
        EXPECT_EQ(judge_kernel(running_clock(console(c.records, c.alarm_s)), {}).reason, c.reason);
    }
}

TEST(KernelTexts, ConsoleRecordsNameWhatTheyShowAndTheTimeInSuspendOfACleanSleep)
{
    EXPECT_EQ(judge_kernel(console({{1, "alarmtimer alarmtimer.0.auto: PM: failed to suspend: error -16"}}), {}).reason,
              "suspend refused by alarmtimer.0.auto: error -16");
    EXPECT_EQ(judge_kernel(running_clock(console({{1, "PM: suspend entry (s2idle)"}, {7'000, "PM: suspend exit"}})), {})
                  .reason,
              "did not sleep: 6 ms in suspend");
    const auto clean = judge_kernel(console({{1, "PM: suspend entry (s2idle)"}, {3'000'000, "PM: suspend exit"}}), {});
    EXPECT_EQ(clean.verdict, Verdict::pass);
    EXPECT_EQ(clean.reason, "3.00 s in suspend");
    // Against the alarm: 1.2 s of a 4 s sleep woke early, 5.6 s woke late.
    const KernelRecord entry{10'000'000, "PM: suspend entry (s2idle)"};
    EXPECT_EQ(judge_kernel(running_clock(console({entry, {11'200'000, "PM: suspend exit"}}, 4)), {}).reason,
              "woke 2.80 s early, by an unknown source");
    EXPECT_EQ(judge_kernel(console({entry, {15'600'000, "PM: suspend exit"}}, 4), {}).reason, "woke 1.60 s late");
    EXPECT_EQ(judge_kernel(console({entry, {14'060'000, "PM: suspend exit"}}, 4), {}).verdict, Verdict::pass);
    const KernelVerdict open = judge_kernel(console({entry}, 4), {});
    EXPECT_EQ(open.verdict, Verdict::unknown) << "no exit: the console cannot tell";
    EXPECT_EQ(open.reason, "");
}

// A saved log of a board whose kernel clocks stop in suspend: the entry and
// exit a few ms apart are time awake, the time asleep comes from quorvel's
// whole-second stamps across the phase.
struct StoppedClockCase {
    const char *name;
    const char *mode; // of the suspend entry
    int64_t log_ms;   // its entry to exit
    int64_t wall_ms;  // quorvel's stamps across the phase
    bool ran_before;  // an earlier sleep of the run showed the log's clock running on
    Verdict verdict;
    const char *reason;
    bool stopped_before = false; // an earlier sleep of the run showed the clocks stopping
};

TEST(KernelEvidence, ASavedLogOfStoppedClocksTakesTheTimeAsleepFromTheWallClock)
{
    const StoppedClockCase cases[] = {
        {"deep, clean", "deep", 100, 10'000, false, Verdict::pass, "9.90 s in suspend"},
        {"deep, a slow resume is late by its time awake", "deep", 2'800, 13'000, false, Verdict::fail,
         "woke 2.80 s late"},
        {"deep, woken 3 s early", "deep", 20, 7'000, false, Verdict::fail, "woke 2.02 s early, by an unknown source"},
        {"s2idle that freezes timekeeping, told by an earlier sleep", "s2idle", 6, 10'000, false, Verdict::pass,
         "9.99 s in suspend", true},
        // Nothing shows whether the clocks stop: a frozen clock's few ms of
        // awake time and a suspend that returned at once look the same.
        {"s2idle, nothing shows its clocks", "s2idle", 6, 10'000, false, Verdict::unknown,
         "the log cannot tell a frozen clock from a suspend that returned at once: its entry to exit took 6 ms, no "
         "stamped kernel line after the sleep shows whether the log's clock stood still, and no earlier sleep of the "
         "run showed the kernel's clocks stop or run on"},
        {"s2idle, nothing shows its clocks, its stopped reading fails too", "s2idle", 2'000, 10'000, false,
         Verdict::fail, "woke 2.00 s late"},
        {"s2idle whose log clock ran on through an earlier sleep: a false success", "s2idle", 6, 10'000, true,
         Verdict::fail, "did not sleep: 6 ms in suspend"},
        {"s2idle, a clock that runs on: woken early", "s2idle", 6'000, 10'000, false, Verdict::fail,
         "woke 4.00 s early, by an unknown source"},
    };
    for (const auto &c : cases) {
        KernelFacts k = console({{5'000'000, std::string("PM: suspend entry (") + c.mode + ")"},
                                 {5'000'000 + c.log_ms * 1000, "PM: suspend exit"}},
                                10, c.wall_ms);
        k.log_clock_ran_before = c.ran_before;
        k.clocks_stopped_before = c.stopped_before;
        const KernelVerdict v = judge_kernel(k, {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.name << ": " << v.reason;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
}

// A saved log of a deep sleep: the suspend's side of the path, up to ACPI's
// low-level resume, is spent before the machine went down; only the resume
// side can make it late. Where the phase held an earlier attempt (one that
// woke at once, and the power manager suspended again), the side is the
// last attempt's own.
TEST(KernelEvidence, ASavedLogOfStoppedClocksCountsOnlyTheResumeSideAsLate)
{
    const std::vector<KernelRecord> earlier = {{4'000'000, "PM: suspend entry (deep)"},
                                               {4'010'000, "ACPI: PM: Low-level resume complete"},
                                               {4'020'000, "PM: suspend exit"}};
    const struct {
        const char *name;
        int64_t woke_ms; // from the entry to the low-level resume
        bool after_an_earlier_attempt;
        Verdict verdict;
        const char *reason;
    } cases[] = {
        {"a slow suspend side", 1'400, false, Verdict::pass, "8.50 s in suspend"},
        {"a slow resume side", 50, false, Verdict::fail, "woke 1.45 s late"},
        {"a slow suspend side after an earlier attempt", 1'400, true, Verdict::pass, "8.50 s in suspend"},
        {"a slow resume side after an earlier attempt", 50, true, Verdict::fail, "woke 1.45 s late"},
    };
    for (const auto &c : cases) {
        std::vector<KernelRecord> log = c.after_an_earlier_attempt ? earlier : std::vector<KernelRecord>{};
        log.insert(log.end(), {{5'000'000, "PM: suspend entry (deep)"},
                               {5'000'000 + c.woke_ms * 1000, "ACPI: PM: Low-level resume complete"},
                               {6'500'000, "PM: suspend exit"}});
        KernelFacts k = console(log, 10, 10'000);
        const KernelVerdict v = judge_kernel(k, {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.name << ": " << v.reason;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
}

// quorvel waits out its sleep time however the board woke, so its stamps
// across the phase say 10 s; the log's clock standing still from the entry
// to the kernel's first line after the wake-up tells the time asleep.
TEST(KernelEvidence, ASavedLogTakesTheTimeAsleepFromHowLongTheLogsClockStoodStill)
{
    const struct {
        const char *name, *mode;
        int64_t stood_still_ms;
        bool stopped_before; // an earlier sleep of the run showed the clocks stopping
        Verdict verdict;
        const char *reason;
    } cases[] = {
        {"deep, clean", "deep", 9'900, false, Verdict::pass, "9.90 s in suspend"},
        {"deep, woken 3.5 s early", "deep", 6'500, false, Verdict::fail, "woke 2.50 s early, by an unknown source"},
        {"s2idle that freezes timekeeping, woken early", "s2idle", 4'000, false, Verdict::fail,
         "woke 5.00 s early, by an unknown source"},
        {"s2idle that freezes timekeeping, a false success", "s2idle", 0, true, Verdict::fail,
         "did not sleep: 0 ms in suspend"},
        {"deep, not shown to reach the shortest sleep with the stamps' second", "deep", 1'100, false, Verdict::fail,
         "did not sleep: 1100 ms in suspend"},
    };
    for (const auto &c : cases) {
        KernelFacts k =
            console({{5'000'000, std::string("PM: suspend entry (") + c.mode + ")"}, {5'006'000, "PM: suspend exit"}},
                    10, 10'000);
        k.stood_still_ms = c.stood_still_ms;
        k.clocks_stopped_before = c.stopped_before;
        const KernelVerdict v = judge_kernel(k, {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.name << ": " << v.reason;
        EXPECT_EQ(v.reason, c.reason) << c.name;
    }
}

// The last sleep of a finished run has no wake-up stamp: where the clocks
// stop only ACPI's own resume line shows that the machine went down.
TEST(KernelEvidence, AnUntimedSleepOfStoppedClocksPassesOnlyOnAnS3Resume)
{
    const struct {
        const char *name;
        std::vector<KernelRecord> log;
        Verdict verdict;
        const char *reason;
    } cases[] = {
        {"S3",
         {kDeepEntry, {10'405'000, "ACPI: PM: Low-level resume complete"}, {10'409'000, "PM: suspend exit"}},
         Verdict::pass,
         "resumed from ACPI S3 (Low-level resume complete); how long it slept cannot be told"},
        {"S3, an older kernel",
         {kDeepEntry, {10'405'000, "ACPI: Low-level resume complete"}, {10'409'000, "PM: suspend exit"}},
         Verdict::pass,
         "resumed from ACPI S3"},
        {"S3, the resume line of an earlier suspend",
         {{10'300'000, "ACPI: PM: Low-level resume complete"}, kDeepEntry, {10'409'000, "PM: suspend exit"}},
         Verdict::unknown,
         "no time in suspend to be seen: the kernel's clock stops in suspend, and nothing after"},
        {"s2idle that freezes timekeeping",
         {kEntry, {10'409'000, "PM: suspend exit"}},
         Verdict::unknown,
         "no time in suspend to be seen: the kernel's clock stops in suspend, and nothing after this sleep is "
         "stamped by quorvel's wall clock"},
    };
    for (const auto &c : cases) {
        KernelFacts k = console(c.log);
        k.clocks_stopped_before = true;
        const KernelVerdict v = judge_kernel(k, {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.name << ": " << v.reason;
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << c.name << ": " << v.reason;
    }
}

// A suspend of 15 ms from entry to exit is a frozen clock's awake time or
// all of a suspend that returned at once: offline, with nothing else to
// show the clocks, the log cannot tell them apart; under --live,
// Δ(BOOTTIME − MONOTONIC) and the interrupts do.
TEST(KernelEvidence, AShortSuspendIsToldOnlyByAClockThatShowsIt)
{
    const std::vector<KernelRecord> log = {kEntry, {10'415'000, "PM: suspend exit"}};
    const KernelVerdict untold = judge_kernel(console(log, 3, 3'000), {});
    EXPECT_EQ(untold.verdict, Verdict::unknown);
    EXPECT_TRUE(untold.withholds_pass);
    EXPECT_EQ(untold.reason.rfind("the log cannot tell a frozen clock from a suspend that returned at once: its entry "
                                  "to exit took 15 ms",
                                  0),
              0u)
        << untold.reason;
    const struct {
        const char *name;
        int64_t stopped_ms; // CLOCK_MONOTONIC stood still
        std::vector<std::pair<int, long long>> irqs;
        Verdict verdict;
        const char *reason;
    } live[] = {
        {"MONOTONIC stood still for the alarm",
         2'990,
         {{14, 1}},
         Verdict::pass,
         "2.99 s in suspend, woken by IRQ 14 (rtc-pl031)"},
        {"MONOTONIC ran on", 0, {}, Verdict::fail, "did not sleep: 15 ms in suspend"},
    };
    for (const auto &c : live) {
        const ClassCase facts{c.name, {{"success", 1}}, c.irqs, log, 13'010, c.verdict, c.reason, false, c.stopped_ms};
        const KernelVerdict v = judge_kernel(evidence_of(facts), {});
        EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << c.name << ": " << v.reason;
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << c.name << ": " << v.reason;
        EXPECT_FALSE(v.withholds_pass) << c.name;
    }
}

// The merged sleep takes the class of the evidence whose reason leads it.
TEST(KernelVerdictMerge, AKernelFailureFailsAPassingSleepAndAPassKeepsACounterFailure)
{
    using Class = quorvel_report::FailureClass;
    Sleep s;
    s.verdict = Verdict::pass;
    s.reason = "counter grew from 1 to 2";
    merge_kernel_verdict({Verdict::fail, "did not sleep: 6 ms in suspend", {}, Class::did_not_sleep, {}}, s);
    EXPECT_EQ(s.verdict, Verdict::fail);
    EXPECT_EQ(s.reason, "did not sleep: 6 ms in suspend (counter grew from 1 to 2)");
    EXPECT_EQ(s.failure, Class::did_not_sleep);

    s = Sleep{};
    s.verdict = Verdict::fail;
    s.reason = "counter stayed at 2";
    s.failure = Class::counter;
    merge_kernel_verdict({Verdict::pass, "3.02 s in suspend, woken by IRQ 14 (rtc-pl031)", {}, std::nullopt, {}}, s);
    EXPECT_EQ(s.verdict, Verdict::fail);
    EXPECT_EQ(s.reason, "counter stayed at 2");
    EXPECT_EQ(s.failure, Class::counter);
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "kernel: 3.02 s in suspend, woken by IRQ 14 (rtc-pl031)");

    merge_kernel_verdict({Verdict::fail, "suspend refused by qelt_slp: error -16", {}, Class::refused, {}}, s);
    EXPECT_EQ(s.reason, "suspend refused by qelt_slp: error -16; counter stayed at 2");
    EXPECT_EQ(s.failure, Class::refused);
}

// Evidence that leaves the sleep in doubt makes the counter's pass unknown,
// and leaves a failure as it was.
TEST(KernelVerdictMerge, AnUntoldSleepWithholdsThePassAndKeepsAFailure)
{
    KernelVerdict untold;
    untold.reason = "the log cannot tell a frozen clock from a suspend that returned at once";
    untold.withholds_pass = true;
    Sleep s;
    s.verdict = Verdict::pass;
    s.reason = "counter grew from 1 to 2";
    merge_kernel_verdict(untold, s);
    EXPECT_EQ(s.verdict, Verdict::unknown);
    EXPECT_EQ(s.reason, "the log cannot tell a frozen clock from a suspend that returned at once (counter grew from 1 "
                        "to 2)");
    EXPECT_FALSE(s.failure);

    s = Sleep{};
    s.verdict = Verdict::fail;
    s.reason = "counter stayed at 2";
    s.failure = quorvel_report::FailureClass::counter;
    merge_kernel_verdict(untold, s);
    EXPECT_EQ(s.verdict, Verdict::fail);
    EXPECT_EQ(s.reason, "counter stayed at 2");

    untold.withholds_pass = false; // unreadable, as the log's absence: nothing changes
    s = Sleep{};
    s.verdict = Verdict::pass;
    s.reason = "counter grew from 1 to 2";
    merge_kernel_verdict(untold, s);
    EXPECT_EQ(s.verdict, Verdict::pass);
}

TEST(KernelVerdictMerge, AConsoleWithTheKernelsLinesNamesTheRefusal)
{
    const std::string lines = "[2026-03-02 10:00:11] -D- status:(sleep)\n"
                              "[   12.403100] qelt_slp qelt_slp: PM: failed to suspend: error -16\n"
                              "[2026-03-02 10:00:11] -D- release_wake_lock end\n";
    EXPECT_EQ(judge_kernel(with_console(console_fold(lines)), {}).reason, "suspend refused by qelt_slp: error -16");
    EXPECT_EQ(console_fold("[2026-03-02 10:00:11] -D- status:(sleep)\n").events(), 0u);
}

} // namespace
