// What the kernel's events of one sleep phase add up to, folded as they
// come: the suspend attempt's moments and outcome (LogFacts), the device
// times (DeviceTimesFold) and what the clocks' checks need of the stamps.
// A saved log's console lines and --live's /dev/kmsg records fill the same
// fold, so that a sleep is judged alike in both modes, and its memory stays
// the same however many lines the kernel wrote in the sleep (apart from the
// devices' totals, which are bounded as the run's ranking is).
#ifndef QUORVEL_REPORT_KERNEL_FOLD_H
#define QUORVEL_REPORT_KERNEL_FOLD_H

#include "console/kernel_event.h"
#include "model/device_times.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel_report
{

// What the kernel log says about one suspend.
struct LogFacts {
    std::optional<int64_t> entry_us, exit_us;
    // The attempt's first line of the resume side (ACPI's low-level resume,
    // the return from suspend-to-idle, the CPUs' return): what comes before
    // it is the suspend's own path, spent before the device slept.
    std::optional<int64_t> woke_us;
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
    // ACPI's "Low-level resume complete" between the attempt's entry and
    // exit: the firmware's resume vector ran, the machine went down in S3.
    bool resumed_from_s3 = false;
};

class KernelFold
{
  public:
    // The next event of the phase. A damaged one is no evidence: the
    // caller keeps it out.
    void add(const KernelEvent &e);

    // The facts of the events: the moments come only from events with a
    // time, entered and exited also from those without.
    LogFacts facts() const;
    SleepDeviceTimes device_times() const
    {
        return times_.result();
    }
    // A suspend entry with no exit after it yet.
    bool unfinished() const
    {
        return facts_.entry_us && !facts_.exit_us;
    }
    size_t events() const
    {
        return events_;
    }
    // The stamp of the phase's first event.
    const std::optional<KernelStamp> &first() const
    {
        return first_;
    }
    // Some event is stamped in whole seconds (dmesg -T, the journal).
    bool whole_seconds() const
    {
        return whole_seconds_;
    }
    size_t devices_held() const
    {
        return times_.devices_held();
    }

  private:
    // A failed callback's report line, until the device's own line follows it.
    struct CallbackReport {
        std::string device, callback;
        int64_t error = 0;
    };

    void begin_attempt(const KernelEvent &e);
    void end_attempt(const KernelEvent &e);
    void refusal(const KernelEvent &e);
    static void settle_report(LogFacts &f, const CallbackReport &c);

    LogFacts facts_;
    std::optional<CallbackReport> report_;
    bool bounded_ = false; // the attempt began without an entry line (before 4.14)
    DeviceTimesFold times_;
    size_t events_ = 0;
    std::optional<KernelStamp> first_;
    bool whole_seconds_ = false;
};

} // namespace quorvel_report

#endif
