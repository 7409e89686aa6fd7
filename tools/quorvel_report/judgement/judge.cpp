// The one decision of a sleep phase: the counter's verdict, the kernel's,
// their merge and the late-wake rule.
#include "judgement/judge.h"
#include "console/text_scan.h"
#include "judgement/after_wake_check.h"
#include "judgement/kernel_evidence.h"
#include "judgement/residency.h"
#include "judgement/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel_report
{

namespace
{

// suspend_stats' failure counters, in the order a suspend goes through the
// steps they count.
const char *const kSuspendSteps[] = {"freeze", "prepare", "suspend", "suspend_late", "suspend_noirq"};
const char *const kResumeSteps[] = {"resume_noirq", "resume_early", "resume"};

std::string seconds_text(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ms / 1000.0);
    return buf;
}

std::optional<long long> delta(const KernelFacts &k, const std::string &name)
{
    if (!k.before || !k.after)
        return std::nullopt;
    auto x = k.before->stats.find(name), y = k.after->stats.find(name);
    if (x == k.before->stats.end() || y == k.after->stats.end())
        return std::nullopt;
    return y->second - x->second;
}

// The first of the steps whose failed_<step> counter moved.
std::string moved_step(const KernelFacts &k, const char *const *steps, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto d = delta(k, std::string("failed_") + steps[i]);
        if (d && *d > 0)
            return steps[i];
    }
    return "";
}

KernelVerdict failed(std::string reason, FailureClass failure)
{
    KernelVerdict v;
    v.verdict = Verdict::fail;
    v.reason = std::move(reason);
    v.failure = failure;
    return v;
}

// A refusal or an abort: under --live suspend_stats' fail moved, in a saved
// log the kernel's lines show it.
std::optional<KernelVerdict> refusal(const KernelFacts &k, const LogFacts &f)
{
    const bool live = k.before && k.after;
    const auto fail = delta(k, "fail");
    if (live ? !fail || *fail <= 0 : !f.refused && !f.aborted)
        return std::nullopt;
    std::string step = moved_step(k, kSuspendSteps, std::size(kSuspendSteps));
    // last_failed_step keeps the last failure's step through later ones that
    // set none (an x86 suspend failed by a pending wakeup event): only a step
    // that changed in this sleep is this failure's.
    if (live && step.empty() && k.after->last_failed_step && !k.after->last_failed_step->empty() &&
        k.after->last_failed_step != k.before->last_failed_step)
        step = *k.after->last_failed_step;
    const std::string in = step.empty() ? "" : " in " + step;
    std::optional<std::string> dev = f.refused_dev;
    std::optional<long long> err = f.refused_errno;
    if (live && !k.log_available) {
        // Without the kernel log only a device named anew tells a refusal.
        if (k.after->last_failed_dev && !k.after->last_failed_dev->empty() &&
            k.after->last_failed_dev != k.before->last_failed_dev)
            dev = k.after->last_failed_dev;
        err = k.after->last_failed_errno;
    }
    if (dev || (f.refused && (!live || k.log_available)))
        return failed("suspend refused by " + (dev ? *dev : refuser(f)) +
                          (err ? ": error " + std::to_string(*err) : "") + in,
                      FailureClass::refused);
    if (f.aborted || step == "freeze" || !live)
        return failed(abort_reason(f) + in, FailureClass::aborted);
    return failed("suspend failed" + in + (err ? ": error " + std::to_string(*err) : ""), FailureClass::other);
}

// --live: a phase without a suspend that suspend_stats counted.
std::optional<KernelVerdict> no_suspend(const KernelFacts &k, const LogFacts &f)
{
    if (!k.before || !k.after)
        return std::nullopt;
    const auto success = delta(k, "success");
    if (success && (*success > 0 || (f.entry_us && f.exit_us)))
        return std::nullopt;
    KernelVerdict v;
    v.reason = success ? "the kernel shows no suspend in this phase" : "suspend_stats cannot be read";
    if (success && k.log_available && !f.entered) {
        v.verdict = Verdict::fail;
        v.reason = "did not suspend: no suspend attempt in this phase";
        v.failure = FailureClass::other;
    }
    return v;
}

