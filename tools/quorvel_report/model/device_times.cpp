/*
 * Turns the kernel's callback, phase and freezer events of one sleep into a SleepDeviceTimes, and
 * ranks devices over many sleeps. Events must enter DeviceTimesFold::add() in log order, since a
 * callback's phase depends on the lines around it. A returned callback gets a phase guessed from
 * its name and waits in unplaced_; the next phase line moves what waits there to placed_ under its
 * own phase. result() merges both groups into a copy, so the fold can go on afterwards.
 * DeviceRanking::add() takes one such result per sleep, and by_worst() and by_mean() sort what has
 * gathered.
 */
#include "model/device_times.h"

#include "console/kernel_event.h"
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
    // "resume" in the name decides the side; with neither word the side of the callback before
    // holds, so "foo_noirq" after a suspend_late one gives suspend_noirq.
    const bool resume = contains(callback, "resume") || (!contains(callback, "suspend") && is_resume(before));
    // The noirq phase exists on both sides and needs the flag; "late" and "early" each belong to
    // one side. All three must be tested before the plain words, or "qelt_suspend_late" would end
    // as suspend.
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
std::optional<int> return_value(const KernelEvent &e)
{
    if (!e.error || *e.error < INT32_MIN || *e.error > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*e.error);
}

void count(DeviceStat &s, int sleep, int64_t us)
{
    s.sleeps++;
    s.total_us += us;
    // The first sleep sets the worst even at 0 us, so worst_sleep names a counted sleep. A later
    // equal time does not replace it: the earliest sleep stays.
    if (s.sleeps == 1 || us > s.worst_us) {
        s.worst_us = us;
        s.worst_sleep = sleep;
    }
}

