// The kernel's suspend and resume messages, in the words of every kernel
// from 4.4 to 6.12: one table of their texts by kernel range (kPmTexts),
// and recognise_pm_message(), a pure function from a record's text to what
// it says. The texts changed with the kernel (the device failure lines at
// 5.12, the callback report at 5.2, 5.19 and 6.10, the freezer at 6.1.15
// and 6.2, the per-device times at 4.18, 5.12 and 6.10, ACPI's "PM:" about
// 5.14): a board's kernel can be any of them, so every range is read. The
// kernel's own errors (an oops, a BUG, a WARNING, a panic, a lockup, a stall,
// a firmware bug or hardware error report) are in it too, by the distinctive
// head of their first line, with the lines of an oops that name where it
// happened.
//
// A text is a format of literal words and fields in braces:
//   {drv} {dev}  a device's driver (may be empty) and name: "foo-pmic 2-0008"
//   {cpu}        "CPU1", kept as the device
//   {cb} {cb+}   a PM callback with its " [module]" if any, kept without;
//                {cb} without an offset (6.10+), {cb+} with "+0x0/0x90" or
//                without one (a kernel without its symbols)
//   {fn}         a function as an oops or a WARNING names it,
//                "sdhci_resume+0x10/0x80 [sdhci]": kept as the callback, its
//                module as the driver
//   {file}       a source file and line, "drivers/mmc/host/sdhci.c:2345"
//   {suffix}     " async", " late", " noirq", " early" after a device's verb
//   {phase}      "noirq suspend", "early resume", "suspend", ...
//   {err}        a signed number: an error or a callback's return
//   {n}          a count: tasks refusing to freeze, an IRQ, a number
//   {#}          a number said but not kept (a pid, wq_busy)
//   {us} {ms} {s} a time in usecs, "1.234" msecs or "0.001" seconds
//   {label}      a sleep label ("deep", "s2idle") or ACPI state ("S3")
//   {src}        a wakeup source's name
//   {names}      the rest of the text, blanks and all, kept as the source:
//                Android's pending wakeup sources, an interrupt's action
//   {w}          a word said but not kept
//   {any}        words said but not kept (a task's name may hold blanks)
//   {a|b}        one of the words given, kept as the event's word (one a text)
//   {*}          any rest of the text (only last)
#ifndef QUORVEL_REPORT_PM_MESSAGES_H
#define QUORVEL_REPORT_PM_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

// The phases the kernel times, in the order a sleep goes through them.
enum class PmPhase { freeze, suspend, suspend_late, suspend_noirq, resume_noirq, resume_early, resume };
inline constexpr size_t kPmPhases = 7;
const char *pm_phase_name(PmPhase p); // "freeze", "suspend_late", ...
bool is_resume(PmPhase p);