std::optional<std::string> resume_failure(const KernelFacts &k, const LogFacts &f)
{
    const bool live = k.before && k.after;
    const std::string step =
        !f.resume_step.empty() ? f.resume_step : moved_step(k, kResumeSteps, std::size(kResumeSteps));
    if (step.empty() && !f.resume_errno)
        return std::nullopt;
    std::string reason = "a device failed to resume";
    if (f.resume_dev)
        reason += ": " + *f.resume_dev;
    if (f.resume_errno)
        reason += std::string(f.resume_dev ? "," : ":") + " error " + std::to_string(*f.resume_errno);
    // suspend_stats always tell the step; a console line of an async device does not.
    if (live || !step.empty())
        reason += " in " + (step.empty() ? std::string("resume") : step);
    return reason;
}

// The time asleep and how it was told. Where the kernel's clocks stop in
// suspend (a deep sleep, an s2idle that freezes timekeeping) the log's
// entry to exit is time awake in the suspend and resume path, and the time
// asleep comes from a clock that counts it: Δ(BOOTTIME − MONOTONIC) under
// --live, quorvel's wall-clock stamps in a saved log, which count whole
// seconds (slack_ms). Elsewhere the log's entry to exit is the time asleep.
struct Asleep {
    std::optional<int64_t> ms;
    bool clocks_stop = false;
    // A saved log: the clocks were taken to stop only because the entry to
    // exit was short, which a suspend that returned at once shows too.
    bool untold = false;
    int64_t awake_ms = 0; // a saved log's entry to exit, where the clocks stop
    int64_t slack_ms = 0; // of the clock that gave ms
};

Asleep asleep_live(const KernelFacts &k, const LogFacts &f, const Thresholds &t)
{
    Asleep a;
    a.ms = time_in_suspend_ms(k, t);
    const std::optional<int64_t> stopped = monotonic_stopped_ms(k);
    a.clocks_stop = f.deep || k.clocks_stopped_before || *stopped >= static_cast<int64_t>(t.min_sleep_s * 1000);
    return a;
}

// A saved log: the clocks stopped where the entry says "(deep)", where the
// run's earlier sleeps showed it, or where the log's clock stood still
// clearly longer than the stamps can err. The time asleep is then how long
// the log's clock stood still from the entry to the kernel's first line
// after the wake-up: the sleep's own entry to exit, a few ms, tells nothing
// of it, and quorvel's wake-up line may come long after the kernel's
// (quorvel waits out its sleep time whenever the device woke). Without that
// line it is the wall clock's phase less the entry to exit. An entry to exit
// clearly short of the phase (under half of it), with nothing that shows
// the clocks stop or run on, is taken as of stopped clocks but untold.
Asleep asleep_offline(const KernelFacts &k, const LogFacts &f, bool whole_kernel_stamps)
{
    Asleep a;
    const int64_t log_ms = (*f.exit_us - *f.entry_us) / 1000;
    const int64_t wall_slack = 1000;
    const bool shown_stopping =
        f.deep || k.clocks_stopped_before || (k.stood_still_ms && *k.stood_still_ms > wall_slack);
    const std::optional<int64_t> phase_ms = k.wall_ms       ? k.wall_ms
                                            : k.alarm_known ? std::optional<int64_t>(k.alarm_ms)
                                                            : std::nullopt;
    const bool short_of_phase = phase_ms ? log_ms * 2 < *phase_ms - wall_slack : log_ms < wall_slack;
    a.untold = !shown_stopping && !k.log_clock_ran_before && !k.stood_still_ms && short_of_phase;
    // A measured stand-still under the stamps' error, of a short entry to
    // exit, is the time asleep of a suspend that returned at once.
    a.clocks_stop = shown_stopping || a.untold ||
                    (!k.log_clock_ran_before && k.stood_still_ms && k.wall_ms && log_ms * 2 < *k.wall_ms - wall_slack);
    if (!a.clocks_stop) {
        a.ms = log_ms;
        a.slack_ms = whole_kernel_stamps ? 1000 : 0;
        return a;
    }
    a.awake_ms = log_ms;
    a.slack_ms = wall_slack;
    if (k.stood_still_ms)
        a.ms = k.stood_still_ms;
    else if (k.wall_ms)
        a.ms = std::max<int64_t>(0, *k.wall_ms - log_ms);
    return a;
}

