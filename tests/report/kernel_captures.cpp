/*
 * Builds a console log by putting kernel lines after each status:(sleep) line of a QuorvelLog run.
 * kernel_capture() and board_capture() walk the run's lines, count the sleeps and have
 * sleep_lines() or board_sleep() fill one SleepLines per sleep. That class looks up each text for
 * one kernel version and stamps it relative to the status line, while the scenario helpers fix the
 * order and times. The test compares kernel_capture() with the files under captures/kernels/, so
 * changing a time or value it uses means running kernel-capture-writer again.
 */
#include "kernel_captures.h"

#include "expected_log.h"
#include "report_support.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

using quorvel_report::KernelVersion;
using quorvel_report::PmKind;
using quorvel_report::PmPhase;
using quorvel_report::PmValues;

// One kernel of each range in which some text changed.
const std::vector<KernelRange> kKernelRanges = {
    {"4.4", {4, 4, 302}},   {"4.9", {4, 9, 337}},   {"4.14", {4, 14, 336}}, {"4.19", {4, 19, 325}},
    {"5.1", {5, 1, 21}},    {"5.4", {5, 4, 288}},   {"5.10", {5, 10, 230}}, {"5.13", {5, 13, 19}},
    {"5.15", {5, 15, 170}}, {"6.1.14", {6, 1, 14}}, {"6.1", {6, 1, 119}},   {"6.6", {6, 6, 60}},
    {"6.12", {6, 12, 10}},
};

// A row's position is its sleep number, counted from 1, and must match the case in sleep_lines().
// The first and last rows have to stay clean sleeps, because the test judges both by
// FormCase::ends instead of by their verdict here. not_named must hold some text: the test
// searches the reason for it, and an empty string is found in any reason. verdict and failure also
// decide which sleeps kernel_capture() passes to the run as missed.
const std::vector<KernelSleep> kKernelSleeps = {
    {"clean", 'P', "", "", "refused"},
    {"refused in suspend_late", 'F', "refused", "suspend refused by 2-0008: error -16", "aborted"},
    {"refused async", 'F', "refused", "suspend refused by 0000:00:1f.3: error -16", "aborted"},
    {"not prepared", 'F', "refused", "suspend refused by 1-1: error -16", "aborted"},
    {"tasks refusing to freeze", 'F', "refused", "suspend refused by 1 task refusing to freeze", "aborted"},
    {"aborted: the summary line alone", 'F', "aborted", "suspend aborted by a wakeup event", "refused"},
    {"aborted: the wakeup source named", 'F', "aborted",
     "suspend aborted by a wakeup event (active wakeup source: mmc0)", "refused"},
    {"aborted in the freezer", 'F', "aborted", "suspend aborted by a wakeup event", "refused"},
    {"deep sleep whose resume failed", 'F', "resume error", "a device failed to resume: 2-0008, error -110", "refused"},
    {"clean, a device slow to resume", 'P', "", "slow resume: 2-0008 resume took 2843 ms", "refused"},
};

namespace
{

// Both captures subtract this from a line's stamp to get the kernel's clock, and journal_stamp()
// in the test repeats the number to go back, so the two must change together.
constexpr int64_t kStart = 1772445600; // QuorvelLog's

// The kernel's lines of one sleep: each text at its time after the sleep's
// "status:(sleep)", in the words of one kernel.
class SleepLines
{
  public:
    SleepLines(const KernelVersion &v, int64_t boot_us) : v_(v), boot_us_(boot_us)
    {
    }

    // The first of the kernel's texts of that kind, when the kernel has one.
    SleepLines &say(double at_s, PmKind kind, const PmValues &values = {})
    {
        // A kind without a text in this kernel adds no line. That lets one scenario serve every
        // range without asking for the version, except where a text exists but is said in other
        // cases.
        if (const quorvel_report::PmText *t = quorvel_report::pm_text_for(kind, v_))
            stamp(at_s, quorvel_report::write_pm_text(*t, values));
        return *this;
    }