void count_device(std::map<std::string, DeviceStat> &side, const std::string &device, int sleep, int64_t us)
{
    auto it = side.find(device);
    if (it == side.end()) {
        // A full map turns away new devices only; those already in it keep counting.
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
    // A phase total or a failure report is enough, so a sleep can count without any timed
    // callback.
    return timed || failed ||
           std::any_of(std::begin(phase_us), std::end(phase_us),
                       [](const std::optional<int64_t> &p) { return p.has_value(); });
}

void DeviceTimesFold::keep_slowest(Slowest &top, const Ranked &r)
{
    // True for the first entry that r must stand before: a faster one, or an equally fast one that
    // came later. With 90, 70, 50 kept, a later 70 goes in before the 50.
    const auto slower = [&r](const Ranked &t) {
        return r.call.usec > t.call.usec || (r.call.usec == t.call.usec && r.seq < t.seq);
    };
    const auto at = std::find_if(top.begin(), top.end(), slower);
    // Nothing in a full list ranks behind r, so r is dropped. Otherwise the insert may make the
    // list one too long, and the last entry goes.
    if (at == top.end() && top.size() >= SleepDeviceTimes::kSlowest)
        return;
    top.insert(at, r);
    if (top.size() > SleepDeviceTimes::kSlowest)
        top.pop_back();
}

// A callback among calls: its side's slowest, the slowest of all, and its
// device's total (a device beyond the bound is left to the ranking's bound).
void DeviceTimesFold::keep(Calls &calls, const Ranked &r)
{
    const bool resume = is_resume(r.call.phase);
    keep_slowest(calls.side[resume], r);
    keep_slowest(calls.all, r);
    // A callback of 0 us may stand among the slowest, which also makes Calls::empty() false, but
    // it opens no device total.
    if (r.call.usec == 0)
        return;
    auto it = calls.totals.find(r.call.device);
    if (it == calls.totals.end()) {
        if (calls.totals.size() >= DeviceRanking::kMaxDevices)
            return;
        it = calls.totals.emplace(r.call.device, DeviceTotal{r.call.device}).first;
    }
    (resume ? it->second.resume_us : it->second.suspend_us) += r.call.usec;
}

// Needs e.usecs set. A callback whose return value is missing or out of range is left out
// altogether: it takes no sequence number and does not change last_phase_.
void DeviceTimesFold::returned(const KernelEvent &e)
{
    const std::optional<int> returned = return_value(e);
    if (!returned)
        return;
    Ranked r{DeviceCall{e.device, e.callback, PmPhase::suspend, *e.usecs, *returned}, seq_++};
    // The suspend given above only fills the field; the name decides here, and the result becomes
    // the fallback for the next callback.
    r.call.phase = phase_from_name(r.call.callback, last_phase_.value_or(PmPhase::suspend));
    last_phase_ = r.call.phase;
    // Only the first failure is kept. Its sequence number lets callback_failed() find the copies
    // of this call in the lists of the slowest.
    if (r.call.error != 0 && !failed_) {
        failed_ = r.call;
        failed_seq_ = r.seq;
        failed_timed_ = failed_unplaced_ = true;
    }
    keep(unplaced_, r);
    keep_span(r, e);
}

// A "calling" line: its stamp is the start of the device's callback, until
// the callback returns.
void DeviceTimesFold::calling(const KernelEvent &e)
{
    if (!e.stamped || e.device.empty())
        return;
    // When the map is full, a device already in it may still renew its stamp.
    if (open_calls_.size() >= kMaxOpenCalls && open_calls_.count(e.device) == 0)
        return;
    open_calls_[e.device] = e.usec;
}

// A stamped callback on the waterfall, when it is among the slowest
// kMaxSpans so far (of two as slow, the earlier stays).
void DeviceTimesFold::keep_span(const Ranked &r, const KernelEvent &e)
{
    if (!e.stamped)
        return;
    // Counted before the bound is applied, so stamped_calls can exceed the number of spans.
    stamped_calls_++;
    // A return stamped 5000000 after 1528 us gives a start of 4998472. The stamp of a "calling"
    // line replaces this where one is open, and is used up by it.
    CallSpan span{r.call, e.usec - r.call.usec};
    if (const auto open = open_calls_.find(r.call.device); open != open_calls_.end()) {
        span.start_us = open->second;
        open_calls_.erase(open);
    }
    if (spans_.size() < SleepDeviceTimes::kMaxSpans) {
        spans_.emplace_back(r.seq, span);
        return;
    }
    // Finds the entry to give up: the fastest, and of equals the latest. Replacing it in place
    // means spans_ is no longer in sequence order, so later code must go by the stored numbers.
    const auto fastest = std::min_element(spans_.begin(), spans_.end(), [](const auto &a, const auto &b) {
        return a.second.call.usec < b.second.call.usec ||
               (a.second.call.usec == b.second.call.usec && a.first > b.first);
    });
    if (r.call.usec > fastest->second.call.usec)
        *fastest = {r.seq, span};
}

void DeviceTimesFold::callback_failed(const KernelEvent &e)
{
    // Before 4.18 the timed call names no callback: its report does.
    if (failed_timed_ && failed_->callback.empty()) {
        // The lists hold copies of the call, so the name is written into each one that carries
        // failed_seq_, placed or not.
        failed_->callback = e.callback;
        for (Calls *calls : {&placed_, &unplaced_})
            for (Slowest *top : {&calls->side[0], &calls->side[1], &calls->all})
                for (Ranked &r : *top)
                    if (r.seq == failed_seq_)
                        r.call.callback = e.callback;
    }
    const std::optional<int> returned = return_value(e);
    if (returned && !failed_) {
        // A report gives no duration, hence 0. The phase is a guess until a device line or a phase
        // line corrects it, which report_unphased_ allows.
        failed_ = DeviceCall{e.device, e.callback, PmPhase::suspend, 0, *returned};
        failed_->phase = phase_from_name(failed_->callback, last_phase_.value_or(PmPhase::suspend));
        report_unphased_ = true;
    }
}

// A phase's total or failure: the callbacks not yet placed ran in it.
void DeviceTimesFold::phase_line(const KernelEvent &e)
{
    const PmPhase p = *e.phase;
    // A failed phase has no total to store but still places its callbacks. A second total of the
    // same phase replaces the first.
    if (e.kind == PmKind::phase_total)
        phase_us_[static_cast<size_t>(p)] = e.usecs;
    if (!unplaced_.empty()) {
        // Names may have put these callbacks on either side, so the list of both sides is taken,
        // not side[]. It holds the kSlowest slowest of them, as many as the target list can take.
        for (Ranked r : unplaced_.all) {
            r.call.phase = p;
            keep_slowest(placed_.side[is_resume(p)], r);
        }
        for (const auto &[device, t] : unplaced_.totals) {
            auto it = placed_.totals.find(device);
            if (it == placed_.totals.end()) {
                // Goes on instead of stopping, because later devices may already have an entry in
                // placed_ and need no room. Both guessed sides are summed: 300 us and 200 us
                // before a resume line add 500 us to resume_us.
                if (placed_.totals.size() >= DeviceRanking::kMaxDevices)
                    continue;
                it = placed_.totals.emplace(device, DeviceTotal{device}).first;
            }
            (is_resume(p) ? it->second.resume_us : it->second.suspend_us) += t.suspend_us + t.resume_us;
        }
        unplaced_ = Calls{};
        last_phase_ = p;
    }
    // Sequence numbers tell which spans this line covers: with placed_upto_ at 40 and seq_ at 55,
    // those from 40 to 54. The next phase line then starts at 55.
    for (auto &[seq, span] : spans_)
        if (seq >= placed_upto_)
            span.call.phase = p;
    placed_upto_ = seq_;
    // Either flag implies that failed_ is set. Both are cleared below, so that a later phase line
    // cannot move the failure again.
    if (failed_unplaced_ || report_unphased_)
        failed_->phase = p;
    failed_unplaced_ = report_unphased_ = false;
}

void DeviceTimesFold::add(const KernelEvent &e)
{
    switch (e.kind) {
    case PmKind::device_calling:
        calling(e);
        break;
    case PmKind::device_returned:
        returned(e);
        break;
    case PmKind::callback_failed:
        callback_failed(e);
        break;
    case PmKind::device_refused:
    case PmKind::device_resume_failed:
        // The device line after the report: before 5.19 the report names
        // no device, and the line's words tell the phase unless async.
        if (report_unphased_) {
            if (failed_->device.empty())
                failed_->device = e.device;
            // An async device's line leaves the guessed phase in place. The flag stays set in
            // either case, so a following phase line still has the last word.
            if (!e.async)
                failed_->phase = *e.phase;
        }
        break;
    case PmKind::phase_total:
    case PmKind::phase_failed:
        phase_line(e);
        break;
    case PmKind::freeze_done: {
        auto &freeze = phase_us_[static_cast<size_t>(PmPhase::freeze)];
        // Freezer times add up, unlike the phase totals: lines of 1000 us and 1200 us give 2200
        // us.
        freeze = freeze.value_or(0) + *e.usecs;
        break;
    }
    default:
        break;
    }
}

SleepDeviceTimes DeviceTimesFold::result() const
{
    SleepDeviceTimes t;
    std::copy(std::begin(phase_us_), std::end(phase_us_), std::begin(t.phase_us));
    t.failed = failed_;
    t.timed = seq_ > 0;
    for (int side = 0; side < 2; side++) {
        // Callbacks that no phase line has placed join by the side their names gave. Sequence
        // numbers keep the order of equals right across the two groups.
        Slowest top = placed_.side[side];
        for (const Ranked &r : unplaced_.side[side])
            keep_slowest(top, r);
        auto &out = side ? t.slowest_resume : t.slowest_suspend;
        for (const Ranked &r : top)
            out.push_back(r.call);
    }
    std::map<std::string, DeviceTotal> totals = placed_.totals;
    for (const auto &[device, u] : unplaced_.totals) {
        // emplace() returns the present entry or a new one, so a device in both groups is summed.
        // No bound applies here: the merged map can reach twice kMaxDevices.
        DeviceTotal &d = totals.emplace(device, DeviceTotal{device}).first->second;
        d.suspend_us += u.suspend_us;
        d.resume_us += u.resume_us;
    }
    for (auto &[device, total] : totals)
        t.totals.push_back(std::move(total));
    auto spans = spans_;
    // Sorted only in this copy, by start, while spans_ keeps its own order for replacements.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto &a, const auto &b) { return a.second.start_us < b.second.start_us; });
    for (const auto &[seq, span] : spans)
        t.spans.push_back(span);
    t.stamped_calls = stamped_calls_;
    return t;
}

std::vector<std::string> slow_devices(const std::vector<DeviceCall> &slowest, int64_t min_us)
{
    std::vector<std::string> out;
    // The list must come slowest first, as nothing is sorted here. Milliseconds are cut, not
    // rounded: 1528900 us reads "1528 ms".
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
    // A sleep without any times must not raise sleeps, the divisor of mean_us().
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

// Sorting by totals also keeps apart means that whole division makes equal: 1009 us and 1001 us
// over 10 sleeps both give 100.
std::vector<DeviceStat> DeviceRanking::by_mean(bool resume_side) const
{
    // Every device's mean has the same divisor.
    return top(resume_side ? resume : suspend, [](const DeviceStat &s) { return s.total_us; });
}

} // namespace quorvel_report
