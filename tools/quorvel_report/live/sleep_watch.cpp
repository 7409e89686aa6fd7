#include "live/sleep_watch.h"

#include "judgement/kernel_evidence.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace quorvel_report
{

namespace
{

// How long the end of a sleep waits for the kernel's "PM: suspend exit".
constexpr int kExitWaitMs = 2000;

// Per second, how often each interrupt moved between two readings.
std::map<int, double> irq_rates(const KernelReading &from, const KernelReading &to)
{
    std::map<int, double> rates;
    const double seconds = static_cast<double>(to.boot_ms - from.boot_ms) / 1000.0;
    if (seconds <= 0)
        return rates;
    for (const auto &[irq, now] : to.irqs) {
        auto was = from.irqs.find(irq);
        if (was != from.irqs.end())
            rates[irq] = static_cast<double>(std::max<long long>(0, now.count - was->second.count)) / seconds;
    }
    return rates;
}

// Whether a suspend went by between two readings of an awake phase: its
// counts moved, or CLOCK_MONOTONIC stood still. A power manager that
// suspends as soon as quorvel lets go can beat the report to its reading at
// the status line.
bool suspend_between(const KernelReading &a, const KernelReading &b, int64_t min_sleep_ms)
{
    for (const char *stat : {"success", "fail"})
        if (a.stat(stat) && b.stat(stat) && *b.stat(stat) != *a.stat(stat))
            return true;
    if (a.counter && b.counter && *b.counter != *a.counter)
        return true;
    return (b.boot_ms - b.mono_ms) - (a.boot_ms - a.mono_ms) >= min_sleep_ms;
}

// What moved between two readings of an awake phase: "the counter from 6 to
// 7, suspend_stats success from 11 to 12, CLOCK_BOOTTIME - CLOCK_MONOTONIC
// by 10000 ms".
std::string moved_between(const KernelReading &a, const KernelReading &b)
{
    std::vector<std::string> moved;
    auto from_to = [&moved](const std::string &what, long long x, long long y) {
        if (x != y)
            moved.push_back(what + " from " + std::to_string(x) + " to " + std::to_string(y));
    };
    if (a.counter && b.counter)
        from_to("the counter", *a.counter, *b.counter);
    for (const char *stat : {"success", "fail"})
        if (a.stat(stat) && b.stat(stat))
            from_to(std::string("suspend_stats ") + stat, *a.stat(stat), *b.stat(stat));
    const int64_t asleep = (b.boot_ms - b.mono_ms) - (a.boot_ms - a.mono_ms);
    if (asleep > 0)
        moved.push_back("CLOCK_BOOTTIME - CLOCK_MONOTONIC by " + std::to_string(asleep) + " ms");
    std::string text;
    for (size_t i = 0; i < moved.size(); i++)
        text += (i == 0 ? "" : ", ") + moved[i];
    return text;
}

} // namespace

void LogClock::add(int64_t boot_ms, int64_t ahead_us)
{
    at_.emplace_back(boot_ms, ahead_us);
    if (at_.size() > kKept)
        at_.erase(at_.begin());
}

std::optional<int64_t> LogClock::nearest(int64_t boot_ms) const
{
    std::optional<int64_t> best;
    int64_t distance = 0;
    for (const auto &[at, ahead] : at_) // of two as near, the later
        if (!best || std::llabs(at - boot_ms) <= distance) {
            best = ahead;
            distance = std::llabs(at - boot_ms);
        }
    return best;
}

SleepWatch::SleepWatch(PlatformProbe &probe, const Thresholds &t) : probe_(probe), thresholds_(t)
{
}

KernelReading SleepWatch::read(bool say)
{
    KernelReading r = probe_.read();
    auto &unavailable = runs_[run_].unavailable;
    for (auto &u : probe_.take_unavailable()) {
        if (std::find(unavailable.begin(), unavailable.end(), u) == unavailable.end())
            unavailable.push_back(u);
        unsaid_.push_back(std::move(u));
    }
    if (say) {
        for (const auto &u : unsaid_)
            std::cerr << "quorvel-report: unavailable: " << u << "\n";
        unsaid_.clear();
    }
    return r;
}

const KernelReading &SleepWatch::start()
{
    runs_[run_].start = read(false);
    last_ = runs_[run_].start;
    first_ahead_us_ = probe_.measure_log_clock();
    if (first_ahead_us_)
        log_clock_.add(last_->boot_ms, *first_ahead_us_);
    return *runs_[run_].start;
}

std::optional<int64_t> SleepWatch::first_log_ahead_us() const
{
    return first_ahead_us_;
}

void SleepWatch::sleep_entered(const Run &run, const Sleep &sleep)
{
    run_ = run.number;
    Held o;
    o.run = run.number;
    o.sleep = sleep.number;
    KernelFacts &k = o.facts;
    k.before = read();
    // The reading that began the awake phase stands in for one taken too
    // late: nothing it counts moves while quorvel holds its wake lock. If
    // the sleep shows a suspend of its own after this reading too, the
    // suspend before it came while quorvel was awake (end()).
    if (last_ && suspend_between(*last_, *k.before, static_cast<int64_t>(thresholds_.min_sleep_s * 1000))) {
        o.entry = k.before;
        o.awake_reading = last_;
        k.before = last_;
    }
    k.armed_ms = sleep.start_ms.value_or(k.before->boot_ms);
    k.alarm_ms = static_cast<int64_t>(run.params.sleep_time.value_or(0)) * 1000;
    k.alarm_known = run.params.sleep_time.has_value();
    k.log_ahead_before_us = log_clock_.nearest(k.before->boot_ms);
    k.fold.begin_sleep_phase();
    // The records stamped before the status line arrived are the awake
    // phase's; those after it are the sleep's, also when the suspend came
    // before this reading. Without the log's clock the line is placed at the
    // reading.
    if (k.log_ahead_before_us)
        probe_.take_log(0, &k.fold,
                        (k.armed_ms - (k.before->boot_ms - k.before->mono_ms)) * 1000 + *k.log_ahead_before_us);
    else
        probe_.take_log(0, nullptr);
    if (last_)
        k.awake_irq_rate = irq_rates(*last_, *k.before);
    k.clocks_stopped_before = clocks_stopped_;
    // The states as the report began: the reading at its start.
    if (!runs_.empty() && runs_.begin()->second.start)
        k.residency_at_start = runs_.begin()->second.start->residency;
    open_ = std::move(o);
}

void SleepWatch::wake_started(const Run &run, const Sleep &sleep)
{
    if (open_ && open_->run == run.number && open_->sleep == sleep.number)
        end();
}

void SleepWatch::run_ended(int64_t armed_ms, int64_t alarm_ms, std::optional<int64_t> final_wake_ms)
{
    if (!open_)
        return;
    if (open_->facts.alarm_known)
        open_->facts.quorvel_due_ms = open_->facts.armed_ms + open_->facts.alarm_ms;
    open_->facts.armed_ms = armed_ms;
    open_->facts.alarm_ms = alarm_ms;
    open_->facts.alarm_known = true;
    open_->facts.armed_exactly = true;
    open_->facts.final_wake_ms = final_wake_ms;
    end();
}

void SleepWatch::finish()
{
    runs_[run_].end = read();
}

void SleepWatch::end()
{
    KernelFacts &k = open_->facts;
    // The log's clock first, nearest the wake-up.
    if (auto ahead = probe_.measure_log_clock())
        log_clock_.add(boottime_ms(), *ahead);
    probe_.take_log(kExitWaitMs, &k.fold);
    k.log_available = probe_.log_available();
    k.after = read();
    k.log_ahead_after_us = log_clock_.nearest(k.after->boot_ms);
    // Two suspends: one between the wake-up and the status line, which
    // quorvel's wake lock should have held off, and the sleep's own.
    if (open_->entry &&
        suspend_between(*open_->entry, *k.after, static_cast<int64_t>(thresholds_.min_sleep_s * 1000))) {
        k.slept_while_awake = moved_between(*open_->awake_reading, *open_->entry);
        k.before = open_->entry;
    }
    const std::optional<int64_t> stopped = monotonic_stopped_ms(k);
    clocks_stopped_ = clocks_stopped_ || (stopped && *stopped >= static_cast<int64_t>(thresholds_.min_sleep_s * 1000));
    last_ = k.after;
    ended_ = std::move(open_);
    open_.reset();
}

void SleepWatch::facts(const Run &run, const Sleep &sleep, KernelFacts &k)
{
    if (!ended_ || ended_->run != run.number || ended_->sleep != sleep.number)
        return;
    k = std::move(ended_->facts);
    ended_.reset();
}

} // namespace quorvel_report
