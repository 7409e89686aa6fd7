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

// A kernel error (an oops, a BUG, a WARNING, a panic, a lockup, a stall, a
// firmware bug or hardware error report): its first line, where it or its
// dump says it happened, and how many error lines came after it.
struct KernelError {
    std::string line;
    std::string function, module; // "sdhci_resume", "sdhci": its WARNING's, or its dump's pc or RIP
    std::string place;            // "drivers/mmc/host/sdhci.c:2345"
    std::string work;             // the work item its dump names: "mmc_rescan"
    int more = 0;
};

// "WARNING: CPU: 0 PID: 88 at ... (in sdhci_resume [sdhci] at
// drivers/mmc/host/sdhci.c:2345), and 2 more kernel error lines".
std::string kernel_error_text(const KernelError &e);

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
    std::string wakeup_source; // the wakeup source(s) the kernel named, when it did
    // and how: "active wakeup source", "last active wakeup source",
    // "pending wakeup sources" (Android's)
    std::string wakeup_source_said;
    // The interrupt the kernel said woke it ("Triggering wakeup from IRQ",
    // Android's "Resume caused by IRQ"), and its action where named.
    std::optional<int64_t> wakeup_irq;
    std::string wakeup_irq_name;
    // /sys/power/pm_test is set: "suspend debug: Waiting for N second(s)."
    // replaced the sleep.
    std::optional<int64_t> pm_test_wait_s;
    // The kernel's errors from the suspend attempt's entry (or the sleep
    // phase's start) on, through its resume and the wake-up after it; and
    // those before (the awake phase's, the start-up's).
    std::optional<KernelError> kernel_error, error_before;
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
    // quorvel's sleep phase began (its "status:(sleep)"): a kernel error from
    // here on is the sleep's, also where no suspend entry shows.
    void begin_sleep_phase()
    {
        in_sleep_phase_ = true;
    }
    // An event of the awake phase before the sleep phase (--live's records
    // stamped before it): only a kernel error counts, as one before it.
    void add_before(const KernelEvent &e);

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
    // A suspend attempt began among the events: its first line is at the
    // moment of the status:(sleep) that began it, wherever the console put it.
    bool attempt_begun() const
    {
        return facts_.entered;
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
        bool prepare = false; // device_prepare()'s
    };
    enum class OpenError { none, in_sleep, before };

    void begin_attempt(const KernelEvent &e);
    void end_attempt(const KernelEvent &e);
    void refusal(const KernelEvent &e);
    static void settle_report(LogFacts &f, const CallbackReport &c);
    void kernel_error(const KernelEvent &e, OpenError where);
    void error_site(const KernelEvent &e);
    void wakeup_source(const KernelEvent &e);

    LogFacts facts_;
    std::optional<CallbackReport> report_;
    bool bounded_ = false; // the attempt began without an entry line (before 4.14)
    bool in_sleep_phase_ = false;
    OpenError open_error_ = OpenError::none; // the error of the last error line, whose dump may follow
    DeviceTimesFold times_;
    size_t events_ = 0;
    bool whole_seconds_ = false;
};

} // namespace quorvel_report

#endif
