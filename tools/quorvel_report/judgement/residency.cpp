/*
 * Compares the idle counters read before and after a sleep to tell how deep the CPUs and the
 * platform went. depths() pairs each CPU's states across the readings and finds the deepest
 * entered and the one expected; sleep_residency turns that into the figures to show, or why they
 * tell nothing, and shallow_reason into a reason for failing the sleep. Both set a deep sleep
 * aside, as cpuidle states do not describe it. Depth is judged by position, so each CPU's states
 * must be listed from shallow to deep.
 */
#include "judgement/residency.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

// "state2 (S1)", or the directory alone where the state has no name of its own.
std::string label(const IdleState &s)
{
    return s.name.empty() || s.name == s.dir ? s.dir : s.dir + " (" + s.name + ")";
}

const CpuIdle *cpu_in(const Residency &r, int cpu)
{
    auto it = std::find_if(r.cpus.begin(), r.cpus.end(), [cpu](const CpuIdle &c) { return c.cpu == cpu; });
    return it == r.cpus.end() ? nullptr : &*it;
}

// Accepts a null CPU so that it can be chained on cpu_in, which returns null for a CPU absent from
// a reading. The result points into the reading and lives no longer than it.
const IdleState *state_in(const CpuIdle *c, const std::string &dir)
{
    if (c == nullptr)
        return nullptr;
    auto it = std::find_if(c->states.begin(), c->states.end(), [&dir](const IdleState &s) { return s.dir == dir; });
    return it == c->states.end() ? nullptr : &*it;
}

// One CPU across a sleep: its states as read after it, the deepest whose
// s2idle count grew and the one expected (indices into states), and
// whether the expected one was disabled around the sleep.
struct Depth {
    // Points into the after reading, which must outlive the Depth; reached and expected index its
    // states.
    const CpuIdle *cpu = nullptr;
    std::optional<size_t> reached, expected;
    bool disabled = false;
};

// Whether the state was enabled when the run began (as at the sleep's entry
// where the run's start was not read).
bool enabled_at_start(const KernelFacts &k, int cpu, const IdleState &before)
{
    // Asking the run's start keeps a state expected even if something disabled it later. Judged by
    // the entry reading alone, such a state would drop out and the shallower sleep would pass.
    const IdleState *at_start =
        k.residency_at_start ? state_in(cpu_in(*k.residency_at_start, cpu), before.dir) : nullptr;
    return !(at_start ? at_start->disabled : before.disabled);
}

// The CPUs with s2idle counts in both readings.
std::vector<Depth> depths(const KernelFacts &k, const Thresholds &t)
{
    std::vector<Depth> out;
    for (const CpuIdle &a : k.after->residency.cpus) {
        const CpuIdle *b = cpu_in(k.before->residency, a.cpu);
        Depth d;
        d.cpu = &a;
        bool counted = false;
        // Going up the list, each match replaces the last, so the deepest one remains. If state0
        // grew by 5, state1 by 2 and state2 by 0, with all enabled, reached is 1 and expected is
        // 2.
        for (size_t i = 0; i < a.states.size(); i++) {
            const IdleState &x = a.states[i];
            const IdleState *y = state_in(b, x.dir);
            // States are matched by directory, and one without a count in both readings can show
            // neither an entry nor its lack.
            if (!x.s2idle_usage || y == nullptr || !y->s2idle_usage)
                continue;
            counted = true;
            if (*x.s2idle_usage - *y->s2idle_usage >= 1)
                d.reached = i;
            // With --min-state the named state is expected, enabled or not; without it, the
            // deepest that was enabled at the start.
            if (t.min_state.empty() ? enabled_at_start(k, a.cpu, *y) : x.name == t.min_state) {
                d.expected = i;
                d.disabled = x.disabled || y->disabled;
            }
        }
        if (counted)
            out.push_back(d);
    }
    return out;
}

bool deep_sleep(const KernelFacts &k, bool log_deep)
{
    // Either sign is enough: the log's entry line, or the mem_sleep setting when the log does not
    // show it.
    return log_deep || k.after->residency.mem_sleep == std::optional<std::string>("deep");
}

std::optional<long long> growth(const std::optional<long long> &before, const std::optional<long long> &after)
{
    // A counter missing from either reading gives nothing rather than 0, because 0 means it was
    // read and stood still, which shallow_reason treats as a failure.
    return before && after ? std::optional<long long>(*after - *before) : std::nullopt;
}