// A saved log whose short entry to exit may be a frozen clock's awake time
// or all of a suspend that returned at once: nothing places the sleep's
// length, and the counter's growth cannot stand as a pass.
KernelVerdict untold_sleep(const KernelFacts &k, const LogFacts &f)
{
    KernelVerdict v;
    v.withholds_pass = true;
    v.reason = "the log cannot tell a frozen clock from a suspend that returned at once: its entry to exit took " +
               std::to_string((*f.exit_us - *f.entry_us) / 1000) + " ms, " +
               (k.wall_step ? "quorvel's wall clock stepped before the kernel's next stamped line"
                            : "no stamped kernel line after the sleep shows whether the log's clock stood still") +
               ", and no earlier sleep of the run showed the kernel's clocks stop or run on";
    return v;
}

// A saved log's phase with no wake-up stamp, or whose wall clock stepped in
// it, whose clocks stop in suspend: the time asleep cannot be told, though
// an S3 resume shows the sleep. A stepped sleep's counter is no pass then.
KernelVerdict untimed_sleep(const KernelFacts &k, const LogFacts &f)
{
    KernelVerdict v;
    v.withholds_pass = k.wall_step_in_sleep;
    const std::string untold = std::string("the kernel's clock stops in suspend, and ") +
                               (k.wall_step_in_sleep ? "quorvel's wall clock stepped in this sleep"
                                                     : "nothing after this sleep is stamped by quorvel's wall clock");
    if (f.resumed_from_s3) {
        v.verdict = Verdict::pass;
        v.reason = "resumed from ACPI S3 (Low-level resume complete); how long it slept cannot be told: " + untold;
    } else {
        v.reason = "no time in suspend to be seen: " + untold;
    }
    return v;
}

// The suspend's entry and exit on CLOCK_BOOTTIME, each by the log clock's
// offset measured nearest it. Without the kernel log's records of them the
// exit is the reading after (quorvel's wake-up); without the log's clock
// neither is known.
struct SuspendMoments {
    std::optional<int64_t> entry_ms, exit_ms;
};

SuspendMoments suspend_moments(const KernelFacts &k, const LogFacts &f)
{
    SuspendMoments at;
    if (!f.entry_us || !f.exit_us) {
        at.exit_ms = k.after->boot_ms;
        return at;
    }
    if (!k.log_ahead_before_us || !k.log_ahead_after_us)
        return at;
    auto on_boottime = [](int64_t usec, int64_t ahead_us, const KernelReading &side) {
        return (usec - ahead_us) / 1000 + side.boot_ms - side.mono_ms;
    };
    at.entry_ms = on_boottime(*f.entry_us, *k.log_ahead_before_us, *k.before);
    at.exit_ms = on_boottime(*f.exit_us, *k.log_ahead_after_us, *k.after);
    return at;
}

// The suspend's own path in the log, from its entry to the resume side's
// first line: spent before the device slept, so no part of a late wake-up.
int64_t suspend_side_ms(const LogFacts &f)
{
    return f.entry_us && f.woke_us ? (*f.woke_us - *f.entry_us) / 1000 : 0;
}

// An RTC counts whole seconds: the kernel programs the alarm to the RTC's
// second, which may come up to a second before the due time (x86's CMOS),
// so a wake-up by the alarm's own RTC is early only by more than that.
int64_t early_limit_ms(const KernelFacts &k, const Thresholds &t)
{
    const std::string other = wake_source(k, true);
    const bool by_rtc = contains(other.empty() ? wake_source(k, false) : other, "rtc");
    return static_cast<int64_t>(t.early_s * 1000) + (by_rtc ? 1000 : 0);
}

int64_t due_ms(const KernelFacts &k, const std::optional<int64_t> &entry_ms)
{
    const int64_t armed = k.armed_exactly || !entry_ms ? k.armed_ms : std::min(k.armed_ms, *entry_ms);
    return armed + k.alarm_ms;
}