enum class PmKind {
    none,
    suspend_entry,  // "PM: suspend entry (deep)", 4.14+
    suspend_exit,   // "PM: suspend exit", 4.14+
    sleep_prepare,  // debug: "PM: Preparing system for sleep (deep)"
    sleep_enter,    // debug: "PM: Suspending system (deep)"
    wakeup_finish,  // debug: "PM: Finishing wakeup."
    fs_sync,        // "PM: Syncing filesystems ... done.", "Filesystems sync: 0.012 seconds"
    freeze_start,   // "Freezing user space processes" (the old form's head, when a line split it)
    freeze_done,    // "... completed (elapsed 0.001 seconds)", "... (elapsed 0.001 seconds) done."
    freeze_failed,  // "... failed after 20.005 seconds (1 tasks refusing to freeze, wq_busy=0):"
    freeze_aborted, // the same "aborted": a wakeup event came
    oom_killer_off,
    oom_killer_on,
    console_suspend,      // "printk: Suspending console(s) (use no_console_suspend to debug)"
    restarting_tasks,     // "Restarting tasks ... done."
    callback_failed,      // "dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"
    device_refused,       // "PM: Device 2-0008 failed to suspend async: error -16"
    device_not_prepared,  // "PM: Device 2-0008 not prepared for power transition: code -16"
    device_resume_failed, // "foo-pmic 2-0008: PM: failed to resume early: error -110"
    devices_failed,       // "PM: Some devices failed to suspend, or early wake event detected"
    phase_failed,         // "PM: late suspend of devices failed"
    phase_total,          // "PM: late suspend of devices complete after 7.147 msecs"
    phases_total,         // "PM: start suspend of devices complete after ..." (a sum of phases)
    wakeup_pending,       // "PM: Wakeup pending, aborting suspend"
    wakeup_source,        // "PM: active wakeup source: mmc0", Android's "PM: Pending Wakeup Sources: mmc0 "
    wakeup_irq,           // "PM: Triggering wakeup from IRQ 199", Android's "Resume caused by IRQ 57, rk808"
    suspend_abort,        // Android's "Abort: Pending Wakeup Sources: alarmtimer "
    pm_test_wait,         // "suspend debug: Waiting for 5 second(s)." (/sys/power/pm_test set)
    cpu_freeze_aborted,   // "Wakeup pending. Abort CPU freeze"
    device_calling,       // "foo-pmic 2-0008: PM: calling foo_pmic_suspend @ 1234, parent: i2c-2"
    device_returned,      // "foo-pmic 2-0008: PM: foo_pmic_suspend returned 0 after 512 usecs"
    s2idle_enter,         // debug: "PM: suspend-to-idle"
    s2idle_leave,         // debug: "PM: resume from suspend-to-idle"
    acpi_sleep,           // "ACPI: PM: Preparing to enter system sleep state S3"
    acpi_resumed,         // "ACPI: PM: Low-level resume complete"
    acpi_waking,          // "ACPI: PM: Waking up from system sleep state S3"
    cpus_disabling,       // "Disabling non-boot CPUs ..."
    cpu_shutdown,         // "CPU1: shutdown"
    cpu_killed,           // "psci: CPU1 killed (polled 0 ms)"
    cpu_down_failed,      // "Error taking CPU1 down: -16"
    cpus_not_disabled,    // "Non-boot CPUs are not disabled"
    cpu_unclean,          // "CPU1 may not have shut down cleanly (AFFINITY_INFO reports 1)"
    cpus_enabling,        // "Enabling non-boot CPUs ..."
    cpu_starting,         // "Detected VIPT I-cache on CPU1", "GICv3: CPU1: found redistributor ..."
    cpu_booted,           // "CPU1: Booted secondary processor 0x0000000001 [0x410fd034]"
    cpu_up,               // "CPU1 is up"
    cpu_up_failed,        // "Error taking CPU1 up: -5"
    kernel_error,         // "Internal error: Oops: 96000005 [#1] PREEMPT SMP", "WARNING: CPU: 0 PID: 88 at ..."
    error_site,           // an oops' "pc : sdhci_resume+0x10/0x80 [sdhci]", "RIP: 0010:...", "Workqueue: ..."
};

const char *pm_kind_name(PmKind k);

struct KernelVersion {
    int major = 0, minor = 0, patch = 0;
};

constexpr bool operator<=(const KernelVersion &a, const KernelVersion &b)
{
    return a.major != b.major ? a.major < b.major : a.minor != b.minor ? a.minor < b.minor : a.patch <= b.patch;
}

// One text of the kernel's, in the kernels first..last, with an example of
// it as a kernel printed it.
struct PmText {
    PmKind kind;
    KernelVersion first, last;
    const char *format;
    const char *example;
};

extern const PmText kPmTexts[];
extern const size_t kPmTextCount;

// What one record says. The views point into the text given.
struct PmEvent {
    PmKind kind = PmKind::none;
    const PmText *text = nullptr;    // the table's text it matched
    std::string_view device, driver; // "2-0008", "foo-pmic"; a CPU's "CPU1"
    std::string_view callback;       // "foo_pmic_suspend", without offset or module
    std::optional<PmPhase> phase;    // of a device's failure, a phase total, the freezer
    bool async = false;              // the device's callback ran async ("suspend async")
    std::optional<int64_t> error;    // an error, a callback's return
    std::optional<int64_t> usecs;    // a callback's, a phase's or the freezer's time
    std::optional<int64_t> count;    // tasks refusing to freeze, an IRQ
    std::string_view label;          // "deep", "s2idle", "S3"
    std::string_view source;         // a wakeup source
    std::string_view word;           // the {a|b} of the text: "aborted", "last", ...
    std::string_view place;          // a kernel error's source file and line
};

// What text says, kind none when it is no suspend or resume message of any
// kernel in the table.
PmEvent recognise_pm_message(std::string_view text);

// The values a text is written with (the tests' and the synthetic
// captures'): the fields' own types, the phase for {suffix} and {phase}.
struct PmValues {
    std::string device = "2-0008", driver = "foo-pmic", callback = "foo_pmic_suspend";
    std::optional<PmPhase> phase;
    bool async = false;
    int64_t error = -16, usecs = 512, count = 1;
    std::string label = "deep", source = "mmc0", word, place = "drivers/mfd/foo-pmic.c:210";
};

// The text as the kernel writes it with these values.
std::string write_pm_text(const PmText &t, const PmValues &v);

// The text of that kind that kernel v writes (the table's newest for v),
// nullptr when v has none.
const PmText *pm_text_for(PmKind kind, const KernelVersion &v);

} // namespace quorvel_report

#endif
