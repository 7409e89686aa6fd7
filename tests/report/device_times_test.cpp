// The kernel's phase and device times of a sleep, from its own texts (6.1,
// as the fault lab's generic arm64 kernel prints them with pm_print_times
// and pm_debug_messages at 1), and their ranking over a run.
#include "judgement/kernel_evidence.h"
#include "kernel_records.h"
#include "model/console_excerpt.h"
#include "model/device_times.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel_report;

namespace
{

// A sleep of the fault lab whose resume qelt_slp delayed by 1.5 s (the
// guest's console records, trimmed of the devices that took no time).
std::vector<KernelRecord> slow_resume_records()
{
    std::ifstream in(QUORVEL_REPORT_LOGS "/kernel_slow_resume.txt");
    std::vector<KernelRecord> out;
    std::string line;
    while (std::getline(in, line))
        if (auto r = parse_kernel_line(line))
            out.push_back(*r);
    return out;
}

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

struct TimesCase {
    const char *name;
    std::vector<const char *> texts;
    const char *slowest; // both sides' slowest, suspend first
    const char *failed;  // the failed callback, "" for none
    std::vector<std::pair<PmPhase, int64_t>> phases;
};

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
    r.add(1, timed({{"steady", 100, 400'000}, {"spiky", 0, 10}}, 400'100));
    r.add(2, timed({{"steady", 100, 400'000}, {"spiky", 0, 1'500'000}}, 1'500'100));
    r.add(3, timed({{"steady", 100, 400'000}}, 400'000));
    r.add(4, SleepDeviceTimes{}); // the kernel timed nothing: not counted
    EXPECT_EQ(r.sleeps, 3);
    const auto worst = r.by_worst(true);
    ASSERT_EQ(worst.size(), 2u);
    EXPECT_EQ(worst[0].device, "spiky");
    EXPECT_EQ(worst[0].worst_us, 1'500'000);
    EXPECT_EQ(worst[0].worst_sleep, 2);
    const auto mean = r.by_mean(true);
    EXPECT_EQ(mean[0].device, "spiky");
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
    for (size_t i = 0; i < DeviceRanking::kMaxDevices + 10; i++)
        many.push_back({"dev" + std::to_string(i), 0, static_cast<int64_t>(i + 1)});
    r.add(1, timed(many));
    EXPECT_EQ(r.resume.size(), DeviceRanking::kMaxDevices);
    const auto worst = r.by_worst(true);
    ASSERT_EQ(worst.size(), DeviceRanking::kTop);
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

} // namespace