// The alarm's RTC counts whole seconds from when the suspend programmed it:
// the wake-up it explains comes up to a second after the alarm was due.
int64_t rtc_wake_ms(int64_t due, const std::optional<int64_t> &entry_ms)
{
    if (!entry_ms)
        return due + 1000;
    return *entry_ms + static_cast<int64_t>(std::ceil(static_cast<double>(due - *entry_ms) / 1000.0)) * 1000;
}

KernelVerdict early_wake(int64_t early_ms, const std::string &source)
{
    return failed("woke " + seconds_text(static_cast<double>(early_ms)) + " s early, by " +
                      (source.empty() ? "an unknown source" : source),
                  FailureClass::woke_early);
}

KernelVerdict late_wake_verdict(int64_t late_ms)
{
    return failed("woke " + seconds_text(static_cast<double>(late_ms)) + " s late", FailureClass::woke_late);
}

// --live: the wake-up against the alarm, on CLOCK_BOOTTIME; nothing when it
// came in time.
std::optional<KernelVerdict> wake_time_live(const KernelFacts &k, const LogFacts &f, const Asleep &a,
                                            const std::string &did_not_sleep, const Thresholds &t,
                                            std::vector<std::string> &notes)
{
    const int64_t suspended = *a.ms;
    const int64_t min_sleep = static_cast<int64_t>(t.min_sleep_s * 1000);
    const SuspendMoments at = suspend_moments(k, f);
    if (a.clocks_stop) {
        // The stopped clock has shown the sleep, and how long it was: an
        // early end is the suspend's exit (its entry where the log's clock
        // places it, the time asleep and the resume path) short of the
        // alarm, as where the clocks run on; a slow entry leaves the RTC
        // less of the alarm to wait. Without the log's clock, the time
        // asleep short of the alarm.
        const int64_t alarm_ms = k.quorvel_due_ms ? std::min(k.alarm_ms, *k.quorvel_due_ms - k.armed_ms) : k.alarm_ms;
        const int64_t early =
            at.exit_ms ? std::min(due_ms(k, at.entry_ms), k.armed_ms + alarm_ms) - *at.exit_ms : alarm_ms - suspended;
        if (k.alarm_known && early > early_limit_ms(k, t))
            return early_wake(early, wake_source(k, true));
        if (!at.exit_ms)
            return std::nullopt;
        // The machine woke when the time suspended was over (x86's CMOS alarm
        // fires up to a second before the alarm was due): what is late is the
        // time awake in the resume side of the path.
        const int64_t woken = at.entry_ms ? *at.entry_ms + suspend_side_ms(f) + suspended
                                          : rtc_wake_ms(due_ms(k, at.entry_ms), at.entry_ms);
        const int64_t late = *at.exit_ms - woken;
        if (late > static_cast<int64_t>(t.late_s * 1000))
            return late_wake_verdict(late);
        return std::nullopt;
    }
    if (!at.exit_ms) {
        // The log's stamps without its clock: only the length tells.
        if (suspended < min_sleep)
            return failed(did_not_sleep, FailureClass::did_not_sleep);
        notes.push_back("the kernel log's clock is unknown: the wake-up's time is not checked");
        return std::nullopt;
    }
    const int64_t due = due_ms(k, at.entry_ms);
    const int64_t early = (k.quorvel_due_ms ? std::min(due, *k.quorvel_due_ms) : due) - *at.exit_ms;
    if (early > early_limit_ms(k, t)) {
        // Where the log's clock ran on through the sleep, only a wake-up
        // interrupt shows that the device went down at all: a wakeup event
        // alone (a device's, in the suspend's last steps) is what makes a
        // suspend return at once without sleeping.
        const std::string source = wake_source(k, true);
        if (wake_interrupt(k, true).empty())
            return failed(did_not_sleep + ", no wake-up interrupt, ended " + seconds_text(static_cast<double>(early)) +
                              " s before its alarm" + (source.empty() ? "" : " (" + source + " signalled)"),
                          FailureClass::did_not_sleep);
        return early_wake(early, source);
    }
    const int64_t late = *at.exit_ms - rtc_wake_ms(due, at.entry_ms);
    if (late > static_cast<int64_t>(t.late_s * 1000))
        return late_wake_verdict(late);
    return std::nullopt;
}

