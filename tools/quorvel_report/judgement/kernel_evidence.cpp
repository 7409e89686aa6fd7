#include "judgement/kernel_evidence.h"

#include "input/text_scan.h"
#include "judgement/pm_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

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

// What the kernel log says about one suspend. The moments come only from
// records with a time; entered and exited also from those without.
struct LogFacts {
    std::optional<int64_t> entry_us, exit_us;
    bool deep = false; // the last entry was to "deep" sleep
    std::optional<std::string> refused_dev;
    std::optional<long long> refused_errno;
    bool aborted = false; // a step of the suspend gave up without a device's refusal
    std::optional<std::string> resume_dev;
    std::optional<long long> resume_errno;
    std::string resume_step;
    bool entered = false, exited = false; // a suspend attempt began, and ended
    std::string sleep_label;              // "deep", "s2idle", "shallow"; "" before 4.14
    // A device, a CPU or the freezer's tasks refused: refused_dev names the
    // device or CPU where a line does, refusing_tasks counts the tasks.
    bool refused = false;
    std::string refused_step; // "prepare", "suspend_late", ...; "" where the line does not tell (async)
    std::optional<std::string> refused_callback;
    std::optional<int64_t> refusing_tasks;
    std::string wakeup_source;       // the wakeup source the kernel named active, when it did
    bool wakeup_source_last = false; // named "last active", not active
};

// A failed callback's report line, until the device's own line follows it.
struct CallbackReport {
    std::string device, callback;
    int64_t error = 0;
};

void begin_attempt(LogFacts &f, const KernelRecord &r)
{
    f.entered = true;
    f.exited = false;
    f.entry_us.reset();
    f.exit_us.reset();
    if (r.stamped)
        f.entry_us = r.usec;
}

void end_attempt(LogFacts &f, const KernelRecord &r)
{
    f.exited = true;
    if (f.entry_us && r.stamped)
        f.exit_us = r.usec;
}

// A report line that no device line followed: the callback's name tells
// its side, and a 5.19+ report names the device.
void settle_report(LogFacts &f, const CallbackReport &c)
{
    const std::optional<std::string> device = c.device.empty() ? std::nullopt : std::optional<std::string>(c.device);
    if (contains(c.callback, "resume")) {
        f.resume_dev = device;
        f.resume_errno = c.error;
        return;
    }
    f.refused = true;
    f.refused_dev = device;
    f.refused_errno = c.error;
    f.refused_callback = c.callback;
}

LogFacts scan_log(const std::vector<KernelRecord> &log)
{
    LogFacts f;
    std::optional<CallbackReport> report;
    bool bounded = false; // the attempt began without an entry line (before 4.14)
    for (const auto &r : log) {
        const PmEvent e = recognise_pm_message(r.text);
        switch (e.kind) {
        case PmKind::suspend_entry:
            begin_attempt(f, r);
            bounded = false;
            f.sleep_label = std::string(e.label);
            f.deep = e.label == "deep";
            break;
        case PmKind::fs_sync:
        case PmKind::freeze_start:
        case PmKind::freeze_done:
            if (!f.entered || f.exited) {
                begin_attempt(f, r);
                bounded = true;
                f.sleep_label.clear();
                f.deep = false;
            }
            break;
        case PmKind::restarting_tasks:
            if (bounded && f.entered && !f.exited)
                end_attempt(f, r);
            break;
        case PmKind::suspend_exit:
            if (f.entered)
                end_attempt(f, r);
            break;
        case PmKind::callback_failed:
            if (report)
                settle_report(f, *report);
            report = CallbackReport{std::string(e.device), std::string(e.callback), e.error.value_or(0)};
            break;
        case PmKind::device_refused:
        case PmKind::device_not_prepared:
            f.refused = true;
            f.refused_dev = std::string(e.device);
            f.refused_errno = e.error;
            f.refused_step = e.kind == PmKind::device_not_prepared    ? "prepare"
                             : e.async && e.phase == PmPhase::suspend ? ""
                                                                      : pm_phase_name(*e.phase);
            if (report)
                f.refused_callback = report->callback;
            report.reset();
            break;
        case PmKind::device_resume_failed:
            f.resume_dev = std::string(e.device);
            f.resume_errno = e.error;
            f.resume_step = pm_phase_name(*e.phase);
            report.reset();
            break;
        case PmKind::freeze_failed:
            f.refused = true;
            f.refusing_tasks = e.count;
            f.refused_step = "freeze";
            break;
        case PmKind::cpu_down_failed:
            f.refused = true;
            f.refused_dev = std::string(e.device);
            f.refused_errno = e.error;
            break;
        case PmKind::cpu_up_failed:
            f.resume_dev = std::string(e.device);
            f.resume_errno = e.error;
            break;
        case PmKind::devices_failed:
        case PmKind::phase_failed:
        case PmKind::wakeup_pending:
        case PmKind::freeze_aborted:
        case PmKind::cpu_freeze_aborted:
            f.aborted = true;
            break;
        case PmKind::wakeup_source:
            f.wakeup_source = std::string(e.source);
            f.wakeup_source_last = e.word != "active";
            break;
        default:
            break;
        }
    }
    if (report)
        settle_report(f, *report);
    return f;
}

