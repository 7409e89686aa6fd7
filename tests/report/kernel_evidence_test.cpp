// The kernel's evidence of a sleep: the readings of each failure class that
// the fault lab produces on a real kernel (as measured there: the aarch64
// guest's s2idle and the x86 guest's ACPI S3), and the verdict and reason
// each must get; the parsers of the kernel's texts and the probe's reading
// of the wakeup sources; and how the kernel's verdict merges into the
// phase's.
#include "kernel_evidence.h"
#include "scratch.h"
#include "sleep_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace quorvel_report;

namespace
{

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
        r.wakeup_sources["wakeup2"] = {"00:05", "rtc_cmos", 3};
        r.wakeup_sources["wakeup3"] = {"alarmtimer.0.auto", "alarmtimer", 0};
        r.wakeup_sources["wakeup4"] = {"qelt_slp", "qelt_slp", 0};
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
};

void PrintTo(const ClassCase &c, std::ostream *os)
{
    *os << c.name;
}

SleepEvidence evidence_of(const ClassCase &c)
{
    SleepEvidence e;
    e.before = before_sleep(c.x86);
    e.after = e.before;
    e.after.boot_ms = c.after_ms;
    e.after.mono_ms = c.after_ms - c.stopped_ms;
    for (const auto &[name, d] : c.stats)
        e.after.stats[name] += d;
    for (const auto &[irq, d] : c.irqs)
        e.after.irqs[irq].count += d;
    for (const auto &[id, d] : c.wakeups)
        e.after.wakeup_sources[id].events += d;
    e.log = c.log;
    e.log_available = true;
    e.due_ms = 13'000;
    return e;
}

const KernelRecord kEntry{10'400'000, "PM: suspend entry (s2idle)"};
const KernelRecord kDeepEntry{10'400'000, "PM: suspend entry (deep)"};

class FailureClass : public ::testing::TestWithParam<ClassCase>
{
};

TEST_P(FailureClass, GetsItsVerdictAndNamedReason)
{
    const ClassCase &c = GetParam();
    const KernelVerdict v = judge_sleep(evidence_of(c), Thresholds{});
    EXPECT_EQ(verdict_name(v.verdict), std::string(verdict_name(c.verdict))) << v.reason;
    EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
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
            "suspend refused by qelt_slp: error -16 in suspend"},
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
        ClassCase{"false_success",
                  {{"success", 1}},
                  {},
                  {kEntry, {10'406'000, "PM: suspend exit"}},
                  13'010,
                  Verdict::fail,
                  "did not sleep: 6 ms in suspend"},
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
            "a device failed to resume: qelt_slp, error -5 in resume"},
        ClassCase{"no_suspend_attempt", {}, {}, {}, 13'010, Verdict::fail, "did not suspend"},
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
                  {{"wakeup4", 1}}}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(KernelEvidence, WithoutTheKernelLogARefusalIsToldByTheDeviceNamedAnew)
{
    SleepEvidence e;
    e.before = before_sleep();
    e.after = e.before;
    e.after.stats["fail"]++;
    e.after.stats["failed_suspend"]++;
    e.after.last_failed_dev = "qelt_slp";
    EXPECT_EQ(judge_sleep(e, {}).reason, "suspend refused by qelt_slp: error -16 in suspend");
    // The same device as before: a refusal cannot be told from an abort.
    e.after.last_failed_dev = e.before.last_failed_dev;
    EXPECT_EQ(judge_sleep(e, {}).reason, "suspend failed in suspend: error -16");
}

TEST(KernelEvidence, OnABoardTheTimeSuspendedComesFromTheClocksAndPmWakeupIrqNamesTheSource)
{
    SleepEvidence e;
    e.before = before_sleep();
    e.after = e.before;
    e.after.stats["success"]++;
    e.after.boot_ms = 13'400;
    e.after.mono_ms = 10'500; // CLOCK_MONOTONIC stopped for 2.9 s
    e.after.pm_wakeup_irq = 14;
    e.log_available = true;
    e.due_ms = 13'000;
    const KernelVerdict v = judge_sleep(e, {});
    EXPECT_EQ(v.verdict, Verdict::pass) << v.reason;
    EXPECT_EQ(v.reason, "2.90 s in suspend, woken by IRQ 14 (rtc-pl031)");
}

