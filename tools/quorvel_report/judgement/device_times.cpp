#include "judgement/device_times.h"

#include "input/text_scan.h"
#include "judgement/kernel_evidence.h"

#include <algorithm>
#include <regex>

namespace quorvel_report
{

namespace
{

const char *const kPhaseNames[kPmPhases] = {"freeze",       "suspend",      "suspend_late", "suspend_noirq",
                                            "resume_noirq", "resume_early", "resume"};

// "<driver> <device>: PM: <callback>+0x0/0x70 [module] returned 0 after 1520676 usecs"
// (the driver's name is empty for a device without one).
const std::regex kReturned(R"(^\S* (\S+): (?:PM: )?([^\s+]+)\S* (?:\[\S+\] )?returned (-?\d+) after (\d+) usecs)");
// "<driver> <device>: PM: dpm_run_callback(): <callback>+0x0/0x7c returns -16"
const std::regex
    kCallbackFailed(R"(^\S* (\S+): (?:PM: )?dpm_run_callback\(\): ([^\s+]+)\S* (?:\[\S+\] )?returns (-?\d+))");
// "PM: late suspend of devices complete after 7.147 msecs", "PM: noirq suspend
// of devices failed"
const std::regex kPhaseDone(
    R"(PM: (?:(noirq|late|early) )?(suspend|resume) of devices (?:(?:complete|aborted) after (\d+)\.(\d{3}) msecs|failed))");
// "Freezing user space processes completed (elapsed 0.001 seconds)", and the
// older "Freezing user space processes ... (elapsed 0.001 seconds) done."
const std::regex
    kFrozen(R"(Freezing (?:user space processes|remaining freezable tasks).*\(elapsed (\d+)\.(\d{3}) seconds\))");

// A callback's phase from its name, where the kernel logs no phase totals:
// "pci_pm_resume_noirq", "qelt_suspend_late", "platform_pm_resume". A name
// that says nothing keeps the phase of the callback before it.
PmPhase phase_from_name(const std::string &callback, PmPhase before)
{
    const bool resume = contains(callback, "resume") || (!contains(callback, "suspend") && is_resume(before));
    if (contains(callback, "noirq"))
        return resume ? PmPhase::resume_noirq : PmPhase::suspend_noirq;
    if (contains(callback, "late"))
        return PmPhase::suspend_late;
    if (contains(callback, "early"))
        return PmPhase::resume_early;
    if (contains(callback, "resume"))
        return PmPhase::resume;
    if (contains(callback, "suspend"))
        return PmPhase::suspend;
    return before;
}

PmPhase phase_of(const std::smatch &m)
{
    const std::string step = m[1].str();
    if (m[2].str() == "suspend")
        return step == "late" ? PmPhase::suspend_late : step == "noirq" ? PmPhase::suspend_noirq : PmPhase::suspend;
    return step == "early" ? PmPhase::resume_early : step == "noirq" ? PmPhase::resume_noirq : PmPhase::resume;
}

// "1524.335" as thousandths: microseconds of a time in msecs, milliseconds
// of one in seconds (which are then taken a thousand times). A number out of
// range reads as no time; the report's parser never hands one on (its line
// is damaged).
int64_t thousandths(const std::ssub_match &whole, const std::ssub_match &fraction)
{
    const std::optional<int64_t> w = parse_decimal(whole.str()), f = parse_decimal(fraction.str());
    if (!w || !f || *w > INT64_MAX / 1000 / 1000 - 1)
        return 0;
    return *w * 1000 + *f;
}

std::vector<DeviceCall> slowest(const std::vector<DeviceCall> &calls, bool resume_side)
{
    std::vector<DeviceCall> side;
    for (const auto &c : calls)
        if (is_resume(c.phase) == resume_side)
            side.push_back(c);
    std::stable_sort(side.begin(), side.end(),
                     [](const DeviceCall &a, const DeviceCall &b) { return a.usec > b.usec; });
    if (side.size() > SleepDeviceTimes::kSlowest)
        side.resize(SleepDeviceTimes::kSlowest);
    return side;
}

std::vector<DeviceTotal> totals_of(const std::vector<DeviceCall> &calls)
{
    std::map<std::string, DeviceTotal> by_device;
    for (const auto &c : calls) {
        if (c.usec == 0)
            continue;
        DeviceTotal &t = by_device[c.device];
        t.device = c.device;
        (is_resume(c.phase) ? t.resume_us : t.suspend_us) += c.usec;
    }
    std::vector<DeviceTotal> out;
    for (auto &[device, total] : by_device)
        out.push_back(std::move(total));
    return out;
}

void count(DeviceStat &s, int sleep, int64_t us)
{
    s.sleeps++;
    s.total_us += us;
    if (s.sleeps == 1 || us > s.worst_us) {
        s.worst_us = us;
        s.worst_sleep = sleep;
    }
}

void count_device(std::map<std::string, DeviceStat> &side, const std::string &device, int sleep, int64_t us)
{
    auto it = side.find(device);
    if (it == side.end()) {
        if (side.size() >= DeviceRanking::kMaxDevices)
            return;
        it = side.emplace(device, DeviceStat{}).first;
        it->second.device = device;
    }
    count(it->second, sleep, us);
    it->second.times.add(us);
}

template <typename Key> std::vector<DeviceStat> top(const std::map<std::string, DeviceStat> &side, Key key)
{
    std::vector<DeviceStat> out;
    for (const auto &[device, stat] : side)
        out.push_back(stat);
    // Ties keep the devices' names in order (the map's).
    std::stable_sort(out.begin(), out.end(), [&](const DeviceStat &a, const DeviceStat &b) { return key(a) > key(b); });
    if (out.size() > DeviceRanking::kTop)
        out.resize(DeviceRanking::kTop);
    return out;
}

} // namespace

const char *pm_phase_name(PmPhase p)
{
    return kPhaseNames[static_cast<size_t>(p)];
}

bool is_resume(PmPhase p)
{
    return p >= PmPhase::resume_noirq;
}

bool SleepDeviceTimes::any() const
{
    return timed || failed ||
           std::any_of(std::begin(phase_us), std::end(phase_us),
                       [](const std::optional<int64_t> &p) { return p.has_value(); });
}

SleepDeviceTimes device_times(const std::vector<KernelRecord> &log)
{
    SleepDeviceTimes t;
    std::vector<DeviceCall> calls;
    size_t unphased = 0;          // the calls before it have the phase of a phase line
    bool failed_unphased = false; // nor has the failed callback
    std::optional<size_t> failed_call;
    std::smatch m;
    for (const auto &r : log) {
        const std::string &text = r.text;
        const PmPhase last = calls.empty() ? PmPhase::suspend : calls.back().phase;
        // A word of each text first: the expressions cost, and most records are none of them.
        if (contains(text, " returned ") && std::regex_search(text, m, kReturned)) {
            DeviceCall c{m[1].str(), m[2].str(), PmPhase::suspend, parse_decimal(m[4].str()).value_or(0),
                         parse_decimal32(m[3].str()).value_or(0)};
            c.phase = phase_from_name(c.callback, last);
            if (c.error != 0 && !failed_call && !t.failed)
                failed_call = calls.size();
            calls.push_back(std::move(c));
        } else if (contains(text, "dpm_run_callback") && std::regex_search(text, m, kCallbackFailed)) {
            if (!failed_call && !t.failed) {
                t.failed =
                    DeviceCall{m[1].str(), m[2].str(), PmPhase::suspend, 0, parse_decimal32(m[3].str()).value_or(0)};
                t.failed->phase = phase_from_name(t.failed->callback, last);
                failed_unphased = true;
            }
        } else if (contains(text, " of devices ") && std::regex_search(text, m, kPhaseDone)) {
            const PmPhase phase = phase_of(m);
            if (m[3].matched)
                t.phase_us[static_cast<size_t>(phase)] = thousandths(m[3], m[4]);
            for (; unphased < calls.size(); unphased++)
                calls[unphased].phase = phase;
            if (failed_unphased)
                t.failed->phase = phase;
            failed_unphased = false;
        } else if (contains(text, "Freezing ") && std::regex_search(text, m, kFrozen)) {
            auto &freeze = t.phase_us[static_cast<size_t>(PmPhase::freeze)];
            freeze = freeze.value_or(0) + thousandths(m[1], m[2]) * 1000;
        }
    }
    if (failed_call)
        t.failed = calls[*failed_call];
    t.slowest_suspend = slowest(calls, false);
    t.slowest_resume = slowest(calls, true);
    t.totals = totals_of(calls);
    t.timed = !calls.empty();
    return t;
}

std::vector<std::string> slow_devices(const std::vector<DeviceCall> &slowest, int64_t min_us)
{
    std::vector<std::string> out;
    for (const auto &c : slowest)
        if (c.usec >= min_us && out.size() < 3)
            out.push_back(c.device + " " + pm_phase_name(c.phase) + " took " + std::to_string(c.usec / 1000) + " ms");
    return out;
}

std::string slow_note(bool resume_side, const std::string &call)
{
    return (resume_side ? "slow resume: " : "slow suspend: ") + call;
}

bool is_slow_note(const std::string &note)
{
    return contains(note, "slow resume: ") || contains(note, "slow suspend: ");
}

void DeviceRanking::add(int sleep, const SleepDeviceTimes &t)
{
    if (!t.any())
        return;
    sleeps++;
    for (const auto &d : t.totals) {
        if (d.suspend_us > 0)
            count_device(suspend, d.device, sleep, d.suspend_us);
        if (d.resume_us > 0)
            count_device(resume, d.device, sleep, d.resume_us);
    }
    for (size_t i = 0; i < kPmPhases; i++) {
        if (!t.phase_us[i])
            continue;
        phases[i].device = kPhaseNames[i];
        count(phases[i], sleep, *t.phase_us[i]);
    }
}

std::vector<DeviceStat> DeviceRanking::by_worst(bool resume_side) const
{
    return top(resume_side ? resume : suspend, [](const DeviceStat &s) { return s.worst_us; });
}

std::vector<DeviceStat> DeviceRanking::by_mean(bool resume_side) const
{
    // Every device's mean has the same divisor.
    return top(resume_side ? resume : suspend, [](const DeviceStat &s) { return s.total_us; });
}

} // namespace quorvel_report