// A saved log: the time asleep (and, where the clocks stop, the time awake
// in the resume side of the path) against the alarm asked for.
std::optional<KernelVerdict> wake_time_offline(const KernelFacts &k, const LogFacts &f, const Asleep &a,
                                               bool whole_kernel_stamps, const Thresholds &t)
{
    if (!k.alarm_known)
        return std::nullopt;
    const int64_t suspended = *a.ms;
    const int64_t early = k.alarm_ms - suspended - a.slack_ms;
    if (early > static_cast<int64_t>(t.early_s * 1000))
        return early_wake(early, wake_source(k, true));
    const int64_t late = a.clocks_stop ? a.awake_ms - suspend_side_ms(f) - (whole_kernel_stamps ? 1000 : 0)
                                       : suspended - k.alarm_ms - a.slack_ms;
    if (late > static_cast<int64_t>(t.late_s * 1000))
        return late_wake_verdict(late);
    return std::nullopt;
}

// The verdict of the kernel's evidence, before the devices are named.
KernelVerdict kernel_outcome(const KernelFacts &k, const Thresholds &t)
{
    const LogFacts f = k.fold.facts();
    const bool live = k.before && k.after;
    if (auto refused = refusal(k, f))
        return *refused;
    if (auto none = no_suspend(k, f))
        return *none;
    if (auto reason = resume_failure(k, f))
        return failed(*reason, FailureClass::resume_error);
    if (!live && (!f.entry_us || !f.exit_us))
        return {};
    // dmesg -T stamps whole seconds: a second either way is no evidence.
    const bool whole = k.fold.whole_seconds();
    const Asleep a = live ? asleep_live(k, f, t) : asleep_offline(k, f, whole);
    KernelVerdict v;
    if (!a.ms) {
        if (!live && a.untold)
            return untold_sleep(k, f);
        if (!live && a.clocks_stop)
            return untimed_sleep(k, f);
        v.reason = "no time in suspend to be seen: the kernel log shows no suspend entry and exit";
        return v;
    }
    const int64_t suspended = *a.ms;
    const int64_t min_sleep = static_cast<int64_t>(t.min_sleep_s * 1000);
    const std::string did_not_sleep = "did not sleep: " + std::to_string(suspended) + " ms in suspend";
    // Where the clocks stop the time comes from them, which load cannot
    // stretch: one that is not shown to reach the shortest sleep, with its
    // clock's slack, is no sleep.
    if (a.clocks_stop && suspended < min_sleep + a.slack_ms)
        return failed(did_not_sleep, FailureClass::did_not_sleep);
    if (!live && !a.clocks_stop && (whole ? suspended == 0 && min_sleep > 0 : suspended < min_sleep))
        return failed(whole ? "did not sleep: under 1 s in suspend" : did_not_sleep, FailureClass::did_not_sleep);
    std::optional<KernelVerdict> wake =
        live ? wake_time_live(k, f, a, did_not_sleep, t, v.notes) : wake_time_offline(k, f, a, whole, t);
    if (wake)
        return *wake;
    // Stopped clocks would pass it; a clock that ran on would not.
    if (a.untold)
        return untold_sleep(k, f);
    v.verdict = Verdict::pass;
    v.reason = seconds_text(static_cast<double>(suspended)) + " s in suspend";
    if (live) {
        const std::string source = wake_source(k, false);
        v.reason += ", woken by " + (source.empty() ? "an unknown source" : source);
    }
    return v;
}

// "a, b and c"
std::string listed(const std::vector<std::string> &parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++)
        out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

// The resume phase whose kernel total was the longest: "resume of devices
// took 1524 ms".
std::string slowest_resume_phase(const SleepDeviceTimes &d)
{
    std::optional<PmPhase> worst;
    for (PmPhase p : {PmPhase::resume_noirq, PmPhase::resume_early, PmPhase::resume}) {
        const auto &us = d.phase_us[static_cast<size_t>(p)];
        if (us && (!worst || *us > *d.phase_us[static_cast<size_t>(*worst)]))
            worst = p;
    }
    if (!worst)
        return "";
    return std::string(pm_phase_name(*worst)) + " of devices took " +
           std::to_string(*d.phase_us[static_cast<size_t>(*worst)] / 1000) + " ms";
}

