// Which device took the time: the kernel's own times of one sleep, per PM
// phase and per device callback, and their ranking over a run.
//
// With /sys/power/pm_print_times at 1 the kernel logs every device callback
// of a suspend and a resume ("<driver> <device>: PM: calling <callback> @
// <pid>, parent: <parent>", then "<driver> <device>: PM: <callback> returned
// <error> after <N> usecs"); with pm_debug_messages at 1 also each phase's
// total ("PM: late suspend of devices complete after 7.147 msecs"). The
// freezer always logs its time ("Freezing user space processes completed
// (elapsed 0.001 seconds)"), and a callback that fails always logs itself
// ("<driver> <device>: PM: dpm_run_callback(): <callback> returns -16").
// DeviceTimesFold takes them from the kernel's events of one sleep, one event
// at a time, keeping the slowest callbacks and each device's totals, never
// the events themselves.
#ifndef QUORVEL_REPORT_DEVICE_TIMES_H
#define QUORVEL_REPORT_DEVICE_TIMES_H

#include "console/pm_messages.h"
#include "model/time_bins.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

struct KernelEvent;

// One device callback: its device's name, the callback's function without
// its offset ("platform_pm_resume"), the phase it ran in, how long it took
// and what it returned.
struct DeviceCall {
    std::string device;
    std::string callback;
    PmPhase phase = PmPhase::suspend;
    int64_t usec = 0;
    int error = 0;
};

// One callback on the kernel's time axis, for a sleep's waterfall: where it
// began (its "calling ... @" line's stamp, else its return's less its
// length), in microseconds of the kernel log's clock.
struct CallSpan {
    DeviceCall call;
    int64_t start_us = 0;
};

// A device's time in one sleep, over the three phases of each side (a
// device that took none is left out).
struct DeviceTotal {
    std::string device;
    int64_t suspend_us = 0, resume_us = 0;
};

struct SleepDeviceTimes {
    static constexpr size_t kSlowest = 5;
    // The callbacks kept for the waterfall: the slowest kMaxSpans with a
    // stamp, in the order they began.
    static constexpr size_t kMaxSpans = 200;

    std::optional<int64_t> phase_us[kPmPhases]; // the kernel's own total of each phase
    std::vector<DeviceCall> slowest_suspend;    // the slowest callbacks, slowest first
    std::vector<DeviceCall> slowest_resume;
    std::optional<DeviceCall> failed; // the first callback that returned an error
    std::vector<DeviceTotal> totals;  // every device that took time, for the run's ranking
    bool timed = false;               // the kernel timed device callbacks (pm_print_times was on)
    std::vector<CallSpan> spans;      // the waterfall's callbacks
    size_t stamped_calls = 0;         // the stamped callbacks of the sleep, spans or not

    bool any() const;
};

// "qelt_slp resume took 1528 ms": the callbacks of one side that took at
// least min_us, slowest first, at most three (none when none did).
std::vector<std::string> slow_devices(const std::vector<DeviceCall> &slowest, int64_t min_us);

// The note of a slow callback ("slow suspend: qelt_slp suspend took 1001
// ms"), which the run keeps also of a sleep that passed.
std::string slow_note(bool resume_side, const std::string &call);

// The devices of a run ranked by their worst and their mean time per sleep
// timed, on each side.
struct DeviceStat {
    std::string device;
    int sleeps = 0; // sleeps in which it took time
    int64_t total_us = 0, worst_us = 0;
    int worst_sleep = 0; // the sleep number of its worst time
    TimeBins times;      // its time in each of those sleeps, for comparing runs
};

struct DeviceRanking {
    static constexpr size_t kTop = 10;
    // A hostile log cannot grow the ranking without bound.
    static constexpr size_t kMaxDevices = 2048;

    int sleeps = 0; // sleeps with the kernel's times
    std::map<std::string, DeviceStat> suspend, resume;
    DeviceStat phases[kPmPhases]; // the kernel's phase totals, "device" named by the phase

    void add(int sleep, const SleepDeviceTimes &t);
    bool empty() const
    {
        return sleeps == 0;
    }
    // The top kTop of one side, by worst time or by mean.
    std::vector<DeviceStat> by_worst(bool resume_side) const;
    std::vector<DeviceStat> by_mean(bool resume_side) const;
    // Its mean over the sleeps timed (a sleep in which it took none counts 0).
    int64_t mean_us(const DeviceStat &s) const
    {
        return sleeps > 0 ? s.total_us / sleeps : 0;
    }
};

// The device times of one sleep, folded from its kernel events in order.
// Where the kernel logs its phase totals, a phase's line gives its phase to
// the callbacks before it that no phase line has placed yet; until one does,
// a callback's phase comes from its name. Those callbacks are kept apart, as
// their slowest and their totals, so that the line can move them all to its
// phase's side: memory stays the slowest few and the devices' totals
// (at most DeviceRanking::kMaxDevices of them each), however long the sleep.
class DeviceTimesFold
{
  public:
    void add(const KernelEvent &e);
    SleepDeviceTimes result() const;
    // The devices whose totals it holds.
    size_t devices_held() const
    {
        return placed_.totals.size() + unplaced_.totals.size();
    }

  private:
    // A callback with its place in the sleep: of two as slow, the earlier
    // is named first.
    struct Ranked {
        DeviceCall call;
        uint64_t seq = 0;
    };
    using Slowest = std::vector<Ranked>; // at most kSlowest, slowest first
    struct Calls {
        Slowest side[2];                           // by the phase's side: suspend, resume
        Slowest all;                               // of both sides, for a phase line that places them
        std::map<std::string, DeviceTotal> totals; // of the callbacks that took time
        bool empty() const
        {
            return all.empty();
        }
    };

    void returned(const KernelEvent &e);
    void calling(const KernelEvent &e);
    void keep_span(const Ranked &r, const KernelEvent &e);
    void callback_failed(const KernelEvent &e);
    void phase_line(const KernelEvent &e);
    static void keep(Calls &calls, const Ranked &r);
    static void keep_slowest(Slowest &top, const Ranked &r);

    Calls placed_, unplaced_;           // placed by a phase line, or by their names only
    std::optional<PmPhase> last_phase_; // of the last callback
    uint64_t seq_ = 0;                  // the callbacks so far
    std::optional<int64_t> phase_us_[kPmPhases];
    // The first callback that returned an error (a timed one, or else a
    // failure report's) and whether its phase awaits a phase line.
    std::optional<DeviceCall> failed_;
    bool failed_timed_ = false, failed_unplaced_ = false, report_unphased_ = false;
    uint64_t failed_seq_ = 0; // the timed one's
    // The waterfall: the slowest stamped callbacks with their order, those
    // from placed_upto_ on not yet placed by a phase line; and the stamps of
    // the "calling" lines whose return has not come (a bounded few: async
    // callbacks run side by side).
    static constexpr size_t kMaxOpenCalls = 256;
    std::vector<std::pair<uint64_t, CallSpan>> spans_;
    uint64_t placed_upto_ = 0;
    size_t stamped_calls_ = 0;
    std::map<std::string, int64_t> open_calls_;
};

} // namespace quorvel_report

#endif