std::string cpu_name(const Depth &d)
{
    return "cpu" + std::to_string(d.cpu->cpu);
}

} // namespace

SleepResidency sleep_residency(const KernelFacts &k, bool log_deep, const Thresholds &t)
{
    SleepResidency r;
    if (!k.before || !k.after) {
        r.untold = "the kernel was not read around the sleep";
        return r;
    }
    const Residency &b = k.before->residency, &a = k.after->residency;
    // Taken as read, not as a difference: the kernel reports this one for the last sleep alone,
    // while the low-power counters add up over time.
    r.hw_sleep_us = a.last_hw_sleep_us;
    r.lpi_system_us = growth(b.lpi_system_us, a.lpi_system_us);
    r.lpi_cpu_us = growth(b.lpi_cpu_us, a.lpi_cpu_us);
    const std::vector<Depth> ds = depths(k, t);
    // A CPU that entered no counted state is listed with an empty label. This is filled in before
    // the deep sleep test, so the figures are there even when they decide nothing.
    for (const Depth &d : ds)
        r.deepest.emplace_back(d.cpu->cpu, d.reached ? label(d.cpu->states[*d.reached]) : "");
    if (deep_sleep(k, log_deep)) {
        r.untold = "a deep sleep (suspend to RAM) goes below every cpuidle state, which tell nothing of it";
        return r;
    }
    // A counter that reads 0 still tells something. The CPU low-power counter is shown but does
    // not count as telling by itself.
    r.told = r.lpi_system_us || r.hw_sleep_us ||
             std::any_of(ds.begin(), ds.end(), [](const Depth &d) { return d.expected.has_value(); });
    if (r.told)
        return r;
    // Goes from no counts at all, to counts without the state asked for, to what then remains: no
    // name was asked for and no counted state was enabled.
    if (ds.empty())
        r.untold =
            "no cpuidle state counts s2idle's entries (/sys/devices/system/cpu/cpuN/cpuidle/stateK/s2idle/usage) "
            "and no low-power residency counter can be read";
    else if (!t.min_state.empty())
        r.untold = "no CPU has a cpuidle state named " + t.min_state + " (--min-state)";
    else
        r.untold = "every s2idle state of every CPU was disabled as the run began";
    return r;
}

std::optional<std::string> shallow_reason(const KernelFacts &k, bool log_deep, const Thresholds &t)
{
    // nullopt means only that nothing speaks for a shallow sleep, which includes readings that are
    // absent or do not apply.
    if (!k.before || !k.after || deep_sleep(k, log_deep))
        return std::nullopt;
    std::vector<Depth> shallow;
    for (const Depth &d : depths(k, t))
        if (d.expected && (!d.reached || *d.reached < *d.expected))
            shallow.push_back(d);
    if (!shallow.empty()) {
        // The first CPU that fell short is described and the others are counted: with three, the
        // reason ends in "; 2 more CPUs slept shallow".
        const Depth &d = shallow.front();
        std::string reason =
            "slept shallow: " +
            (d.reached ? "the deepest state entered was " + label(d.cpu->states[*d.reached]) + " on " + cpu_name(d)
                       : "no idle state was entered on " + cpu_name(d)) +
            ", expected " + label(d.cpu->states[*d.expected]) + (d.disabled ? ", which was disabled" : "");
        if (shallow.size() > 1)
            reason += "; " + std::to_string(shallow.size() - 1) + " more CPU" + (shallow.size() > 2 ? "s" : "") +
                      " slept shallow";
        return reason;
    }
    const Residency &b = k.before->residency, &a = k.after->residency;
    // Asked only when no CPU fell short, since the CPUs can reach their states while the platform
    // stays awake. grew has a value only if both readings had the counter, so a.lpi_system_us can
    // be dereferenced.
    if (const auto grew = growth(b.lpi_system_us, a.lpi_system_us); grew && *grew <= 0)
        return "slept shallow: the platform's low-power residency did not grow "
               "(low_power_idle_system_residency_us stayed at " +
               std::to_string(*a.lpi_system_us) + ")";
    if (a.last_hw_sleep_us == 0)
        return std::string("slept shallow: no time in the hardware's sleep state (suspend_stats/last_hw_sleep is 0)");
    return std::nullopt;
}

} // namespace quorvel_report