// A failure a device's failed callback may explain: the suspend's (a
// refusal, an abort, a suspend that failed) or a resume error; not one of
// the wake-up's time.
bool failed_in_a_callback(const KernelVerdict &v)
{
    return v.failure == FailureClass::refused || v.failure == FailureClass::aborted ||
           v.failure == FailureClass::resume_error || v.failure == FailureClass::other;
}

// The devices the kernel timed, named in the verdict: the callback of a
// refusal or a failed resume, the devices whose resume made a wake-up late,
// and a note for every other slow callback, also of a sleep that passed.
void name_devices(KernelVerdict &v, SleepDeviceTimes d, const Thresholds &t)
{
    const auto slow_us = static_cast<int64_t>(std::llround(t.slow_device_s * 1e6));
    if (failed_in_a_callback(v) && d.failed)
        v.reason += " (" + (v.reason.find(d.failed->device) != std::string::npos ? "" : d.failed->device + " ") +
                    "callback " + d.failed->callback + ")";
    std::vector<std::string> slow_resume = slow_devices(d.slowest_resume, slow_us);
    if (v.failure == FailureClass::woke_late) {
        const std::string phase = slowest_resume_phase(d);
        if (!slow_resume.empty())
            v.reason += ": " + listed(slow_resume);
        else if (!phase.empty())
            v.reason += ": " + phase;
        slow_resume.clear();
    }
    for (const auto &s : slow_devices(d.slowest_suspend, slow_us))
        v.notes.push_back(slow_note(false, s));
    for (const auto &s : slow_resume)
        v.notes.push_back(slow_note(true, s));
    v.times = std::move(d);
}

// A step of the wall clock that the kernel's stamps show across the phase
// (wall_step): noted with the phase it fell in, unless the stamps' own jump
// noted it already; a sleep it may have fallen in has no length from them.
void note_wall_step(Sleep &s, const KernelFacts &k)
{
    if (!k.wall_step || (k.wall_step_in_sleep && !s.clock_steps.empty()))
        return;
    if (k.wall_step_in_sleep) {
        s.notes.push_back("the wall clock stepped by about " + std::string(k.wall_step->seconds > 0 ? "+" : "") +
                          std::to_string(k.wall_step->seconds) + " s in " + k.wall_step->where +
                          ", against the kernel log's stamps: the kernel's clock measures this sleep");
        s.seconds.reset();
        s.millis.reset();
    }
    s.clock_steps.push_back(*k.wall_step);
}

// A verdict of the sleep's length or of its wake-up's time: with pm_test
// set neither is the sleep's.
bool of_the_time(const KernelVerdict &v)
{
    return v.verdict != Verdict::fail || v.failure == FailureClass::did_not_sleep ||
           v.failure == FailureClass::woke_early || v.failure == FailureClass::woke_late;
}

// /sys/power/pm_test set: the kernel waited in place of the sleep.
KernelVerdict pm_test_wait(int64_t wait_s)
{
    return failed("did not sleep: pm_test is set (/sys/power/pm_test): the kernel waited " + std::to_string(wait_s) +
                      " s in place of the sleep",
                  FailureClass::did_not_sleep);
}

// A kernel error in the sleep or its wake-up fails it, and names the first
// error line and where it happened before any other failure of the sleep.
KernelVerdict kernel_error_failure(const KernelError &e, const KernelVerdict &other)
{
    KernelVerdict v =
        failed("kernel error: " + kernel_error_text(e) + (other.verdict == Verdict::fail ? "; " + other.reason : ""),
               FailureClass::kernel_error);
    v.notes = other.notes;
    return v;
}

// A sleep that went down but not as deep as it must saved no power: a pass
// fails, its reason kept after the shallow sleep's; one that woke early or
// late keeps that class, and the shallow sleep is noted.
void weigh_residency(Sleep &s, const KernelFacts &k, bool log_deep, const Thresholds &t)
{
    const std::optional<std::string> shallow = shallow_reason(k, log_deep, t);
    if (!shallow)
        return;
    if (s.verdict == Verdict::pass)
        merge_kernel_verdict(failed(*shallow, FailureClass::slept_shallow), s);
    else if (s.failure == FailureClass::woke_early || s.failure == FailureClass::woke_late)
        s.notes.push_back("kernel: " + *shallow);
}

} // namespace