    bool since(const KernelVersion &first) const
    {
        return first <= v_;
    }

    std::string text() const
    {
        return out_;
    }

  private:
    void stamp(double at_s, const std::string &text)
    {
        // Adding 0.5 rounds to the nearest microsecond. A time such as 0.201 has no exact double,
        // and plain truncation could print it one microsecond early. With boot_us at 15'000'000,
        // 0.200 gives 15'200'000 and the stamp "[   15.200000] ".
        const int64_t us = boot_us_ + static_cast<int64_t>(at_s * 1e6 + 0.5);
        char buf[32];
        std::snprintf(buf, sizeof buf, "[%5lld.%06lld] ", static_cast<long long>(us / 1000000),
                      static_cast<long long>(us % 1000000));
        out_ += buf + text + "\n";
    }

    KernelVersion v_;
    int64_t boot_us_;
    std::string out_;
};

PmValues word(const char *w)
{
    PmValues v;
    v.word = w;
    return v;
}

PmValues device(const char *driver, const char *dev, const char *callback, int64_t error)
{
    PmValues v;
    v.driver = driver;
    v.device = dev;
    v.callback = callback;
    v.error = error;
    return v;
}

PmValues with_word(PmValues v, const char *w)
{
    v.word = w;
    return v;
}

PmValues with_phase(PmValues v, std::optional<PmPhase> phase, bool async = false)
{
    v.phase = phase;
    v.async = async;
    return v;
}

// From this kernel on begin() writes a freeze_start line before each freeze_done. Earlier kernels
// get freeze_start only when the freezer does not finish. The 6.1.14 and 6.1 ranges lie on either
// side of it.
const KernelVersion kOwnFreezerLines{6, 1, 15};

// The suspend's start: the entry (4.14+), the sync, the freezer, or only
// its start where frozen is false.
void begin(SleepLines &k, const char *label, bool frozen = true)
{
    PmValues l;
    l.label = label;
    k.say(0.200, PmKind::suspend_entry, l).say(0.201, PmKind::fs_sync);
    const bool own_lines = k.since(kOwnFreezerLines);
    if (own_lines || !frozen)
        k.say(0.202, PmKind::freeze_start, word("user space processes"));
    // The caller goes on from here with its own freezer line at 0.203, so nothing after the start
    // of the freeze may be written.
    if (!frozen)
        return;
    PmValues took;
    took.usecs = 1'000;
    took.word = "user space processes";
    k.say(0.203, PmKind::freeze_done, took).say(0.204, PmKind::oom_killer_off);
    took.word = "remaining freezable tasks";
    if (own_lines)
        k.say(0.205, PmKind::freeze_start, took);
    k.say(0.206, PmKind::freeze_done, took).say(0.207, PmKind::console_suspend);
}

// The suspend's end at at_s: the thaw, the restart of tasks, the exit (4.14+).
void end(SleepLines &k, double at_s)
{
    k.say(at_s, PmKind::oom_killer_on).say(at_s + 0.001, PmKind::restarting_tasks);
    k.say(at_s + 0.002, PmKind::suspend_exit);
}

// A device's callback timed (pm_print_times) on one side.
void timed(SleepLines &k, double at_s, const char *callback, int64_t usecs)
{
    PmValues v = device("foo-pmic", "2-0008", callback, 0);
    v.usecs = usecs;
    k.say(at_s, PmKind::device_calling, v).say(at_s + static_cast<double>(usecs) / 1e6, PmKind::device_returned, v);
}

// A phase's total: "PM: resume of devices complete after 2.843 msecs".
PmValues phase_took(PmPhase phase, int64_t usecs, const char *how = "complete")
{
    PmValues v = with_phase({}, phase);
    v.usecs = usecs;
    v.word = how;
    return v;
}

// Ten seconds from entry to exit, the device's resume among them.
void clean(SleepLines &k, int64_t resume_us)
{
    begin(k, "s2idle");
    timed(k, 0.208, "foo_pmic_suspend", 512);
    k.say(0.209, PmKind::phase_total, phase_took(PmPhase::suspend, 600));
    // Counts back from the end so that the resume callback returns at 10.101 whatever it took.
    // With 2'843'211 us, s2idle is left at 7.256789, the callback is called at 7.257789 and
    // returns at 10.101, the time of the phase total, before the exit at 10.202.
    const double resumed = 10.100 - static_cast<double>(resume_us) / 1e6;
    k.say(0.300, PmKind::s2idle_enter).say(resumed, PmKind::s2idle_leave);
    timed(k, resumed + 0.001, "foo_pmic_resume", resume_us);
    k.say(10.101, PmKind::phase_total, phase_took(PmPhase::resume, resume_us + 100));
    end(k, 10.200);
}

// A device's refusal: the callback's report line, then the device's own.
void refused(SleepLines &k, const PmValues &d, PmKind device_line, PmKind summary, PmValues summary_values = {})
{
    // The three lines come after a finished freeze and before the thaw at 0.300. Only phase_failed
    // is given a phase through summary_values; devices_failed is said with empty values.
    begin(k, "s2idle");
    k.say(0.210, PmKind::callback_failed, d).say(0.211, device_line, d).say(0.212, summary, summary_values);
    end(k, 0.300);
}

void tasks_refusing(SleepLines &k, PmKind kind)
{
    begin(k, "s2idle", false);
    PmValues v;
    v.usecs = kind == PmKind::freeze_failed ? 20'005'000 : 11'000;
    // One task, as the reason expected of sleep 5 in kKernelSleeps says.
    v.count = 1;
    k.say(0.203, kind, v);
    end(k, kind == PmKind::freeze_failed ? 20.300 : 0.300);
}

void aborted_with_source(SleepLines &k)
{
    begin(k, "s2idle");
    const PmValues took = phase_took(PmPhase::suspend, 151'615, "aborted");
    k.say(0.210, PmKind::wakeup_pending).say(0.211, PmKind::wakeup_source, word("active"));
    // Before 4.14 a phase's total is said of a success only.
    if (k.since({4, 14, 0}))
        k.say(0.212, PmKind::phase_total, took);
    k.say(0.213, PmKind::phases_total, took);
    k.say(0.214, PmKind::devices_failed);
    end(k, 0.300);
}

// A deep sleep with its CPUs taken down and up, whose PMIC did not resume.
void resume_failed(SleepLines &k)
{
    begin(k, "deep");
    PmValues cpu;
    cpu.device = "CPU1";
    cpu.count = 0;
    k.say(0.210, PmKind::cpus_disabling).say(0.211, PmKind::cpu_shutdown, cpu).say(0.212, PmKind::cpu_killed, cpu);
    // The jump from 0.212 to 10.000 is the time asleep, so this sleep did happen and only its
    // resume failed. kernel_capture() therefore leaves it out of the missed ones.
    k.say(10.000, PmKind::cpus_enabling).say(10.001, PmKind::cpu_starting, cpu);
    k.say(10.002, PmKind::cpu_booted, cpu).say(10.003, PmKind::cpu_up, cpu);
    const PmValues pmic = with_phase(device("foo-pmic", "2-0008", "foo_pmic_resume", -110), PmPhase::resume_early);
    k.say(10.010, PmKind::callback_failed, pmic).say(10.011, PmKind::device_resume_failed, pmic);
    end(k, 10.200);
}

// The kernel's lines of sleep n (kKernelSleeps' order).
std::string sleep_lines(const KernelVersion &v, int n, int64_t boot_us)
{
    SleepLines k(v, boot_us);
    switch (n) {
    case 1:
        clean(k, 512);
        break;
    case 2:
        refused(k, with_phase(device("foo-pmic", "2-0008", "foo_pmic_suspend_late", -16), PmPhase::suspend_late),
                PmKind::device_refused, PmKind::phase_failed, with_phase({}, PmPhase::suspend_late));
        break;
    case 3:
        refused(k, with_phase(device("snd_hda_intel", "0000:00:1f.3", "pci_pm_suspend", -16), PmPhase::suspend, true),
                PmKind::device_refused, PmKind::devices_failed);
        break;
    case 4:
        // A failed prepare's report line is device_prepare()'s.
        refused(k, with_word(device("usb", "1-1", "usb_dev_prepare", -16), "device_prepare"),
                PmKind::device_not_prepared, PmKind::devices_failed);
        break;
    case 5:
        tasks_refusing(k, PmKind::freeze_failed);
        break;
    case 6:
        begin(k, "s2idle");
        k.say(0.210, PmKind::devices_failed);
        end(k, 0.300);
        break;
    case 7:
        aborted_with_source(k);
        break;
    case 8:
        tasks_refusing(k, PmKind::freeze_aborted);
        break;
    case 9:
        resume_failed(k);
        break;
    // Meant for sleep 10, the slow resume of 2843 ms, but any number without a case lands here
    // too. A row added to kKernelSleeps needs its own case, or it silently becomes a clean sleep.
    default:
        clean(k, 2'843'211);
        break;
    }
    return k.text();
}

// Every device's callbacks of the phases given, from at_s on, 50 us apart.
double every_device(SleepLines &k, int devices, double at_s, std::initializer_list<PmPhase> phases)
{
    // A phase missing from this map makes at() throw std::out_of_range.
    static const std::map<PmPhase, const char *> kCallback = {{PmPhase::suspend, "qelt_periph_suspend"},
                                                              {PmPhase::suspend_late, "qelt_periph_suspend_late"},
                                                              {PmPhase::suspend_noirq, "qelt_periph_suspend_noirq"},
                                                              {PmPhase::resume_noirq, "qelt_periph_resume_noirq"},
                                                              {PmPhase::resume_early, "qelt_periph_resume_early"},
                                                              {PmPhase::resume, "qelt_periph_resume"}};
    for (PmPhase p : phases) {
        for (int i = 0; i < devices; i++) {
            const std::string dev = "soc:bus@3f000000:qelt-periph-" + std::to_string(i);
            PmValues v = device("qelt-periph", dev.c_str(), kCallback.at(p), 0);
            // Spreads the durations over 10 to 99 us, the same for a device in each phase: device
            // 0 takes 10, device 1 takes 47 and device 17 the most, 99. The board test relies on
            // that maximum, expecting 3 * 99 us over the three resume phases.
            v.usecs = 10 + (i * 37) % 90;
            k.say(at_s, PmKind::device_calling, v).say(at_s + 0.00002, PmKind::device_returned, v);
            at_s += 0.00005;
        }
    }
    // The time after the last callback, from which the caller can go on: 600 devices move it by 30
    // ms a phase.
    return at_s;
}

const KernelVersion kDebian61{6, 1, 119};

std::string board_sleep(int n, int devices, int64_t boot_us)
{
    SleepLines k(kDebian61, boot_us);
    const PmValues pmic = device("foo-pmic", "2-0008", "foo_pmic_resume", -5);
    switch (n) {
    case 2:
        begin(k, "deep");
        every_device(k, devices, 0.208, {PmPhase::suspend, PmPhase::suspend_late, PmPhase::suspend_noirq});
        k.say(10.000, PmKind::cpus_enabling);
        // These phases must end before the PMIC's lines at 10.150. 600 devices end at 10.091;
        // beyond about 990 the stamps would run backwards.
        every_device(k, devices, 10.001, {PmPhase::resume_noirq, PmPhase::resume_early, PmPhase::resume});
        k.say(10.150, PmKind::callback_failed, pmic)
            .say(10.151, PmKind::device_resume_failed, with_phase(pmic, PmPhase::resume));
        end(k, 10.200);
        break;
    case 3: {
        begin(k, "s2idle");
        every_device(k, devices, 0.208, {PmPhase::suspend});
        const PmValues late =
            with_phase(device("foo-pmic", "2-0008", "foo_pmic_suspend_late", -16), PmPhase::suspend_late);
        k.say(0.300, PmKind::callback_failed, late).say(0.301, PmKind::device_refused, late);
        k.say(0.302, PmKind::phase_failed, with_phase({}, PmPhase::suspend_late));
        end(k, 0.400);
        break;
    }
    // Sleeps 1 and 4 share this clean course, and only sleep 1 gets the slow device.
    default: {
        begin(k, "s2idle");
        // The suspend's phases with their totals (pm_debug_messages), the resume's without.
        double at = 0.208;
        for (PmPhase p : {PmPhase::suspend, PmPhase::suspend_late, PmPhase::suspend_noirq}) {
            at = every_device(k, devices, at, {p});
            // 30'000 us is what 600 devices at 50 us each take; the total does not follow the
            // devices argument.
            k.say(at, PmKind::phase_total, phase_took(p, 30'000));
        }
        k.say(0.400, PmKind::s2idle_enter).say(7.000, PmKind::s2idle_leave);
        every_device(k, devices, 7.001, {PmPhase::resume_noirq, PmPhase::resume_early, PmPhase::resume});
        if (n == 1) {
            PmValues slow = device("qelt-slp", kBoardSlowDevice, "qelt_slp_resume", 0);
            slow.usecs = 2'500'000;
            // Called after the other devices' callbacks, which end at 7.091 for 600 devices, so
            // that the slowest device is the last of the resume's lines.
            k.say(7.500, PmKind::device_calling, slow).say(10.000, PmKind::device_returned, slow);
        }
        end(k, 10.200);
        break;
    }
    }
    return k.text();
}

// Reads the 19 characters after the opening bracket as UTC, so the result does not depend on the
// machine's time zone. tm starts zeroed because strptime() sets only the fields its format names.
int64_t stamp_of(const std::string &line)
{
    struct tm tm = {};
    strptime(line.substr(1, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return static_cast<int64_t>(timegm(&tm));
}

} // namespace

std::string kernel_capture(const KernelVersion &v)
{
    const int sleeps = static_cast<int>(kKernelSleeps.size());
    std::vector<int> missed;
    // Collects the sleeps whose suspend did not go through, 2 to 8 with the present table.
    for (int n = 1; n <= sleeps; n++)
        if (kKernelSleeps[n - 1].verdict == 'F' && std::string(kKernelSleeps[n - 1].failure) != "resume error")
            missed.push_back(n);
    std::string out;
    int n = 0;
    // The kernel's clock started five seconds before the run.
    for (const auto &l : split_lines(QuorvelLog(kStart).run(sleeps, 0, missed).text())) {
        out += l + "\n";
        // The kernel's lines go directly below the status line and count from its stamp: one at
        // kStart + 10 s puts the kernel's clock at 15 s.
        if (l.find("-D- status:(sleep)") != std::string::npos)
            out += sleep_lines(v, ++n, (stamp_of(l) - kStart + 5) * 1'000'000);
    }
    return out;
}

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this file and the test could not link to it.
const char *const kBoardSlowDevice = "soc:bus@3f000000:qelt-slp";

std::string board_capture(int devices)
{
    std::string out;
    int n = 0;
    // Only sleep 3, the refused one, is missed; sleep 2 did sleep and failed in its resume.
    for (const auto &l : split_lines(QuorvelLog(kStart).run(4, 0, {3}).text())) {
        out += l + "\n";
        if (l.find("-D- status:(sleep)") != std::string::npos) {
            n++;
            out += board_sleep(n, devices, (stamp_of(l) - kStart + 5) * 1'000'000);
        }
    }
    return out;
}

std::string kernel_capture_file(const KernelRange &r)
{
    // The file name must be formed as in kernel-capture-writer's main(), or the test looks for
    // files the writer never made.
    return std::string(QUORVEL_REPORT_CAPTURES) + "/kernels/linux-" + r.name + ".log";
}