// Who refused: the device or CPU a line names, the freezer's tasks, else
// a device the kernel did not name.
std::string refuser(const LogFacts &f)
{
    if (f.refused_dev)
        return *f.refused_dev;
    if (f.refusing_tasks)
        return std::to_string(*f.refusing_tasks) + (*f.refusing_tasks == 1 ? " task" : " tasks") +
               " refusing to freeze";
    return "a device";
}

// "suspend aborted by a wakeup event", with the wakeup source the kernel
// named.
std::string abort_reason(const LogFacts &f)
{
    std::string reason = "suspend aborted by a wakeup event";
    if (!f.wakeup_source.empty())
        reason += std::string(f.wakeup_source_last ? " (last active wakeup source: " : " (active wakeup source: ") +
                  f.wakeup_source + ")";
    return reason;
}

std::optional<long long> delta(const KernelReading &a, const KernelReading &b, const std::string &name)
{
    auto x = a.stats.find(name), y = b.stats.find(name);
    if (x == a.stats.end() || y == b.stats.end())
        return std::nullopt;
    return y->second - x->second;
}

// The first of the steps whose failed_<step> counter moved.
std::string moved_step(const SleepEvidence &e, const char *const *steps, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto d = delta(e.before, e.after, std::string("failed_") + steps[i]);
        if (d && *d > 0)
            return steps[i];
    }
    return "";
}

std::string refusal_reason(const SleepEvidence &e, const LogFacts &f)
{
    std::string step = moved_step(e, kSuspendSteps, std::size(kSuspendSteps));
    if (step.empty() && e.after.last_failed_step && !e.after.last_failed_step->empty())
        step = *e.after.last_failed_step;
    const std::string in = step.empty() ? "" : " in " + step;
    std::optional<std::string> dev = f.refused_dev;
    std::optional<long long> err = f.refused_errno;
    if (!e.log_available) {
        // Without the kernel log only a device named anew tells a refusal.
        if (e.after.last_failed_dev && !e.after.last_failed_dev->empty() &&
            e.after.last_failed_dev != e.before.last_failed_dev)
            dev = e.after.last_failed_dev;
        err = e.after.last_failed_errno;
    }
    if (dev || f.refused) {
        std::string reason = "suspend refused by " + (dev ? *dev : refuser(f));
        if (err)
            reason += ": error " + std::to_string(*err);
        return reason + in;
    }
    if (f.aborted || step == "freeze")
        return abort_reason(f) + in;
    return "suspend failed" + in + (err ? ": error " + std::to_string(*err) : "");
}

// The suspend's entry and exit on CLOCK_BOOTTIME, by the clock rule. Without
// the kernel log's records of them the exit is the reading after (quorvel's
// wake-up); without the log's clock neither is known.
struct SuspendMoments {
    std::optional<int64_t> entry_ms, exit_ms;
};

SuspendMoments suspend_moments(const SleepEvidence &e, const LogFacts &f)
{
    SuspendMoments at;
    if (!f.entry_us || !f.exit_us) {
        at.exit_ms = e.after.boot_ms;
        return at;
    }
    if (!e.log_ahead_us)
        return at;
    auto on_boottime = [&](int64_t usec, const KernelReading &side) {
        return (usec - *e.log_ahead_us) / 1000 + side.boot_ms - side.mono_ms;
    };
    at.entry_ms = on_boottime(*f.entry_us, e.before);
    at.exit_ms = on_boottime(*f.exit_us, e.after);
    return at;
}

// When the alarm was due: quorvel arms it before its status line and before
// the kernel's suspend entry, so it counts from the earlier of the two.
int64_t due_ms(const SleepEvidence &e, const std::optional<int64_t> &entry_ms)
{
    const int64_t armed = e.armed_exactly || !entry_ms ? e.armed_ms : std::min(e.armed_ms, *entry_ms);
    return armed + e.alarm_ms;
}