// The time in suspend from the clock that stopped: (MONOTONIC stood still
// for, the log's entry to exit, its entry's mode) -> ms, or none.
struct SuspendTimeCase {
    const char *name;
    int64_t stopped_ms;
    std::optional<int64_t> log_ms;
    const char *mode;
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
        SleepEvidence e;
        e.before = before_sleep();
        e.after = e.before;
        e.after.boot_ms = 13'400;
        e.after.mono_ms = 13'400 - c.stopped_ms;
        if (c.log_ms)
            e.log = {{10'400'000, std::string("PM: suspend entry (") + c.mode + ")"},
                     {10'400'000 + *c.log_ms * 1000, "PM: suspend exit"}};
        e.log_available = c.log_ms.has_value();
        EXPECT_EQ(time_in_suspend_ms(e, {}), c.expected) << c.name;
    }
}

TEST(KernelEvidence, TheRtcsWakeupSourceNamesTheWakeUpBeforeInterruptsThatMoveOnEveryResume)
{
    SleepEvidence e;
    e.before = before_sleep(true);
    e.after = e.before;
    e.after.irqs[1].count++; // i8042, on every resume
    EXPECT_EQ(wake_source(e, false), "IRQ 1 (i8042)") << "without a wakeup source that moved";
    e.after.wakeup_sources["wakeup2"].events++;
    EXPECT_EQ(wake_source(e, false), "wakeup source 00:05 (rtc_cmos)");
    EXPECT_EQ(wake_source(e, true), "IRQ 1 (i8042)") << "an early wake-up is not the alarm's RTC";
    e.after.pm_wakeup_irq = 8;
    EXPECT_EQ(wake_source(e, false), "IRQ 8 (rtc0)") << "pm_wakeup_irq comes first";
}

TEST(KernelProbe, ReadsTheWakeupSourcesWithTheirDevicesDrivers)
{
    ScratchDir root;
    root.write("sys/class/wakeup/wakeup2/name", "00:05\n");
    root.write("sys/class/wakeup/wakeup2/event_count", "7\n");
    root.mkdir("sys/bus/pnp/drivers/rtc_cmos");
    root.mkdir("sys/devices/pnp0/00:05");
    ASSERT_EQ(symlink("../../../bus/pnp/drivers/rtc_cmos", root.at("sys/devices/pnp0/00:05/driver").c_str()), 0);
    ASSERT_EQ(symlink("../../../devices/pnp0/00:05", root.at("sys/class/wakeup/wakeup2/device").c_str()), 0);
    root.write("sys/class/wakeup/wakeup3/name", "alarmtimer.0.auto\n");
    root.write("sys/class/wakeup/wakeup3/event_count", "0\n");
    root.write("sys/class/wakeup/wakeup4/name", "no count\n");
    KernelProbe probe(root.path());
    const auto sources = probe.read().wakeup_sources;
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources.at("wakeup2").name, "00:05");
    EXPECT_EQ(sources.at("wakeup2").driver, "rtc_cmos");
    EXPECT_EQ(sources.at("wakeup2").events, 7);
    EXPECT_EQ(sources.at("wakeup3").driver, "");
}

TEST(KernelEvidence, WithoutTheLogOrTimeSuspendedASuccessIsLeftToTheCounter)
{
    SleepEvidence e;
    e.before = before_sleep();
    e.after = e.before;
    e.after.stats["success"]++;
    e.after.boot_ms = e.after.mono_ms = 13'400;
    e.due_ms = 13'000;
    EXPECT_EQ(judge_sleep(e, {}).verdict, Verdict::unknown);
}

TEST(KernelEvidence, ThresholdsMoveTheLinesBetweenClasses)
{
    ClassCase slow{"slow", {{"success", 1}}, {{14, 1}}, {kEntry, {14'910'000, "PM: suspend exit"}},
                   14'920, Verdict::fail,    ""};
    Thresholds lenient;
    lenient.late_s = 2.0;
    EXPECT_EQ(judge_sleep(evidence_of(slow), lenient).verdict, Verdict::pass);
    ClassCase brief{"brief", {{"success", 1}}, {}, {kEntry, {10'706'000, "PM: suspend exit"}},
                    13'010,  Verdict::fail,    ""};
    Thresholds strict;
    strict.min_sleep_s = 0.5;
    EXPECT_EQ(judge_sleep(evidence_of(brief), strict).reason, "did not sleep: 306 ms in suspend");
}

TEST(KernelTexts, InterruptsAreSummedOverTheCpusAndNamedByTheirAction)
{
    const auto irqs = parse_interrupts(kInterrupts);
    ASSERT_EQ(irqs.size(), 3u);
    EXPECT_EQ(irqs.at(11).count, 2000);
    EXPECT_EQ(irqs.at(13).count, 42);
    EXPECT_EQ(irqs.at(14).name, "rtc-pl031");
}

TEST(KernelTexts, KmsgAndConsoleRecordsGiveTheirTimeStampAndText)
{
    auto r = parse_kmsg_record("6,1234,13420512,-;PM: suspend exit\n SUBSYSTEM=platform");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->usec, 13'420'512);
    EXPECT_EQ(r->text, "PM: suspend exit");
    EXPECT_FALSE(parse_kmsg_record("no record"));
    auto c = parse_console_record("[   13.420512] PM: suspend exit");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->usec, 13'420'512);
    EXPECT_EQ(c->text, "PM: suspend exit");
    EXPECT_FALSE(parse_console_record("[2026-03-02 10:00:01] -D- rtc init is ok"));
}