KernelVerdict judge_kernel(const KernelFacts &k, const Thresholds &t)
{
    const LogFacts f = k.fold.facts();
    KernelVerdict v = kernel_outcome(k, t);
    if (f.pm_test_wait_s && of_the_time(v))
        v = pm_test_wait(*f.pm_test_wait_s);
    if (f.kernel_error)
        v = kernel_error_failure(*f.kernel_error, v);
    name_devices(v, k.fold.device_times(), t);
    return v;
}

void merge_kernel_verdict(const KernelVerdict &k, Sleep &s)
{
    for (const auto &n : k.notes)
        s.notes.push_back("kernel: " + n);
    switch (k.verdict) {
    case Verdict::unknown:
        // What cannot be read is reported once, as unavailable; what the
        // kernel's evidence leaves in doubt is no pass.
        if (k.withholds_pass && s.verdict == Verdict::pass) {
            s.verdict = Verdict::unknown;
            s.reason = k.reason + " (" + s.reason + ")";
        }
        return;
    case Verdict::fail:
        if (s.reason.empty())
            s.reason = k.reason;
        else
            s.reason = s.verdict == Verdict::fail ? k.reason + "; " + s.reason : k.reason + " (" + s.reason + ")";
        s.verdict = Verdict::fail;
        s.failure = k.failure;
        return;
    case Verdict::pass:
        if (s.verdict == Verdict::fail) {
            s.notes.push_back("kernel: " + k.reason);
            return;
        }
        s.reason = s.reason.empty() ? k.reason : k.reason + "; " + s.reason;
        s.verdict = Verdict::pass;
        return;
    }
}

// A suspend between the wake-up before the sleep and its status line, while
// quorvel held its wake lock: what a power manager that restarted and lost
// the lock does, until quorvel takes a new one at its next wake-up.
void note_slept_while_awake(Sleep &s, const KernelFacts &k)
{
    if (!k.slept_while_awake)
        return;
    const std::string note = "slept while awake: " + *k.slept_while_awake + " between the wake-up before sleep " +
                             std::to_string(s.number) +
                             " and its status:(sleep), while quorvel held its wake lock (a power manager that "
                             "restarted drops quorvel's lock)";
    s.notes.push_back(note);
    s.run_notes.push_back("awake " + std::to_string(s.number) + ": " + note);
}

void judge(Sleep &s, const SleepFacts &facts, const Thresholds &t)
{
    if (facts.phase.last_of_finished && facts.kernel.final_wake_ms)
        s.end_ms = facts.kernel.final_wake_ms;
    counter_verdict(s, facts);
    note_wall_step(s, facts.kernel);
    s.live_before = facts.kernel.before;
    s.live_after = facts.kernel.after;
    const KernelVerdict k = judge_kernel(facts.kernel, t);
    merge_kernel_verdict(k, s);
    s.device_times = k.times;
    // Where the kernel could not tell, quorvel's own stamps still show a
    // wake-up far beyond the alarm.
    if (k.verdict == Verdict::unknown)
        if (auto late = late_wake(s, facts.phase.asked, t.late_s))
            merge_kernel_verdict(failed(*late, FailureClass::woke_late), s);
    if (facts.kernel.before && facts.kernel.after) {
        const bool log_deep = facts.kernel.fold.facts().deep;
        s.residency = sleep_residency(facts.kernel, log_deep, t);
        weigh_residency(s, facts.kernel, log_deep, t);
    }
    account_counter(s, facts.phase);
    s.woken_by = wake_source(facts.kernel, s.failure == FailureClass::woke_early);
    const LogFacts log = facts.kernel.fold.facts();
    s.kernel_entry_us = log.entry_us;
    s.kernel_exit_us = log.exit_us;
    s.after_wake = facts.kernel.after_wake;
    if (s.after_wake)
        judge_after_wake(s, *s.after_wake);
    mark_counter_jump(s, facts.phase);
    note_slept_while_awake(s, facts.kernel);
    if (s.damaged_line != 0 || s.damaged_before != 0)
        mark_damaged(s);
}

} // namespace quorvel_report