// The alarm's RTC counts whole seconds from when the suspend programmed it:
// the wake-up it explains comes up to a second after the alarm was due.
int64_t rtc_wake_ms(int64_t due, const std::optional<int64_t> &entry_ms)
{
    if (!entry_ms)
        return due + 1000;
    return *entry_ms + static_cast<int64_t>(std::ceil(static_cast<double>(due - *entry_ms) / 1000.0)) * 1000;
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

// The devices the kernel timed, named in the verdict: the callback of a
// refusal or a failed resume, the devices whose resume made a wake-up late,
// and a note for every other slow callback, also of a sleep that passed.
void name_devices(KernelVerdict &v, SleepDeviceTimes d, const Thresholds &t)
{
    const auto slow_us = static_cast<int64_t>(std::llround(t.slow_device_s * 1e6));
    if ((v.cause == KernelCause::refused || v.cause == KernelCause::resume_failed) && d.failed)
        v.reason += " (" + (contains(v.reason, d.failed->device.c_str()) ? "" : d.failed->device + " ") + "callback " +
                    d.failed->callback + ")";
    std::vector<std::string> slow_resume = slow_devices(d.slowest_resume, slow_us);
    if (v.cause == KernelCause::late) {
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

} // namespace

std::map<int, IrqCount> parse_interrupts(const std::string &text)
{
    std::map<int, IrqCount> out;
    std::istringstream in(text);
    std::string line;
    size_t cpus = 0;
    if (std::getline(in, line)) {
        std::istringstream header(line);
        std::string word;
        while (header >> word)
            cpus += word.rfind("CPU", 0) == 0;
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id.size() < 2 || id.back() != ':')
            continue;
        id.pop_back();
        char *end = nullptr;
        const long irq = std::strtol(id.c_str(), &end, 10);
        if (*end != '\0')
            continue; // IPIs and the error counts
        IrqCount c;
        std::string word;
        for (size_t i = 0; i < cpus && words >> word; i++)
            c.count += std::strtoll(word.c_str(), nullptr, 10);
        while (words >> word)
            c.name = word;
        out[static_cast<int>(irq)] = c;
    }
    return out;
}

bool suspend_unfinished(const std::vector<KernelRecord> &records)
{
    const LogFacts f = scan_log(records);
    return f.entered && !f.exited;
}

std::optional<int64_t> time_in_suspend_ms(const SleepEvidence &e, const Thresholds &t)
{
    const LogFacts f = scan_log(e.log);
    const int64_t stopped = std::max<int64_t>( // how long MONOTONIC stood still
        0, (e.after.boot_ms - e.after.mono_ms) - (e.before.boot_ms - e.before.mono_ms));
    if (stopped >= static_cast<int64_t>(t.min_sleep_s * 1000) || (f.entry_us && f.deep))
        return stopped;
    if (f.entry_us && f.exit_us)
        return (*f.exit_us - *f.entry_us) / 1000;
    return std::nullopt;
}

namespace
{

std::string irq_text(const SleepEvidence &e, int irq)
{
    auto it = e.after.irqs.find(irq);
    return "IRQ " + std::to_string(irq) + (it != e.after.irqs.end() ? " (" + it->second.name + ")" : "");
}

// The interrupt pm_wakeup_irq names, when it moved in the sleep.
std::optional<int> named_wakeup_irq(const SleepEvidence &e)
{
    if (e.after.pm_wakeup_irq && *e.after.pm_wakeup_irq > 0 && e.after.pm_wakeup_irq != e.before.pm_wakeup_irq)
        return static_cast<int>(*e.after.pm_wakeup_irq);
    return std::nullopt;
}

// Among the interrupts that moved (timers left out), the alarm's RTC, or any
// other for an early wake-up.
std::string moved_interrupt(const SleepEvidence &e, bool early)
{
    std::vector<int> moved;
    for (const auto &[irq, now] : e.after.irqs) {
        auto was = e.before.irqs.find(irq);
        if (was == e.before.irqs.end() || now.count <= was->second.count || contains(now.name, "timer"))
            continue;
        moved.push_back(irq);
    }
    for (int irq : moved)
        if (contains(e.after.irqs.at(irq).name, "rtc") != early)
            return irq_text(e, irq);
    if (!moved.empty())
        return irq_text(e, moved.front());
    return "";
}

} // namespace

std::string wake_interrupt(const SleepEvidence &e, bool early)
{
    if (auto irq = named_wakeup_irq(e))
        return irq_text(e, *irq);
    return moved_interrupt(e, early);
}

std::string wake_source(const SleepEvidence &e, bool early)
{
    if (auto irq = named_wakeup_irq(e))
        return irq_text(e, *irq);
    for (const auto &[id, now] : e.after.wakeup_sources) {
        auto was = e.before.wakeup_sources.find(id);
        if (was == e.before.wakeup_sources.end() || now.events <= was->second.events)
            continue;
        if ((contains(now.driver, "rtc") || contains(now.name, "rtc")) != early)
            return "wakeup source " + now.name + (now.driver.empty() ? "" : " (" + now.driver + ")");
    }
    return moved_interrupt(e, early);
}

// The verdict of the readings and the kernel log, before the devices are named.
static KernelVerdict judge_readings(const SleepEvidence &e, const Thresholds &t)
{
    KernelVerdict v;
    const LogFacts f = scan_log(e.log);
    const auto success = delta(e.before, e.after, "success");
    const auto fail = delta(e.before, e.after, "fail");
    if (fail && *fail > 0) {
        v.verdict = Verdict::fail;
        v.cause = KernelCause::refused;
        v.reason = refusal_reason(e, f);
        return v;
    }
    const bool slept_by_log = f.entry_us && f.exit_us;
    if (!success || (*success <= 0 && !slept_by_log)) {
        v.reason = success ? "the kernel shows no suspend in this phase" : "suspend_stats cannot be read";
        if (success && e.log_available && !f.entry_us) {
            v.verdict = Verdict::fail;
            v.reason = "did not suspend: no suspend attempt in this phase";
        }
        return v;
    }

    const std::string resume_step =
        !f.resume_step.empty() ? f.resume_step : moved_step(e, kResumeSteps, std::size(kResumeSteps));
    if (!resume_step.empty() || f.resume_errno) {
        v.verdict = Verdict::fail;
        v.cause = KernelCause::resume_failed;
        v.reason = "a device failed to resume";
        if (f.resume_dev)
            v.reason += ": " + *f.resume_dev;
        if (f.resume_errno)
            v.reason += std::string(f.resume_dev ? "," : ":") + " error " + std::to_string(*f.resume_errno);
        v.reason += " in " + (resume_step.empty() ? std::string("resume") : resume_step);
        return v;
    }

    const std::optional<int64_t> in_suspend = time_in_suspend_ms(e, t);
    const int64_t min_sleep = static_cast<int64_t>(t.min_sleep_s * 1000);
    if (!in_suspend) {
        v.reason = "no time in suspend to be seen: the kernel log shows no suspend entry and exit";
        return v;
    }
    const int64_t suspended = *in_suspend;
    const std::string did_not_sleep = "did not sleep: " + std::to_string(suspended) + " ms in suspend";
    // In a deep sleep the time comes from the clocks that stopped, which
    // load cannot stretch: a short one is no sleep.
    if (f.entry_us && f.deep && suspended < min_sleep) {
        v.verdict = Verdict::fail;
        v.reason = did_not_sleep;
        return v;
    }
    const SuspendMoments at = suspend_moments(e, f);
    if (!at.exit_ms) {
        // The log's stamps without its clock: only the length tells.
        if (suspended < min_sleep) {
            v.verdict = Verdict::fail;
            v.reason = did_not_sleep;
            return v;
        }
        v.notes.push_back("the kernel log's clock is unknown: the wake-up's time is not checked");
    } else {
        const int64_t due = due_ms(e, at.entry_ms);
        const int64_t early = due - *at.exit_ms;
        if (early > static_cast<int64_t>(t.early_s * 1000)) {
            // Where the log's clock ran on through the sleep (s2idle), only a
            // wake-up interrupt shows that the device went down at all: a
            // wakeup event alone (a device's, in the suspend's last steps) is
            // what makes a suspend return at once without sleeping. A deep
            // sleep's stopped clocks have shown the sleep already.
            const std::string source = wake_source(e, true);
            v.verdict = Verdict::fail;
            if (!f.deep && wake_interrupt(e, true).empty())
                v.reason = did_not_sleep + ", no wake-up interrupt, ended " + seconds_text(static_cast<double>(early)) +
                           " s before its alarm" + (source.empty() ? "" : " (" + source + " signalled)");
            else
                v.reason = "woke " + seconds_text(static_cast<double>(early)) + " s early, by " +
                           (source.empty() ? "an unknown source" : source);
            return v;
        }
        // In a deep sleep the machine woke when the time suspended was over
        // (x86's CMOS alarm fires up to a second before the alarm was due):
        // what is late is the log's entry to exit, time awake in the path.
        const int64_t woken = f.deep && at.entry_ms ? *at.entry_ms + suspended : rtc_wake_ms(due, at.entry_ms);
        const int64_t late = *at.exit_ms - woken;
        if (late > static_cast<int64_t>(t.late_s * 1000)) {
            v.verdict = Verdict::fail;
            v.cause = KernelCause::late;
            v.reason = "woke " + seconds_text(static_cast<double>(late)) + " s late";
            return v;
        }
    }
    const std::string source = wake_source(e, false);
    v.verdict = Verdict::pass;
    v.reason = seconds_text(static_cast<double>(suspended)) + " s in suspend, woken by " +
               (source.empty() ? "an unknown source" : source);
    return v;
}

// The verdict of the kernel's lines on a console, when they show a failure
// or the time in suspend.
static std::optional<KernelVerdict> console_verdict(const std::vector<KernelRecord> &records, const Thresholds &t,
                                                    std::optional<int> alarm_s)
{
    const LogFacts f = scan_log(records);
    KernelVerdict v;
    v.verdict = Verdict::fail;
    if (f.refused) {
        v.cause = KernelCause::refused;
        v.reason =
            "suspend refused by " + refuser(f) + (f.refused_errno ? ": error " + std::to_string(*f.refused_errno) : "");
        return v;
    }
    if (f.aborted) {
        v.reason = abort_reason(f);
        return v;
    }
    if (f.resume_errno) {
        v.cause = KernelCause::resume_failed;
        v.reason = "a device failed to resume: " + std::string(f.resume_dev ? *f.resume_dev + ", " : "") + "error " +
                   std::to_string(*f.resume_errno) + (f.resume_step.empty() ? "" : " in " + f.resume_step);
        return v;
    }
    if (!f.entry_us || !f.exit_us)
        return std::nullopt;
    // dmesg -T stamps whole seconds: a second either way is no evidence.
    const bool whole =
        std::any_of(records.begin(), records.end(), [](const KernelRecord &r) { return r.whole_seconds; });
    const int64_t slack_ms = whole ? 1000 : 0;
    const int64_t suspended_ms = (*f.exit_us - *f.entry_us) / 1000;
    const int64_t min_ms = static_cast<int64_t>(t.min_sleep_s * 1000);
    if (whole ? suspended_ms == 0 && min_ms > 0 : suspended_ms < min_ms) {
        v.reason = whole ? "did not sleep: under 1 s in suspend"
                         : "did not sleep: " + std::to_string(suspended_ms) + " ms in suspend";
        return v;
    }
    // The alarm was armed just before the suspend began: the kernel's own
    // stamps give the time in suspend against the sleep asked for.
    if (alarm_s) {
        const int64_t early = *alarm_s * int64_t{1000} - suspended_ms - slack_ms;
        const int64_t late = suspended_ms - *alarm_s * int64_t{1000} - slack_ms;
        if (early > static_cast<int64_t>(t.early_s * 1000)) {
            v.reason = "woke " + seconds_text(static_cast<double>(early)) + " s early, by an unknown source";
            return v;
        }
        if (late > static_cast<int64_t>(t.late_s * 1000)) {
            v.cause = KernelCause::late;
            v.reason = "woke " + seconds_text(static_cast<double>(late)) + " s late";
            return v;
        }
    }
    v.verdict = Verdict::pass;
    v.reason = seconds_text(static_cast<double>(suspended_ms)) + " s in suspend";
    return v;
}

KernelVerdict judge_sleep(const SleepEvidence &e, const Thresholds &t)
{
    KernelVerdict v = judge_readings(e, t);
    name_devices(v, device_times(e.log), t);
    return v;
}

std::optional<KernelVerdict> judge_console_records(const std::vector<KernelRecord> &records, const Thresholds &t,
                                                   std::optional<int> alarm_s)
{
    const std::optional<KernelVerdict> judged = console_verdict(records, t, alarm_s);
    KernelVerdict v = judged ? *judged : KernelVerdict{};
    name_devices(v, device_times(records), t);
    if (!judged && v.notes.empty() && !v.times.any())
        return std::nullopt;
    return v;
}

} // namespace quorvel_report