TEST(KernelTexts, ConsoleRecordsNameWhatTheyShowAndNothingOfACleanSleep)
{
    EXPECT_EQ(
        judge_console_records({{1, "alarmtimer alarmtimer.0.auto: PM: failed to suspend: error -16"}}, {})->reason,
        "suspend refused by alarmtimer.0.auto: error -16");
    EXPECT_EQ(judge_console_records({{1, "PM: suspend entry (s2idle)"}, {7'000, "PM: suspend exit"}}, {})->reason,
              "did not sleep: 6 ms in suspend");
    EXPECT_FALSE(judge_console_records({{1, "PM: suspend entry (s2idle)"}, {3'000'000, "PM: suspend exit"}}, {}));
}

TEST(KernelVerdictMerge, AKernelFailureFailsAPassingSleepAndAPassKeepsACounterFailure)
{
    Verdict verdict = Verdict::pass;
    std::string reason = "counter grew from 1 to 2";
    std::vector<std::string> notes;
    merge_kernel_verdict({Verdict::fail, "did not sleep: 6 ms in suspend", {}}, verdict, reason, notes);
    EXPECT_EQ(verdict, Verdict::fail);
    EXPECT_EQ(reason, "did not sleep: 6 ms in suspend (counter grew from 1 to 2)");

    verdict = Verdict::fail;
    reason = "counter stayed at 2";
    merge_kernel_verdict({Verdict::pass, "3.02 s in suspend, woken by IRQ 14 (rtc-pl031)", {}}, verdict, reason, notes);
    EXPECT_EQ(verdict, Verdict::fail);
    EXPECT_EQ(reason, "counter stayed at 2");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "kernel: 3.02 s in suspend, woken by IRQ 14 (rtc-pl031)");
}

TEST(KernelVerdictMerge, AConsoleWithTheKernelsLinesNamesTheRefusal)
{
    const std::string lines = "[2026-03-02 10:00:11] -D- status:(sleep)\n"
                              "[   12.403100] qelt_slp qelt_slp: PM: failed to suspend: error -16\n"
                              "[2026-03-02 10:00:11] -D- release_wake_lock end\n";
    auto k = judge_console_lines(lines, {});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->reason, "suspend refused by qelt_slp: error -16");
    EXPECT_FALSE(judge_console_lines("[2026-03-02 10:00:11] -D- status:(sleep)\n", {}));
}

TEST(SleepWatch, SeesASleepFromItsStatusLineToTheFirstLineOfItsWakeUp)
{
    SleepWatch watch("/nonexistent", {}); // nothing of the kernel to read
    const std::string sleep = "[2026-03-02 10:00:11] -D- status:(sleep)";
    EXPECT_TRUE(watch.enters_sleep(sleep));
    EXPECT_FALSE(watch.enters_sleep("[2026-03-02 10:00:11] -D- status:(wakeup)"));
    EXPECT_FALSE(watch.ends_sleep("[2026-03-02 10:00:01] -D- get_wake_lock start")) << "no sleep entered yet";
    watch.sleep_entered(1000, 10);
    EXPECT_FALSE(watch.ends_sleep("[2026-03-02 10:00:11] -D- release_wake_lock start"));
    EXPECT_TRUE(watch.ends_sleep("[2026-03-02 10:00:21] -D- get_wake_lock start\r"));
    EXPECT_TRUE(watch.ends_sleep("[2026-03-02 10:00:21] -E- read s_sleep_cnt fail"));
    EXPECT_EQ(watch.verdict(1), nullptr);
    watch.sleep_ended();
    ASSERT_NE(watch.verdict(1), nullptr);
    EXPECT_EQ(watch.verdict(1)->verdict, Verdict::unknown);
    EXPECT_FALSE(watch.ends_sleep("[2026-03-02 10:00:21] -D- status:(wakeup)")) << "the sleep has ended";
}

} // namespace
