#include "judgement/console_facts.h"
#include "model/phase_length.h"

#include "judgement/kernel_evidence.h"
#include "judgement/verdict.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel_report
{

namespace
{

// A suspend's entry to exit this long, over at least half its phase, shows
// a log clock that runs on in suspend.
constexpr int64_t kRunningClockMs = 1000;
// quorvel's stamps count whole seconds.
constexpr int64_t kWallSlackMs = 1000;

// How far quorvel's wall clock advanced beyond the log's clock from the
// sleep's suspend entry, stamped by its status:(sleep), to the next
// suspend's first line after its wake-up, stamped by the next one: the time
// the log's clock stood still, and any step of the wall clock between (a
// step back is all it can be below 0). Only the suspend's own lines are at
// the moment of a status line; the phase's other kernel lines (the awake
// phase's before it, folded into it) may have come at any time while
// quorvel printed nothing, and measure nothing.
std::optional<int64_t> wall_beyond_log_ms(const Sleep &s, const KernelFold &log, const LogFacts &f)
{
    if (!f.entry_us || !s.start_time || !s.kernel_after_wake_time)
        return std::nullopt;
    const KernelStamp &after = s.kernel_after_wake_stamp;
    // dmesg -T stamps are the wall clock's; a reboot starts the log's clock again.
    if (after.whole_seconds || log.whole_seconds() || after.usec < *f.entry_us)
        return std::nullopt;
    return (*s.kernel_after_wake_time - *s.start_time) * 1000 - (after.usec - *f.entry_us) / 1000;
}

// The log's clock ran on through the suspend, so that the wall clock can be
// held against it: the run's earlier sleeps showed it running on and none
// showed it stopping, or its entry to exit took about all of the sleep asked
// for (a stopped clock's is the time awake, a few ms, or a resume that slow).
bool ran_in_suspend(const LogFacts &f, const KernelFacts &k)
{
    if (f.deep || !f.entry_us || !f.exit_us || k.clocks_stopped_before)
        return false;
    const int64_t log_ms = (*f.exit_us - *f.entry_us) / 1000;
    return k.log_clock_ran_before ||
           (k.alarm_known && log_ms >= kRunningClockMs && log_ms >= k.alarm_ms - kWallSlackMs);
}

// How much longer than asked a phase's stamps are.
std::optional<int64_t> beyond_asked_ms(std::optional<int64_t> from, std::optional<int64_t> to,
                                       std::optional<int> asked_s)
{
    if (!from || !to || !asked_s)
        return std::nullopt;
    return (*to - *from - *asked_s) * 1000;
}

bool near(std::optional<int64_t> a_ms, int64_t b_ms)
{
    return a_ms && std::llabs(*a_ms - b_ms) <= kClockStepSlackMs;
}

// A step of step_ms between the sleep's status:(sleep) and the kernel's
// first line after its wake-up, in the sleep or in the awake phase after
// it, or in either where the stamps do not tell: the sleep's own stamps
// give no length where it may have been the sleep's.
void found_step(const Sleep &s, int64_t step_ms, bool in_sleep, bool in_awake, KernelFacts &k)
{
    const std::string sleep = "sleep " + std::to_string(s.number), awake = "awake " + std::to_string(s.number + 1);
    const int64_t seconds = (step_ms + (step_ms < 0 ? -500 : 500)) / 1000;
    k.wall_step = ClockStep{in_sleep == in_awake ? sleep + " or " + awake
                            : in_sleep           ? sleep
                                                 : awake,
                            seconds, "the kernel log's stamps"};
    k.wall_step_in_sleep = in_sleep || !in_awake;
    if (k.wall_step_in_sleep)
        k.wall_ms.reset();
}

// The wall clock against the log's across the phase. Where the log's clock
// ran on through the suspend (awake it always runs), any difference is a
// step, placed in the phase whose stamps are that much beyond what was
// asked; a wall clock that fell behind the log's stepped too, as the log's
// clock can only stand still. Where it may have stood still, it did for the
// time asleep, at most the sleep's stamps less its time awake in the
// suspend: as much more as the awake phase's stamps are beyond what was
// asked is a step there, and a sleep whose stamps are beyond what was asked
// by more than its time awake stepped itself. Else the log's clock stood
// still for the difference.
void weigh_wall_clock(const Run &run, const Sleep &s, const LogFacts &f, KernelFacts &k)
{
    const std::optional<int64_t> beyond = wall_beyond_log_ms(s, k.fold, f);
    if (!beyond)
        return;
    const std::optional<int64_t> in_sleep = beyond_asked_ms(s.start_time, s.end_time, run.params.sleep_time);
    const std::optional<int64_t> in_awake =
        beyond_asked_ms(s.end_time, s.kernel_after_wake_time, run.params.wakeup_time);
    const bool ran = ran_in_suspend(f, k);
    if (*beyond < -kClockStepSlackMs || (ran && std::llabs(*beyond) > kClockStepSlackMs)) {
        found_step(s, *beyond, near(in_sleep, *beyond), near(in_awake, *beyond), k);
        return;
    }
    if (!ran && k.wall_ms && f.entry_us && f.exit_us) {
        const int64_t awake_ms = (*f.exit_us - *f.entry_us) / 1000;
        if (in_awake && std::llabs(*in_awake) > kClockStepSlackMs &&
            near(*beyond - (*k.wall_ms - awake_ms), *in_awake)) {
            found_step(s, *in_awake, false, true, k);
            return;
        }
        if (in_sleep && *in_sleep - awake_ms > kClockStepSlackMs) {
            found_step(s, *in_sleep - awake_ms, true, false, k);
            return;
        }
    }
    k.stood_still_ms = std::max<int64_t>(0, *beyond);
}
} // namespace

void ConsoleFacts::gather(const Run &run, const Sleep &s, KernelFacts &k)
{
    if (run.number != run_) {
        run_ = run.number;
        clocks_stopped_ = log_clock_ran_ = false;
    }
    k.fold = s.kernel;
    k.log_available = k.fold.events() > 0;
    // The alarm of the last sleep of a finished run is not quorvel's.
    if (s.ended && run.params.sleep_time) {
        k.alarm_known = true;
        k.alarm_ms = int64_t{*run.params.sleep_time} * 1000;
    }
    if (s.ended) {
        const Length wall = phase_length(s.start_time, s.end_time, std::nullopt, std::nullopt, run.params.sleep_time);
        if (wall.seconds)
            k.wall_ms = *wall.seconds * 1000;
    }
    k.clocks_stopped_before = clocks_stopped_;
    k.log_clock_ran_before = log_clock_ran_;
    const LogFacts f = k.fold.facts();
    weigh_wall_clock(run, s, f, k);
    // A log clock that stood still clearly longer than the stamps can err
    // stops in suspend (one that only advanced less than the wall clock
    // shows nothing: a suspend that returned at once does that too). A deep
    // sleep says so in its own entry, and tells nothing of the run's other
    // sleeps (an s2idle one after mem_sleep was changed).
    clocks_stopped_ = clocks_stopped_ || (!f.deep && k.stood_still_ms && *k.stood_still_ms > kWallSlackMs);
    if (!f.entry_us || !f.exit_us)
        return;
    const int64_t log_ms = (*f.exit_us - *f.entry_us) / 1000;
    log_clock_ran_ = log_clock_ran_ ||
                     (!f.deep && log_ms >= kRunningClockMs && k.wall_ms && log_ms * 2 >= *k.wall_ms - kWallSlackMs);
}

} // namespace quorvel_report
