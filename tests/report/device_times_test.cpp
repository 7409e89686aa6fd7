// The kernel's phase and device times of a sleep, from its own texts (6.1,
// as the fault lab's generic arm64 kernel prints them with pm_print_times
// and pm_debug_messages at 1), and their ranking over a run.
#include "judgement/kernel_evidence.h"
#include "kernel_records.h"
#include "model/console_excerpt.h"
#include "model/device_times.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace quorvel_report;

namespace
{

// A sleep of the fault lab whose resume qelt_slp delayed by 1.5 s (the
// guest's console records, trimmed of the devices that took no time).
std::vector<KernelRecord> slow_resume_records()
{
    // The macro has to be a string literal, as it is joined to the file name at compile time. A
    // file that does not open raises nothing here: the first getline fails and the result is
    // empty.
    std::ifstream in(QUORVEL_REPORT_LOGS "/kernel_slow_resume.txt");
    std::vector<KernelRecord> out;
    std::string line;
    // A line that parses to no record is dropped and the rest keep the file's order, which matters
    // because a phase's closing line follows the calls it covers.
    while (std::getline(in, line))
        if (auto r = parse_kernel_line(line))
            out.push_back(*r);
    return out;
}

// One line per call, in the order given, so that a single string comparison checks order, number
// and every field at once, and a mismatch prints as a readable table.
std::string calls_text(const std::vector<DeviceCall> &calls)
{
    std::ostringstream out;
    for (const auto &c : calls)
        out << c.device << " " << c.callback << " " << pm_phase_name(c.phase) << " " << c.usec << " " << c.error
            << "\n";
    return out.str();
}

TEST(DeviceTimes, ARealSleepGivesEachPhaseAndTheSlowestDevicesOfEachSide)
{
    const auto records = slow_resume_records();
    ASSERT_GT(records.size(), 60u);
    const SleepDeviceTimes t = fold_of(records).device_times();
    const int64_t expected_us[kPmPhases] = {2'000, 2'364, 441, 439, 1'366, 570, 1'524'335};
    for (size_t i = 0; i < kPmPhases; i++)
        EXPECT_EQ(t.phase_us[i], expected_us[i]) << pm_phase_name(static_cast<PmPhase>(i));
    EXPECT_EQ(calls_text(t.slowest_resume), "qelt_slp platform_pm_resume resume 1520676 0\n"
                                            "9000000.pl011 pm_generic_resume resume 294 0\n"
                                            "0000:00:00.0 pci_pm_resume_noirq resume_noirq 141 0\n"
                                            "qelt_slp qelt_resume_noirq resume_noirq 28 0\n"
                                            "9030000.pl061 pm_generic_resume resume 17 0\n");
    EXPECT_EQ(calls_text(t.slowest_suspend), "9000000.pl011 pm_generic_suspend suspend 207 0\n"
                                             "alarmtimer.0.auto platform_pm_suspend suspend 107 0\n"
                                             "0000:00:00.0 pci_pm_suspend_noirq suspend_noirq 97 0\n"
                                             "0000:00:00.0 pci_pm_suspend suspend 12 0\n"
                                             "rtc0 rtc_suspend suspend 11 0\n");
    EXPECT_FALSE(t.failed);
    EXPECT_TRUE(t.timed);
    // Every device that took time, once, with both sides summed.
    ASSERT_EQ(t.totals.size(), 6u) << "9010000.pl031 took none";
    EXPECT_EQ(t.totals[0].device, "0000:00:00.0");
    EXPECT_EQ(t.totals[0].suspend_us, 12 + 6 + 97);
    EXPECT_EQ(t.totals[0].resume_us, 141 + 3 + 10);
}

// One list of console texts and what device_times must make of it. A phase not named in phases
// must have no time at all, which is different from a time of 0.
struct TimesCase {
    const char *name;
    std::vector<const char *> texts;
    const char *slowest; // both sides' slowest, suspend first
    const char *failed;  // the failed callback, "" for none
    std::vector<std::pair<PmPhase, int64_t>> phases;
};

// GoogleTest finds this overload by the argument's type and prints the case's name with a failure
// instead of the bytes of the struct.
void PrintTo(const TimesCase &c, std::ostream *os)
{
    *os << c.name;
}

class KernelTimes : public ::testing::TestWithParam<TimesCase>
{
};

TEST_P(KernelTimes, AreReadFromTheKernelsOwnLines)
{
    const TimesCase &c = GetParam();
    std::vector<KernelRecord> records;
    for (const char *text : c.texts)
        records.push_back({static_cast<int64_t>(records.size()), text});
    const SleepDeviceTimes t = fold_of(records).device_times();
    EXPECT_EQ(calls_text(t.slowest_suspend) + calls_text(t.slowest_resume), c.slowest);
    EXPECT_EQ(t.failed ? calls_text({*t.failed}) : "", c.failed);
    for (size_t i = 0; i < kPmPhases; i++) {
        auto want = std::find_if(c.phases.begin(), c.phases.end(),
                                 [&](const auto &p) { return static_cast<size_t>(p.first) == i; });
        EXPECT_EQ(t.phase_us[i], want == c.phases.end() ? std::nullopt : std::optional<int64_t>(want->second))
            << pm_phase_name(static_cast<PmPhase>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, KernelTimes,
    ::testing::Values(
        // pm_print_times without pm_debug_messages: no phase lines, the
        // callbacks' names tell the phase.
        TimesCase{"phases_from_callback_names",
                  {"qelt_slp qelt_slp: PM: platform_pm_suspend+0x0/0x7c returned 0 after 1001203 usecs",
                   "qelt_slp qelt_slp: PM: qelt_suspend_late+0x0/0x30 [qelt_slp] returned 0 after 12 usecs",
                   "pci 0000:00:00.0: PM: pci_pm_suspend_noirq+0x0/0x2c0 returned 0 after 193 usecs",
                   "pci 0000:00:00.0: PM: pci_pm_resume_noirq+0x0/0x1a0 returned 0 after 1048 usecs",
                   "qelt_slp qelt_slp: PM: qelt_resume_early+0x0/0x30 [qelt_slp] returned 0 after 23 usecs",
                   "rtc rtc0: PM: rtc_resume+0x0/0x1ec returned 0 after 7 usecs"},
                  "qelt_slp platform_pm_suspend suspend 1001203 0\n"
                  "0000:00:00.0 pci_pm_suspend_noirq suspend_noirq 193 0\n"
                  "qelt_slp qelt_suspend_late suspend_late 12 0\n"
                  "0000:00:00.0 pci_pm_resume_noirq resume_noirq 1048 0\n"
                  "qelt_slp qelt_resume_early resume_early 23 0\n"
                  "rtc0 rtc_resume resume 7 0\n",
                  "",
                  {}},
        // A name that says nothing keeps the phase the phase line gives it.
        TimesCase{"phase_lines_outrank_names",
                  {"foo foo.0: PM: foo_pm_op+0x0/0x10 returned 0 after 300 usecs",
                   "PM: late suspend of devices complete after 0.441 msecs",
                   "bar bar.0: PM: bar_pm_op+0x0/0x10 returned 0 after 200 usecs",
                   "PM: early resume of devices complete after 0.570 msecs"},
                  "foo.0 foo_pm_op suspend_late 300 0\n"
                  "bar.0 bar_pm_op resume_early 200 0\n",
                  "",
                  {{PmPhase::suspend_late, 441}, {PmPhase::resume_early, 570}}},
        // A device without a driver has an empty driver name.
        TimesCase{"device_without_a_driver",
                  {" 0000:00:01.0: PM: pci_pm_resume+0x0/0x120 returned 0 after 42 usecs"},
                  "0000:00:01.0 pci_pm_resume resume 42 0\n",
                  "",
                  {}},
        // A refusal on the cloud kernel, which times nothing: only the
        // failed callback's own line.
        TimesCase{"refusal_without_times",
                  {"PM: suspend entry (s2idle)",
                   "qelt_slp qelt_slp: PM: dpm_run_callback(): platform_pm_suspend+0x0/0x7c returns -16",
                   "qelt_slp qelt_slp: PM: failed to suspend: error -16",
                   "PM: Some devices failed to suspend, or early wake event detected"},
                  "",
                  "qelt_slp platform_pm_suspend suspend 0 -16\n",
                  {}},
        TimesCase{"refusal_in_suspend_late",
                  {"qelt_slp qelt_slp: PM: dpm_run_callback(): qelt_suspend_x+0x0/0x30 [qelt_slp] returns -16",
                   "qelt_slp qelt_slp: PM: failed to suspend late: error -16", "PM: late suspend of devices failed"},
                  "",
                  "qelt_slp qelt_suspend_x suspend_late 0 -16\n",
                  {}},
        TimesCase{"refusal_with_times",
                  {"qelt_slp qelt_slp: PM: platform_pm_suspend+0x0/0x7c returned -16 after 31 usecs",
                   "qelt_slp qelt_slp: PM: dpm_run_callback(): platform_pm_suspend+0x0/0x7c returns -16",
                   "PM: suspend of devices aborted after 1.204 msecs"},
                  "qelt_slp platform_pm_suspend suspend 31 -16\n",
                  "qelt_slp platform_pm_suspend suspend 31 -16\n",
                  {{PmPhase::suspend, 1'204}}},
        // The freezer's two steps add up; the older text has its time too.
        TimesCase{"freeze",
                  {"Freezing user space processes completed (elapsed 0.013 seconds)",
                   "Freezing remaining freezable tasks ... (elapsed 1.002 seconds) done."},
                  "",
                  "",
                  {{PmPhase::freeze, 1'015'000}}},
        // The older kernels' shapes: before 4.18 no callback but in the
        // failure's report, before 5.12 no "PM: ", and their "usecs" are
        // nsecs >> 10 (500 of them 512 us).
        TimesCase{"shapes_before_4_18_and_5_12",
                  {"calling  2-0008+ @ 1234, parent: i2c-2", "call 2-0008+ returned -16 after 500 usecs",
                   "dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16",
                   "PM: Device 2-0008 failed to suspend: error -16",
                   "foo-pmic 2-0009: foo_pmic_resume+0x0/0x90 returned 0 after 2776573 usecs"},
                  "2-0008 foo_pmic_suspend suspend 512 -16\n"
                  "2-0009 foo_pmic_resume resume 2843211 0\n",
                  "2-0008 foo_pmic_suspend suspend 512 -16\n",
                  {}},
        TimesCase{"nothing_timed",
                  {"PM: suspend entry (s2idle)", "initcall foo+0x0/0x10 returned 0 after 5 usecs", "PM: suspend exit"},
                  "",
                  "",
                  {}}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// A sleep as device_times would return it, built by hand with its device totals and, if given, the
// time of the resume phase. The other phases are left as the default constructor sets them.
SleepDeviceTimes timed(std::vector<DeviceTotal> totals, std::optional<int64_t> resume_us = std::nullopt)
{
    SleepDeviceTimes t;
    t.totals = std::move(totals);
    t.timed = true;
    t.phase_us[static_cast<size_t>(PmPhase::resume)] = resume_us;
    return t;
}

TEST(DeviceRanking, RanksDevicesByWorstAndByMeanPerSleepTimed)
{
    DeviceRanking r;
    // Each total is the device, its suspend time and its resume time. The phase time is separate
    // and slightly above the devices' longest, so a mix-up of the two would show.
    r.add(1, timed({{"steady", 100, 400'000}, {"spiky", 0, 10}}, 400'100));
    r.add(2, timed({{"steady", 100, 400'000}, {"spiky", 0, 1'500'000}}, 1'500'100));
    r.add(3, timed({{"steady", 100, 400'000}}, 400'000));
    r.add(4, SleepDeviceTimes{}); // the kernel timed nothing: not counted
    EXPECT_EQ(r.sleeps, 3);
    // True asks for the resume side, false for the suspend side.
    const auto worst = r.by_worst(true);
    ASSERT_EQ(worst.size(), 2u);
    EXPECT_EQ(worst[0].device, "spiky");
    EXPECT_EQ(worst[0].worst_us, 1'500'000);
    EXPECT_EQ(worst[0].worst_sleep, 2);
    const auto mean = r.by_mean(true);
    EXPECT_EQ(mean[0].device, "spiky");
    // The sum is divided by the three timed sleeps, not by the two that list spiky: (10 +
    // 1'500'000) / 3 = 500'003, the fraction cut off. Division by two would give 750'005.
    EXPECT_EQ(r.mean_us(mean[0]), 500'003) << "a sleep it took no time in counts 0";
    EXPECT_EQ(r.mean_us(mean[1]), 400'000);
    ASSERT_EQ(r.by_worst(false).size(), 1u) << "spiky never took time in suspend";
    EXPECT_EQ(r.by_worst(false)[0].device, "steady");
    const DeviceStat &resume = r.phases[static_cast<size_t>(PmPhase::resume)];
    EXPECT_EQ(resume.sleeps, 3);
    EXPECT_EQ(resume.worst_us, 1'500'100);
    EXPECT_EQ(resume.worst_sleep, 2);
}

TEST(DeviceRanking, KeepsTheTopTenAndABoundedNumberOfDevices)
{
    DeviceRanking r;
    std::vector<DeviceTotal> many;
    // Ten devices more than the ranking holds, each slower than the one before, so those that come
    // too late are also the slowest.
    for (size_t i = 0; i < DeviceRanking::kMaxDevices + 10; i++)
        many.push_back({"dev" + std::to_string(i), 0, static_cast<int64_t>(i + 1)});
    r.add(1, timed(many));
    EXPECT_EQ(r.resume.size(), DeviceRanking::kMaxDevices);
    const auto worst = r.by_worst(true);
    ASSERT_EQ(worst.size(), DeviceRanking::kTop);
    // A full table takes no new device, however slow: the worst kept is the last one that fitted,
    // with kMaxDevices us, and not the kMaxDevices + 10 us of the last one offered.
    EXPECT_EQ(worst[0].worst_us, static_cast<int64_t>(DeviceRanking::kMaxDevices));
}

} // namespace

namespace
{

// What a sleep keeps of its console stays the same few bytes however many
// devices the kernel timed in it: the fold's devices' totals stop at the
// ranking's bound, its excerpt at its own, and the slowest device is exact.
TEST(KernelFold, KeepsABoundedRecordOfASleepOfAnySize)
{
    for (const int devices : {600, 6000}) {
        SCOPED_TRACE(std::to_string(devices) + " devices");
        KernelFold fold;
        ConsoleExcerpt excerpt;
        const auto call = [&](const std::string &dev, int64_t usecs) {
            const std::string line = "[   12.000000] qelt-periph " + dev +
                                     ": PM: qelt_periph_resume+0x0/0x40 returned 0 after " + std::to_string(usecs) +
                                     " usecs";
            excerpt.add(line);
            fold.add(*parse_kernel_event(line));
        };
        for (int i = 0; i < devices; i++)
            call("periph." + std::to_string(i), 10 + i % 90);
        call("qelt-slp", 2'500'000);
        const SleepDeviceTimes t = fold.device_times();
        ASSERT_FALSE(t.slowest_resume.empty());
        EXPECT_EQ(t.slowest_resume[0].device, "qelt-slp");
        EXPECT_EQ(t.slowest_resume.size(), SleepDeviceTimes::kSlowest);
        EXPECT_EQ(fold.events(), static_cast<size_t>(devices) + 1);
        EXPECT_EQ(fold.devices_held(), std::min<size_t>(devices + 1, DeviceRanking::kMaxDevices));
        EXPECT_LE(excerpt.bytes(), ConsoleExcerpt::kHead + 2 * ConsoleExcerpt::kTail);
        const std::string text = excerpt.text();
        EXPECT_EQ(text.rfind("[   12.000000] qelt-periph periph.0: ", 0), 0u) << "its first lines";
        EXPECT_NE(text.find("...\n"), std::string::npos) << "where lines were left out";
        EXPECT_NE(text.find("qelt-slp: PM: qelt_periph_resume"), std::string::npos) << "its last lines";
    }
}

// The waterfall of a real sleep: every stamped callback, in the order they
// began, each starting at its "calling" line's stamp and placed in the phase
// its phase line gave it; the slow resume's 1.5 s where it was.
TEST(DeviceSpans, ARealSleepGivesEachCallbackItsStartAndLength)
{
    const auto records = slow_resume_records();
    const SleepDeviceTimes t = fold_of(records).device_times();
    ASSERT_FALSE(t.spans.empty());
    EXPECT_EQ(t.spans.size(), t.stamped_calls);
    EXPECT_TRUE(std::is_sorted(t.spans.begin(), t.spans.end(),
                               [](const CallSpan &a, const CallSpan &b) { return a.start_us < b.start_us; }));
    const auto slow = std::find_if(t.spans.begin(), t.spans.end(), [](const CallSpan &s) {
        return s.call.device == "qelt_slp" && s.call.usec > 1'000'000;
    });
    ASSERT_NE(slow, t.spans.end());
    EXPECT_EQ(slow->call.phase, PmPhase::resume);
    EXPECT_EQ(slow->call.usec, 1'520'676);
    // Its "calling" line's stamp, not its return's less its length.
    const auto calling = std::find_if(records.begin(), records.end(), [](const KernelRecord &r) {
        return r.text.find("qelt_slp: PM: calling platform_pm_resume") != std::string::npos;
    });
    ASSERT_NE(calling, records.end());
    EXPECT_EQ(slow->start_us, calling->usec);
}

// The start of each callback, in a table of the ways its lines come: with
// its "calling" line, without one (the return's stamp less its length),
// two devices' async callbacks interleaved, a return without a stamp (no
// span), and a phase line that moves the callbacks before it to its phase.
TEST(DeviceSpans, StartsComeFromTheCallingLineOrTheReturn)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::vector<std::string> expected; // "device phase start usec"
    };
    const std::vector<Case> cases = {
        {"calling then returned",
         {"[   10.000100] d a: PM: calling a_suspend+0x0/0x4 @ 9, parent: p",
          "[   10.000900] d a: PM: a_suspend+0x0/0x4 returned 0 after 700 usecs"},
         {"a suspend 10000100 700"}},
        {"no calling line",
         {"[   10.000900] d a: PM: a_suspend+0x0/0x4 returned 0 after 700 usecs"},
         {"a suspend 10000200 700"}},
        {"async, interleaved",
         {"[   10.000100] d a: PM: calling a_resume+0x0/0x4 @ 9, parent: p",
          "[   10.000200] d b: PM: calling b_resume+0x0/0x4 @ 10, parent: p",
          "[   10.000500] d b: PM: b_resume+0x0/0x4 returned 0 after 280 usecs",
          "[   10.000900] d a: PM: a_resume+0x0/0x4 returned 0 after 790 usecs"},
         {"a resume 10000100 790", "b resume 10000200 280"}},
        {"a return without a stamp", {"d a: PM: a_suspend+0x0/0x4 returned 0 after 700 usecs"}, {}},
        {"placed by the phase line",
         {"[   10.000100] d a: PM: calling pm_generic_op+0x0/0x4 @ 9, parent: p",
          "[   10.000900] d a: PM: pm_generic_op+0x0/0x4 returned 0 after 700 usecs",
          "[   10.001000] PM: late suspend of devices complete after 0.900 msecs"},
         {"a suspend_late 10000100 700"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KernelFold fold;
        for (const auto &line : c.lines)
            fold.add(*parse_kernel_event(line));
        std::vector<std::string> got;
        for (const CallSpan &s : fold.device_times().spans)
            got.push_back(s.call.device + " " + pm_phase_name(s.call.phase) + " " + std::to_string(s.start_us) + " " +
                          std::to_string(s.call.usec));
        EXPECT_EQ(got, c.expected);
    }
}

// A sleep of more callbacks than the waterfall keeps: the slowest
// kMaxSpans, in the order they began, and the count of all of them.
TEST(DeviceSpans, KeepsTheSlowestOfALongSleep)
{
    KernelFold fold;
    const int devices = 1000;
    for (int i = 0; i < devices; i++) {
        char line[160];
        std::snprintf(line, sizeof line, "[   %2d.%06d] d p%d: PM: p_resume+0x0/0x4 returned 0 after %d usecs",
                      10 + i / 1000, (i % 1000) * 1000, i, i == 500 ? 2'000'000 : 1 + (i * 7919) % 997);
        fold.add(*parse_kernel_event(line));
    }
    const SleepDeviceTimes t = fold.device_times();
    EXPECT_EQ(t.stamped_calls, static_cast<size_t>(devices));
    ASSERT_EQ(t.spans.size(), SleepDeviceTimes::kMaxSpans);
    int64_t fastest_kept = INT64_MAX;
    for (const CallSpan &s : t.spans)
        fastest_kept = std::min(fastest_kept, s.call.usec);
    // None left out is slower than the fastest kept.
    int slower = 0, as_slow = 0;
    for (int i = 0; i < devices; i++) {
        const int64_t usec = i == 500 ? 2'000'000 : 1 + (i * 7919) % 997;
        slower += usec > fastest_kept;
        as_slow += usec >= fastest_kept;
    }
    EXPECT_LT(slower, static_cast<int>(SleepDeviceTimes::kMaxSpans));
    EXPECT_GE(as_slow, static_cast<int>(SleepDeviceTimes::kMaxSpans));
    EXPECT_TRUE(std::any_of(t.spans.begin(), t.spans.end(), [](const CallSpan &s) { return s.call.device == "p500"; }));
    EXPECT_TRUE(std::is_sorted(t.spans.begin(), t.spans.end(),
                               [](const CallSpan &a, const CallSpan &b) { return a.start_us < b.start_us; }));
}

} // namespace
