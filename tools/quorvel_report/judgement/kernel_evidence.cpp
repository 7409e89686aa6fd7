#include "judgement/kernel_evidence.h"

#include "input/text_scan.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace quorvel_report
{

namespace
{

// "<driver> <device>: PM: failed to suspend[ async][ late| noirq]: error -16",
// which follows the failed callback's "dpm_run_callback(): ... returns -16";
// the same for resume.
const std::regex kDeviceFailedSuspend(R"(^\S+ (\S+): PM: failed to suspend( async)?( late| noirq)?: error (-?\d+))");
const std::regex kDeviceFailedResume(R"(^\S+ (\S+): PM: failed to resume( async)?( early| noirq)?: error (-?\d+))");
const std::regex kFailedResume(R"(PM: failed to resume( async)?( early| noirq)?: error (-?\d+))");

} // namespace

LogFacts scan_log(const std::vector<KernelRecord> &log)
{
    LogFacts f;
    std::smatch m;
    for (const auto &r : log) {
        const std::string &t = r.text;
        if (contains(t, "PM: suspend entry")) {
            f.entry_us = r.usec;
            f.exit_us.reset();
            f.deep = contains(t, "(deep)");
        } else if (contains(t, "PM: suspend exit") && f.entry_us) {
            f.exit_us = r.usec;
        } else if (contains(t, "PM: failed to ") && std::regex_search(t, m, kDeviceFailedSuspend)) {
            f.refused_dev = m[1].str();
            f.refused_errno = parse_decimal(m[4].str());
        } else if (contains(t, "Some devices failed to suspend, or early wake event detected") ||
                   contains(t, "Freezing of tasks aborted") || contains(t, "Freezing user space processes failed") ||
                   contains(t, "wakeup event detected") || contains(t, "Wakeup pending")) {
            f.aborted = true;
        } else if (contains(t, "PM: failed to ") && std::regex_search(t, m, kDeviceFailedResume)) {
            f.resume_dev = m[1].str();
            f.resume_errno = parse_decimal(m[4].str());
            f.resume_step = m[3].matched ? "resume_" + m[3].str().substr(1) : "resume";
        } else if (contains(t, "PM: failed to ") && std::regex_search(t, m, kFailedResume)) {
            f.resume_errno = parse_decimal(m[3].str());
            if (f.resume_step.empty())
                f.resume_step = m[2].matched ? "resume_" + m[2].str().substr(1) : "resume";
        }
    }
    return f;
}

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
            cpus += starts_with(word, "CPU");
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id.size() < 2 || id.back() != ':')
            continue;
        id.pop_back();
        const std::optional<int32_t> irq = parse_decimal32(id);
        if (!irq)
            continue; // IPIs and the error counts
        IrqCount c;
        std::string word;
        bool counted = true;
        for (size_t i = 0; i < cpus && counted && words >> word; i++) {
            const std::optional<int64_t> n = parse_decimal(word);
            counted = n && *n >= 0 && !__builtin_add_overflow(c.count, *n, &c.count);
        }
        if (!counted)
            continue; // a count out of range: the line is damaged
        while (words >> word)
            c.name = word;
        out[*irq] = c;
    }
    return out;
}

bool suspend_unfinished(const std::vector<KernelRecord> &records)
{
    const LogFacts f = scan_log(records);
    return f.entry_us && !f.exit_us;
}

std::optional<int64_t> monotonic_stopped_ms(const KernelFacts &k)
{
    if (!k.before || !k.after)
        return std::nullopt;
    return std::max<int64_t>(0, (k.after->boot_ms - k.after->mono_ms) - (k.before->boot_ms - k.before->mono_ms));
}

std::optional<int64_t> time_in_suspend_ms(const KernelFacts &k, const Thresholds &t)
{
    const LogFacts f = scan_log(k.log);
    const std::optional<int64_t> stopped = monotonic_stopped_ms(k);
    const bool stops = f.deep || k.clocks_stopped_before;
    if (stopped && (*stopped >= static_cast<int64_t>(t.min_sleep_s * 1000) || (f.entry_us && stops)))
        return stopped;
    if (f.entry_us && f.exit_us)
        return (*f.exit_us - *f.entry_us) / 1000;
    return std::nullopt;
}

namespace
{

std::string irq_text(const KernelFacts &k, int irq)
{
    auto it = k.after->irqs.find(irq);
    return "IRQ " + std::to_string(irq) + (it != k.after->irqs.end() ? " (" + it->second.name + ")" : "");
}

// The interrupt pm_wakeup_irq names, when it moved in the sleep.
std::optional<int> named_wakeup_irq(const KernelFacts &k)
{
    if (k.after->pm_wakeup_irq && *k.after->pm_wakeup_irq > 0 && k.after->pm_wakeup_irq != k.before->pm_wakeup_irq)
        return static_cast<int>(*k.after->pm_wakeup_irq);
    return std::nullopt;
}

// The interrupts (timers left out) that moved in the sleep at least once
// more than their rate in the awake phase before it explains.
std::vector<int> moved_interrupts(const KernelFacts &k)
{
    const double phase_s = static_cast<double>(k.after->boot_ms - k.before->boot_ms) / 1000.0;
    std::vector<int> moved;
    for (const auto &[irq, now] : k.after->irqs) {
        auto was = k.before->irqs.find(irq);
        if (was == k.before->irqs.end() || contains(now.name, "timer"))
            continue;
        auto rate = k.awake_irq_rate.find(irq);
        const double explained = rate == k.awake_irq_rate.end() ? 0.0 : rate->second * phase_s;
        if (static_cast<double>(now.count - was->second.count) - explained >= 1.0)
            moved.push_back(irq);
    }
    return moved;
}

// Among them the alarm's RTC for a wake-up on time, another for an early
// one, each only where it is the one such; else the one that moved.
std::string moved_interrupt(const KernelFacts &k, bool early)
{
    const std::vector<int> moved = moved_interrupts(k);
    std::vector<int> expected;
    for (int irq : moved)
        if (contains(k.after->irqs.at(irq).name, "rtc") != early)
            expected.push_back(irq);
    if (expected.size() == 1)
        return irq_text(k, expected.front());
    if (moved.size() == 1)
        return irq_text(k, moved.front());
    return "";
}

} // namespace

std::string wake_interrupt(const KernelFacts &k, bool early)
{
    if (!k.before || !k.after)
        return "";
    if (auto irq = named_wakeup_irq(k))
        return irq_text(k, *irq);
    return moved_interrupt(k, early);
}

std::string wake_source(const KernelFacts &k, bool early)
{
    if (!k.before || !k.after)
        return "";
    if (auto irq = named_wakeup_irq(k))
        return irq_text(k, *irq);
    for (const auto &[id, now] : k.after->wakeup_sources) {
        auto was = k.before->wakeup_sources.find(id);
        if (was == k.before->wakeup_sources.end() || now.events <= was->second.events)
            continue;
        if ((contains(now.driver, "rtc") || contains(now.name, "rtc")) != early)
            return "wakeup source " + now.name + (now.driver.empty() ? "" : " (" + now.driver + ")");
    }
    return moved_interrupt(k, early);
}

} // namespace quorvel_report
