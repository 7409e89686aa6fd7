// --live's readings of the kernel, tied to quorvel's sleep phases: a reading
// at the start of the run, one as soon as a sleep phase's "status:(sleep)"
// line arrives, one when the wake transition that ends it begins, and one at
// the end of the run, with the kernel log's records in between and its
// clock measured again at every wake. SleepWatch owns them all: it hands
// each sleep's facts to the judgement (KernelFacts) and the run's own
// readings to the outputs (LiveRun).
#ifndef QUORVEL_REPORT_SLEEP_WATCH_H
#define QUORVEL_REPORT_SLEEP_WATCH_H

#include "live/platform_probe.h"
#include "model/sleep_facts.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel_report
{

// The kernel log's clock minus CLOCK_MONOTONIC as measured at moments of
// the run (CLOCK_BOOTTIME): NTP slews MONOTONIC but not the log's clock, so
// the offset drifts (100 ppm is 0.72 s in two hours) and each moment is
// taken by the measurement nearest it.
class LogClock
{
  public:
    void add(int64_t boot_ms, int64_t ahead_us);
    std::optional<int64_t> nearest(int64_t boot_ms) const;

  private:
    // The last few measurements: a sleep's two ends are near them.
    static constexpr size_t kKept = 4;
    std::vector<std::pair<int64_t, int64_t>> at_;
};

class SleepWatch
{
  public:
    SleepWatch(PlatformProbe &probe, const Thresholds &t);

    // The run begins: the reading at its start and the first measurement of
    // the log's clock (nothing when it cannot be measured).
    const KernelReading &start();
    std::optional<int64_t> first_log_ahead_us() const;

    // A sleep phase was entered: its status line has just arrived and
    // nothing of it has been passed on. The reading before is taken at once,
    // and the kernel's records from the line's arrival on are the sleep's.
    void sleep_entered(const Run &run, const Sleep &sleep);
    // The wake transition that ends the sleep began: its line is not passed
    // on yet.
    void wake_started(const Run &run, const Sleep &sleep);
    // The end of the run: the sleep entered, if one is open, ends now; its
    // alarm is the final wait's, armed at armed_ms for alarm_ms, which woke
    // the device at final_wake_ms (nothing: a stop signal ended the wait).
    void run_ended(int64_t armed_ms, int64_t alarm_ms, std::optional<int64_t> final_wake_ms);
    // The reading at the end of the run.
    void finish();

    // The kernel's facts of a sleep that has ended, handed over once (the
    // parser's kernel_facts event).
    void facts(const Run &run, const Sleep &sleep, KernelFacts &k);
    // What was read of each run as a whole, by run number.
    const std::map<int, LiveRun> &runs() const
    {
        return runs_;
    }

  private:
    // A sleep's facts, while it is open and once it has ended until judged.
    struct Held {
        int run = 0, sleep = 0;
        KernelFacts facts;
        // The reading at the status line, where the awake phase's reading
        // stood in for it, and that one.
        std::optional<KernelReading> entry, awake_reading;
    };
    // A reading; the files found unavailable are kept for the outputs and
    // said on standard error (those of the start reading at the next one,
    // once the run is known to read a platform).
    KernelReading read(bool say = true);
    void end();

    PlatformProbe &probe_;
    Thresholds thresholds_;
    LogClock log_clock_;
    std::optional<int64_t> first_ahead_us_;
    int run_ = 1;
    std::optional<KernelReading> last_; // the reading that began the awake phase now running
    bool clocks_stopped_ = false;       // a sleep of the run stopped CLOCK_MONOTONIC
    std::optional<Held> open_;
    // The sleep that ended, until it is judged: the parser judges a sleep
    // before the next one ends, so one that the next replaces was judged
    // without it (a run cut off or started again), and nothing per sleep
    // outlives its judgement.
    std::optional<Held> ended_;
    std::map<int, LiveRun> runs_;
    std::vector<std::string> unsaid_;
};

} // namespace quorvel_report

#endif
