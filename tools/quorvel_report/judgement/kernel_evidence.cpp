/*
 * Turns what the kernel logged and what was read before and after a sleep phase into the words and
 * durations a verdict quotes: who refused, why a suspend was aborted, how long the device was
 * suspended and what woke it. Waker searches go from the most direct evidence to the weakest: a
 * named interrupt, a wakeup source whose count moved, an interrupt count that moved, then the
 * log's own words. The helpers comparing readings dereference before and after unchecked, so
 * wake_interrupt and wake_source test both first. An empty string or nullopt means no evidence,
 * not a failure.
 */
#include "judgement/kernel_evidence.h"

#include "console/text_scan.h"

#include <algorithm>

namespace quorvel_report
{

// A named device wins over a task count when the log gave both. The count is worded for its
// number: 1 gives "1 task refusing to freeze", 3 gives "3 tasks refusing to freeze".
std::string refuser(const LogFacts &f)
{
    if (f.refused_dev)
        return *f.refused_dev;
    if (f.refusing_tasks)
        return std::to_string(*f.refusing_tasks) + (*f.refusing_tasks == 1 ? " task" : " tasks") +
               " refusing to freeze";
    return "a device";
}

std::string abort_reason(const LogFacts &f)
{
    std::string reason = "suspend aborted by a wakeup event";
    if (!f.wakeup_source.empty())
        reason += " (" + f.wakeup_source_said + ": " + f.wakeup_source + ")";
    return reason;
}

// The interrupt goes first because it is more specific than a wakeup source. Its name is added
// only when the log gave one, so the result can be a bare "IRQ 57".
std::string logged_waker(const LogFacts &f)
{
    if (f.wakeup_irq)
        return "IRQ " + std::to_string(*f.wakeup_irq) +
               (f.wakeup_irq_name.empty() ? "" : " (" + f.wakeup_irq_name + ")");
    if (!f.wakeup_source.empty())
        return f.wakeup_source_said + " " + f.wakeup_source;
    return "";
}

namespace
{

// The words of a line, split at spaces and tabs, one at a time.
struct Words {
    // A view into the caller's text, shortened from the front by next(); the text must outlive it
    // and the words it hands out.
    std::string_view rest;
    bool next(std::string_view &word)
    {
        const size_t begin = rest.find_first_not_of(" \t");
        if (begin == std::string_view::npos)
            return false;
        // For the last word find_first_of returns npos, which min turns into the end of the line.
        const size_t end = std::min(rest.find_first_of(" \t", begin), rest.size());
        word = rest.substr(begin, end - begin);
        rest.remove_prefix(end);
        return true;
    }
};

} // namespace

// Sums each numbered interrupt over the CPUs. With a header of CPU0 and CPU1, the line "57: 3 4
// GICv3 89 Level rk808" gives out[57] a count of 3 + 4 = 7 and the name "rk808". If a number
// occurs twice, the later line replaces the earlier one.
std::map<int, IrqCount> parse_interrupts(const std::string &text)
{
    std::map<int, IrqCount> out;
    std::string_view rest(text);
    auto next_line = [&rest](std::string_view &line) {
        if (rest.empty())
            return false;
        const size_t end = std::min(rest.find('\n'), rest.size());
        line = rest.substr(0, end);
        // The last line may lack its newline; min keeps end + 1 from going past the text.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        return true;
    };
    std::string_view line, word;
    size_t cpus = 0;
    // The header tells how many columns are counts. Without that number, a numeric word further
    // right, such as the 89 of a hardware interrupt, would be added to the sum.
    if (next_line(line))
        for (Words header{line}; header.next(word);)
            cpus += starts_with(word, "CPU");
    while (next_line(line)) {
        Words words{line};
        std::string_view id;
        if (!words.next(id) || id.size() < 2 || id.back() != ':')
            continue;
        const std::optional<int32_t> irq = parse_decimal32(id.substr(0, id.size() - 1));
        if (!irq)
            continue; // IPIs and the error counts
        IrqCount c;
        bool counted = true;
        // A line with fewer counts than CPUs ends the loop early and keeps the sum so far. A word
        // that is no number, a negative one or a sum beyond 64 bits rejects the line.
        for (size_t i = 0; i < cpus && counted && words.next(word); i++) {
            const std::optional<int64_t> n = parse_decimal(word);
            counted = n && *n >= 0 && !__builtin_add_overflow(c.count, *n, &c.count);
        }
        if (!counted)
            continue; // a count out of range: the line is damaged
        // The last word left after the counts is taken as the name, since the columns before it
        // vary in number.
        std::string_view name;
        while (words.next(word))
            name = word;
        c.name = std::string(name);
        out[*irq] = c;
    }
    return out;
}

std::optional<int64_t> monotonic_stopped_ms(const KernelFacts &k)
{
    if (!k.before || !k.after)
        return std::nullopt;
    // With BOOTTIME and MONOTONIC both at 500000 ms before, and at 560000 and 502000 after, the
    // gap grew from 0 to 58000 ms: MONOTONIC stood still that long. A shrinking gap counts as 0.
    return std::max<int64_t>(0, (k.after->boot_ms - k.after->mono_ms) - (k.before->boot_ms - k.before->mono_ms));
}

std::optional<int64_t> time_in_suspend_ms(const KernelFacts &k, const Thresholds &t)
{
    const LogFacts f = k.fold.facts();
    const std::optional<int64_t> stopped = monotonic_stopped_ms(k);
    const bool stops = f.deep || k.clocks_stopped_before;
    // A stop of at least min_sleep_s is believed by itself. A shorter one, even 0, counts only
    // when the log shows an entry and the clocks are known to stop in suspend; otherwise MONOTONIC
    // may simply have run on, and the log's stamps are used below.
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
    // An unchanged number may be left from an earlier wake-up, so it names nothing here and the
    // callers go on to the counts. A number that appears where none was read before does count as
    // changed.
    if (k.after->pm_wakeup_irq && *k.after->pm_wakeup_irq > 0 && k.after->pm_wakeup_irq != k.before->pm_wakeup_irq)
        return static_cast<int>(*k.after->pm_wakeup_irq);
    return std::nullopt;
}

// The interrupts (timers left out) that moved in the sleep at least once
// more than their rate in the awake phase before it explains.
std::vector<int> moved_interrupts(const KernelFacts &k)
{
    // BOOTTIME also runs in suspend, so the awake rate is applied to the whole phase. At 0.5 a
    // second over 60 s, 30 interrupts are explained: a count that grew by 31 is listed, one that
    // grew by 30 is not.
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
    // A lone mover is named even if it is not of the expected kind, such as the RTC in an early
    // wake-up. With several movers and no single expected one, nothing is named.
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
        return logged_waker(k.fold.facts());
    if (auto irq = named_wakeup_irq(k))
        return irq_text(k, *irq);
    for (const auto &[id, now] : k.after->wakeup_sources) {
        // A source absent from the first reading has no count to compare with, so it is passed
        // over. The first match in the map's order is returned, even if others moved too.
        auto was = k.before->wakeup_sources.find(id);
        if (was == k.before->wakeup_sources.end() || now.events <= was->second.events)
            continue;
        if ((contains(now.driver, "rtc") || contains(now.name, "rtc")) != early)
            return "wakeup source " + now.name + (now.driver.empty() ? "" : " (" + now.driver + ")");
    }
    const std::string moved = moved_interrupt(k, early);
    return moved.empty() ? logged_waker(k.fold.facts()) : moved;
}

} // namespace quorvel_report
