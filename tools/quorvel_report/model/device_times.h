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
// device_times() reads these from the records of one sleep; it is a pure
// function, fed the kernel's texts by the tests.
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

struct KernelRecord;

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

// A device's time in one sleep, over the three phases of each side (a
// device that took none is left out).
struct DeviceTotal {
    std::string device;
    int64_t suspend_us = 0, resume_us = 0;
};

struct SleepDeviceTimes {
    static constexpr size_t kSlowest = 5;

    std::optional<int64_t> phase_us[kPmPhases]; // the kernel's own total of each phase
    std::vector<DeviceCall> slowest_suspend;    // the slowest callbacks, slowest first
    std::vector<DeviceCall> slowest_resume;
    std::optional<DeviceCall> failed; // the first callback that returned an error
    std::vector<DeviceTotal> totals;  // every device that took time, for the run's ranking
    bool timed = false;               // the kernel timed device callbacks (pm_print_times was on)

    bool any() const;
};

SleepDeviceTimes device_times(const std::vector<KernelRecord> &log);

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

} // namespace quorvel_report

#endif
