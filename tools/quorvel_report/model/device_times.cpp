#include "model/device_times.h"

#include "console/kernel_line.h"
#include "console/pm_messages.h"
#include "console/text_scan.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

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

// A callback's return as the int it is, nothing for a number no int holds.
std::optional<int> return_value(const PmEvent &e)
{
    if (!e.error || *e.error < INT32_MIN || *e.error > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*e.error);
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
    for (const auto &r : log) {
        const PmEvent e = recognise_pm_message(r.text);
        const PmPhase last = calls.empty() ? PmPhase::suspend : calls.back().phase;
        const std::optional<int> returned = return_value(e);
        switch (e.kind) {
        case PmKind::device_returned: {
            if (!returned)
                break;
            DeviceCall c{std::string(e.device), std::string(e.callback), PmPhase::suspend, *e.usecs, *returned};
            c.phase = phase_from_name(c.callback, last);
            if (c.error != 0 && !failed_call && !t.failed)
                failed_call = calls.size();
            calls.push_back(std::move(c));
            break;
        }
        case PmKind::callback_failed:
            // Before 4.18 the timed call names no callback: its report does.
            if (failed_call && calls[*failed_call].callback.empty())
                calls[*failed_call].callback = std::string(e.callback);
            if (returned && !failed_call && !t.failed) {
                t.failed = DeviceCall{std::string(e.device), std::string(e.callback), PmPhase::suspend, 0, *returned};
                t.failed->phase = phase_from_name(t.failed->callback, last);
                failed_unphased = true;
            }
            break;
        case PmKind::device_refused:
        case PmKind::device_resume_failed:
            // The device line after the report: before 5.19 the report names
            // no device, and the line's words tell the phase unless async.
            if (t.failed && failed_unphased) {
                if (t.failed->device.empty())
                    t.failed->device = std::string(e.device);
                if (!e.async)
                    t.failed->phase = *e.phase;
            }
            break;
        case PmKind::phase_total:
        case PmKind::phase_failed:
            if (e.kind == PmKind::phase_total)
                t.phase_us[static_cast<size_t>(*e.phase)] = e.usecs;
            for (; unphased < calls.size(); unphased++)
                calls[unphased].phase = *e.phase;
            if (failed_unphased)
                t.failed->phase = *e.phase;
            failed_unphased = false;
            break;
        case PmKind::freeze_done: {
            auto &freeze = t.phase_us[static_cast<size_t>(PmPhase::freeze)];
            freeze = freeze.value_or(0) + *e.usecs;
            break;
        }
        default:
            break;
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
        phases[i].device = pm_phase_name(static_cast<PmPhase>(i));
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
