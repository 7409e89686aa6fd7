/*
 * Recognises the kernel's suspend and resume messages by a table of formats, and writes them back
 * from values. On first use text_index() takes each format of kPmTexts apart into pieces and files
 * it under the bytes it can begin with. recognise_pm_message() trims a text, tries the formats
 * filed under its first byte, then those that begin with a driver's name, and takes the first
 * match, so order in the table decides. write_pm_text() goes the other way with the same pieces; a
 * change to how take_field() reads a field needs its counterpart in field_text().
 */
#include "console/pm_messages.h"

#include "console/text_scan.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace quorvel_report
{

namespace
{

// Indexed by the value of a PmPhase, so the names stand in the order of the enumerators.
const char *const kPhaseNames[kPmPhases] = {"freeze",       "suspend",      "suspend_late", "suspend_noirq",
                                            "resume_noirq", "resume_early", "resume"};

} // namespace

const char *pm_phase_name(PmPhase p)
{
    return kPhaseNames[static_cast<size_t>(p)];
}

bool is_resume(PmPhase p)
{
    // Holds as long as the three resume phases are the last of PmPhase; a phase added after them
    // would count as a resume.
    return p >= PmPhase::resume_noirq;
}

namespace
{

// The ends of the kernels covered. pm_text_for() goes by these ranges, while recognising tries a
// text whatever its range, as a log line does not tell its kernel's version.
constexpr KernelVersion kFirst{4, 4, 0};
// A patch level of 999 closes a range so that the next can open without a gap: {5, 0, 999} is
// followed by {5, 1, 0}.
constexpr KernelVersion kLast{6, 12, 999};

} // namespace

// Ordered so that where two texts of one kind overlap, the newer comes first.
// clang-format off
const PmText kPmTexts[] = {
    // Entry and exit: none before 4.14, where the freezer and "Restarting
    // tasks" bound the attempt.
    {PmKind::suspend_entry, {4, 14, 0}, kLast, "PM: suspend entry ({label})", "PM: suspend entry (deep)"},
    {PmKind::suspend_exit, {4, 14, 0}, kLast, "PM: suspend exit", "PM: suspend exit"},
    // Debug lines (pr_debug before 4.14, pm_pr_dbg since), the same words
    // throughout; the label is pm_states' ("mem") before 4.10.
    {PmKind::sleep_prepare, kFirst, kLast, "PM: Preparing system for sleep ({label})",
     "PM: Preparing system for sleep (deep)"},
    {PmKind::sleep_enter, kFirst, kLast, "PM: Suspending system ({label})", "PM: Suspending system (deep)"},
    {PmKind::wakeup_finish, kFirst, kLast, "PM: Finishing wakeup.", "PM: Finishing wakeup."},
    {PmKind::fs_sync, {5, 1, 0}, kLast, "Filesystems sync: {s} seconds", "Filesystems sync: 0.012 seconds"},
    {PmKind::fs_sync, kFirst, {5, 0, 999}, "PM: Syncing filesystems ... done.", "PM: Syncing filesystems ... done."},
    {PmKind::fs_sync, kFirst, {5, 0, 999}, "PM: Syncing filesystems ...", "PM: Syncing filesystems ... "},
    // The freezer: one line built of pieces before 6.1.15 (other lines can
    // split it), lines of their own since.
    {PmKind::freeze_start, {6, 1, 15}, kLast, "Freezing {user space processes|remaining freezable tasks}",
     "Freezing user space processes"},
    {PmKind::freeze_done, {6, 1, 15}, kLast,
     "Freezing {user space processes|remaining freezable tasks} completed (elapsed {s} seconds)",
     "Freezing user space processes completed (elapsed 0.001 seconds)"},
    {PmKind::freeze_done, kFirst, {6, 1, 14},
     "Freezing {user space processes|remaining freezable tasks} ... (elapsed {s} seconds) done.",
     "Freezing remaining freezable tasks ... (elapsed 0.001 seconds) done."},
    {PmKind::freeze_start, kFirst, {6, 1, 14}, "Freezing {user space processes|remaining freezable tasks} ...",
     "Freezing user space processes ... "},
    {PmKind::freeze_done, kFirst, {6, 1, 14}, "(elapsed {s} seconds) done.", "(elapsed 0.002 seconds) done."},
    {PmKind::freeze_failed, {6, 2, 0}, kLast,
     "Freezing {user space processes|remaining freezable tasks} failed after {s} seconds"
     " ({n} tasks refusing to freeze, wq_busy={#}):",
     "Freezing user space processes failed after 20.005 seconds (1 tasks refusing to freeze, wq_busy=0):"},
    {PmKind::freeze_aborted, {6, 2, 0}, kLast,
     "Freezing {user space processes|remaining freezable tasks} aborted after {s} seconds"
     " ({n} tasks refusing to freeze, wq_busy={#}):",
     "Freezing remaining freezable tasks aborted after 0.011 seconds (1 tasks refusing to freeze, wq_busy=0):"},
    {PmKind::freeze_failed, kFirst, {6, 1, 999},
     "Freezing of tasks failed after {s} seconds ({n} tasks refusing to freeze, wq_busy={#}):",
     "Freezing of tasks failed after 20.005 seconds (1 tasks refusing to freeze, wq_busy=0):"},
    {PmKind::freeze_aborted, kFirst, {6, 1, 999},
     "Freezing of tasks aborted after {s} seconds ({n} tasks refusing to freeze, wq_busy={#}):",
     "Freezing of tasks aborted after 0.011 seconds (1 tasks refusing to freeze, wq_busy=0):"},
    // Android's and vendors' kernels up to 5.10: no counts.
    {PmKind::freeze_aborted, kFirst, {5, 10, 999}, "Freezing of tasks aborted after {s} seconds",
     "Freezing of tasks aborted after 0.011 seconds"},
    {PmKind::oom_killer_off, {4, 14, 0}, kLast, "OOM killer disabled.", "OOM killer disabled."},
    {PmKind::oom_killer_on, {4, 14, 0}, kLast, "OOM killer enabled.", "OOM killer enabled."},
    // printk.c's pr_fmt came with 5.4.
    {PmKind::console_suspend, {5, 4, 0}, kLast, "printk: Suspending console(s) (use no_console_suspend to debug)",
     "printk: Suspending console(s) (use no_console_suspend to debug)"},
    {PmKind::console_suspend, kFirst, {5, 3, 999}, "Suspending console(s) (use no_console_suspend to debug)",
     "Suspending console(s) (use no_console_suspend to debug)"},
    {PmKind::restarting_tasks, kFirst, kLast, "Restarting tasks ... done.", "Restarting tasks ... done."},
    {PmKind::restarting_tasks, kFirst, kLast, "Restarting tasks ...", "Restarting tasks ... "},
    // A device's callback that failed: its report line (device_prepare()'s
    // for a failed prepare), then the device's.
    {PmKind::callback_failed, {6, 10, 0}, kLast, "{drv} {dev}: PM: {dpm_run_callback|device_prepare}(): {cb} returns {err}",
     "foo-pmic 2-0008: PM: dpm_run_callback(): foo_pmic_suspend returns -16"},
    {PmKind::callback_failed, {5, 19, 0}, {6, 9, 999}, "{drv} {dev}: PM: {dpm_run_callback|device_prepare}(): {cb+} returns {err}",
     "foo-pmic 2-0008: PM: dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"},
    {PmKind::callback_failed, {5, 2, 0}, {5, 18, 999}, "PM: {dpm_run_callback|device_prepare}(): {cb+} returns {err}",
     "PM: dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"},
    {PmKind::callback_failed, kFirst, {5, 1, 999}, "{dpm_run_callback|device_prepare}(): {cb+} returns {err}",
     "dpm_run_callback(): foo_pmic_suspend+0x0/0x90 returns -16"},
    {PmKind::device_refused, {5, 12, 0}, kLast, "{drv} {dev}: PM: failed to suspend{suffix}: error {err}",
     "foo-pmic 2-0008: PM: failed to suspend async: error -16"},
    {PmKind::device_refused, kFirst, {5, 11, 999}, "PM: Device {dev} failed to suspend{suffix}: error {err}",
     "PM: Device 2-0008 failed to suspend late: error -16"},
    {PmKind::device_not_prepared, {5, 12, 0}, kLast, "{drv} {dev}: PM: not prepared for power transition: code {err}",
     "foo-pmic 2-0008: PM: not prepared for power transition: code -16"},
    {PmKind::device_not_prepared, kFirst, {5, 11, 999}, "PM: Device {dev} not prepared for power transition: code {err}",
     "PM: Device 2-0008 not prepared for power transition: code -16"},
    // Up to 6.0 an async device's resume failure says " async" alone, in
    // every phase.
    {PmKind::device_resume_failed, {6, 1, 0}, kLast, "{drv} {dev}: PM: failed to resume{suffix}: error {err}",
     "foo-pmic 2-0008: PM: failed to resume async early: error -110"},
    {PmKind::device_resume_failed, {5, 12, 0}, {6, 0, 999}, "{drv} {dev}: PM: failed to resume{suffix}: error {err}",
     "foo-pmic 2-0008: PM: failed to resume early: error -110"},
    {PmKind::device_resume_failed, kFirst, {5, 11, 999}, "PM: Device {dev} failed to resume{suffix}: error {err}",
     "PM: Device 2-0008 failed to resume: error -110"},
    {PmKind::devices_failed, kFirst, kLast, "PM: Some devices failed to suspend, or early wake event detected",
     "PM: Some devices failed to suspend, or early wake event detected"},
    {PmKind::phase_failed, kFirst, kLast, "PM: {phase} of devices failed", "PM: noirq suspend of devices failed"},
    // At info level and of a success only ("complete") before 4.14,
    // pm_pr_dbg since.
    {PmKind::phase_total, kFirst, kLast, "PM: {phase} of devices {complete|aborted} after {ms} msecs",
     "PM: late suspend of devices complete after 7.147 msecs"},
    {PmKind::phases_total, {5, 0, 0}, kLast, "PM: start suspend of devices {complete|aborted} after {ms} msecs",
     "PM: start suspend of devices aborted after 169.797 msecs"},
    {PmKind::phases_total, {5, 0, 0}, kLast, "PM: end suspend of devices {complete|aborted} after {ms} msecs",
     "PM: end suspend of devices complete after 0.880 msecs"},
    // Wakeup aborts: at info level before 4.18, debug after.
    {PmKind::wakeup_pending, kFirst, kLast, "PM: Wakeup pending, aborting suspend",
     "PM: Wakeup pending, aborting suspend"},
    {PmKind::wakeup_source, {5, 2, 0}, kLast, "PM: {active|last active} wakeup source: {src}",
     "PM: active wakeup source: mmc0"},
    // Android's (wakeup.c and wakeup_reason.c, read in a 5.10 tree): the
    // pending sources at info level, the abort's reason and the waking
    // interrupt after the resume.
    {PmKind::wakeup_source, {5, 10, 0}, {5, 10, 999}, "PM: {Pending Wakeup Sources|Last active Wakeup Source}: {names}",
     "PM: Pending Wakeup Sources: alarmtimer "},
    {PmKind::suspend_abort, {5, 10, 0}, {5, 10, 999},
     "Abort: {Pending Wakeup Sources|Last active Wakeup Source}: {names}",
     "Abort: Last active Wakeup Source: eventpoll"},
    {PmKind::suspend_abort, {5, 10, 0}, {5, 10, 999}, "Abort: {*}",
     "Abort: Some devices failed to suspend, or early wake event detected"},
    {PmKind::wakeup_irq, {5, 10, 0}, {5, 10, 999}, "Resume caused by IRQ {n}, {names}", "Resume caused by IRQ 57, rk808"},
    {PmKind::wakeup_irq, {5, 10, 0}, {5, 10, 999}, "pm_system_irq_wakeup: {n} triggered {names}",
     "pm_system_irq_wakeup: 57 triggered rk808"},
    // /sys/power/pm_test set: the wait replaces the sleep.
    {PmKind::pm_test_wait, kFirst, kLast, "suspend debug: Waiting for {n} second(s).",
     "suspend debug: Waiting for 5 second(s)."},
    {PmKind::wakeup_source, kFirst, {5, 1, 999}, "{active|last active} wakeup source: {src}",
     "last active wakeup source: eventpoll"},
    {PmKind::wakeup_irq, {6, 1, 0}, kLast, "PM: Triggering wakeup from IRQ {n}", "PM: Triggering wakeup from IRQ 199"},
    {PmKind::cpu_freeze_aborted, {5, 0, 0}, kLast, "Wakeup pending. Abort CPU freeze",
     "Wakeup pending. Abort CPU freeze"},
    // Per-device times (pm_print_times): four shapes. Their "usecs" are
    // nsecs >> 10 up to 5.10 (2.3 % short), read back as microseconds for
    // the texts of kernels up to 5.11; true microseconds from 5.15.
    {PmKind::device_calling, {6, 10, 0}, kLast, "{drv} {dev}: PM: calling {cb} @ {#}, parent: {*}",
     "foo-pmic 2-0008: PM: calling foo_pmic_suspend @ 1234, parent: i2c-2"},
    {PmKind::device_returned, {6, 10, 0}, kLast, "{drv} {dev}: PM: {cb} returned {err} after {us} usecs",
     "foo-pmic 2-0008: PM: foo_pmic_suspend returned 0 after 512 usecs"},
    {PmKind::device_calling, {5, 12, 0}, {6, 9, 999}, "{drv} {dev}: PM: calling {cb+} @ {#}, parent: {*}",
     "foo-pmic 2-0008: PM: calling foo_pmic_suspend+0x0/0x90 @ 1234, parent: i2c-2"},
    {PmKind::device_returned, {5, 12, 0}, {6, 9, 999}, "{drv} {dev}: PM: {cb+} returned {err} after {us} usecs",
     "foo-pmic 2-0008: PM: foo_pmic_suspend+0x0/0x90 returned 0 after 512 usecs"},
    {PmKind::device_calling, {4, 18, 0}, {5, 11, 999}, "{drv} {dev}: calling {cb+} @ {#}, parent: {*}",
     "foo-pmic 2-0008: calling foo_pmic_suspend+0x0/0x90 @ 1234, parent: i2c-2"},
    {PmKind::device_returned, {4, 18, 0}, {5, 11, 999}, "{drv} {dev}: {cb+} returned {err} after {us} usecs",
     "foo-pmic 2-0008: foo_pmic_suspend+0x0/0x90 returned 0 after 512 usecs"},
    {PmKind::device_calling, kFirst, {4, 17, 999}, "calling  {dev}+ @ {#}, parent: {*}",
     "calling  2-0008+ @ 1234, parent: i2c-2"},
    {PmKind::device_returned, kFirst, {4, 17, 999}, "call {dev}+ returned {err} after {us} usecs",
     "call 2-0008+ returned 0 after 512 usecs"},
    {PmKind::s2idle_enter, {4, 14, 0}, kLast, "PM: suspend-to-idle", "PM: suspend-to-idle"},
    {PmKind::s2idle_leave, {4, 14, 0}, kLast, "PM: resume from suspend-to-idle", "PM: resume from suspend-to-idle"},
    // ACPI S3 (x86 boards): "PM:" since about 5.14.
    {PmKind::acpi_sleep, {5, 14, 0}, kLast, "ACPI: PM: Preparing to enter system sleep state {label}",
     "ACPI: PM: Preparing to enter system sleep state S3"},
    {PmKind::acpi_sleep, kFirst, {5, 13, 999}, "ACPI: Preparing to enter system sleep state {label}",
     "ACPI: Preparing to enter system sleep state S3"},
    {PmKind::acpi_resumed, {5, 14, 0}, kLast, "ACPI: PM: Low-level resume complete",
     "ACPI: PM: Low-level resume complete"},
    {PmKind::acpi_resumed, kFirst, {5, 13, 999}, "ACPI: Low-level resume complete", "ACPI: Low-level resume complete"},
    {PmKind::acpi_waking, {5, 14, 0}, kLast, "ACPI: PM: Waking up from system sleep state {label}",
     "ACPI: PM: Waking up from system sleep state S3"},
    {PmKind::acpi_waking, kFirst, {5, 13, 999}, "ACPI: Waking up from system sleep state {label}",
     "ACPI: Waking up from system sleep state S3"},
    // CPU offline and online, arm64 with PSCI.
    {PmKind::cpus_disabling, kFirst, kLast, "Disabling non-boot CPUs ...", "Disabling non-boot CPUs ..."},
    // pr_debug from 5.15: it reaches no console.
    {PmKind::cpu_shutdown, kFirst, {5, 14, 999}, "{cpu}: shutdown", "CPU1: shutdown"},
    // The poll's time came to the stable releases unevenly: 4.9 and 4.19 on
    // have it, 4.4 and 4.14 do not.
    {PmKind::cpu_killed, {4, 19, 0}, kLast, "psci: {cpu} killed (polled {n} ms)", "psci: CPU1 killed (polled 0 ms)"},
    {PmKind::cpu_killed, {4, 10, 0}, {4, 18, 999}, "psci: {cpu} killed.", "psci: CPU1 killed."},
    {PmKind::cpu_killed, {4, 9, 0}, {4, 9, 999}, "psci: {cpu} killed (polled {n} ms)", "psci: CPU1 killed (polled 0 ms)"},
    {PmKind::cpu_killed, kFirst, {4, 8, 999}, "psci: {cpu} killed.", "psci: CPU1 killed."},
    {PmKind::cpu_down_failed, kFirst, kLast, "Error taking {cpu} down: {err}", "Error taking CPU1 down: -16"},
    {PmKind::cpus_not_disabled, kFirst, kLast, "Non-boot CPUs are not disabled", "Non-boot CPUs are not disabled"},
    {PmKind::cpu_unclean, kFirst, kLast, "{cpu} may not have shut down cleanly (AFFINITY_INFO reports {n})",
     "CPU1 may not have shut down cleanly (AFFINITY_INFO reports 1)"},
    {PmKind::cpus_enabling, kFirst, kLast, "Enabling non-boot CPUs ...", "Enabling non-boot CPUs ..."},
    {PmKind::cpu_starting, kFirst, kLast, "Detected {w} I-cache on {cpu}", "Detected VIPT I-cache on CPU1"},
    {PmKind::cpu_starting, kFirst, kLast, "GICv3: {cpu}: found redistributor {*}",
     "GICv3: CPU1: found redistributor 1 region 0:0x00000000080c0000"},
    // With the MPIDR since 4.19.
    {PmKind::cpu_booted, {4, 19, 0}, kLast, "{cpu}: Booted secondary processor {*}",
     "CPU1: Booted secondary processor 0x0000000001 [0x410fd034]"},
    {PmKind::cpu_booted, kFirst, {4, 18, 999}, "{cpu}: Booted secondary processor {*}",
     "CPU1: Booted secondary processor [410fd034]"},
    {PmKind::cpu_up, kFirst, kLast, "{cpu} is up", "CPU1 is up"},
    {PmKind::cpu_up_failed, kFirst, kLast, "Error taking {cpu} up: {err}", "Error taking CPU1 up: -5"},
    // The kernel's own errors, by the head of their first line: the oops of
    // arm and arm64 (die()) and of x86, BUG() and the BUG: reports (x86's
    // NULL pointer and paging faults among them), a WARNING (4.4's with "()"
    // after the function), the fault reports of arm and arm64, a panic, a
    // hung task, an RCU stall ("rcu: " from 4.20), the watchdog's lockups
    // ("NMI watchdog: " or "watchdog: "), FW_BUG's and HW_ERR's reports (also
    // after a prefix, recognise_pm_message) and arm64's SError.
    {PmKind::kernel_error, kFirst, kLast, "Internal error: {*}",
     "Internal error: Oops: 0000000096000005 [#1] PREEMPT SMP"},
    {PmKind::kernel_error, kFirst, kLast, "Oops: {*}", "Oops: 0002 [#1] PREEMPT SMP NOPTI"},
    {PmKind::kernel_error, kFirst, kLast, "invalid opcode: {#} [#{*}", "invalid opcode: 0000 [#1] PREEMPT SMP NOPTI"},
    {PmKind::kernel_error, kFirst, kLast, "general protection fault{*}",
     "general protection fault, probably for non-canonical address 0xdead000000000122: 0000 [#1] SMP NOPTI"},
    {PmKind::kernel_error, kFirst, kLast, "kernel BUG at {file}!", "kernel BUG at drivers/mfd/foo-pmic.c:210!"},
    {PmKind::kernel_error, kFirst, kLast, "BUG: {*}", "BUG: kernel NULL pointer dereference, address: 0000000000000008"},
    {PmKind::kernel_error, kFirst, kLast, "{watchdog|NMI watchdog}: BUG: soft lockup - CPU#{*}",
     "watchdog: BUG: soft lockup - CPU#0 stuck for 22s! [kworker/0:2:88]"},
    {PmKind::kernel_error, kFirst, kLast, "{watchdog|NMI watchdog}: Watchdog detected hard LOCKUP on cpu {*}",
     "NMI watchdog: Watchdog detected hard LOCKUP on cpu 1"},
    {PmKind::kernel_error, {4, 6, 0}, kLast, "WARNING: CPU: {#} PID: {#} at {file} {fn}",
     "WARNING: CPU: 0 PID: 88 at drivers/mmc/host/sdhci.c:2345 sdhci_resume+0x10/0x80 [sdhci]"},
    {PmKind::kernel_error, kFirst, {4, 5, 999}, "WARNING: CPU: {#} PID: {#} at {file} {fn}()",
     "WARNING: CPU: 0 PID: 88 at drivers/mmc/host/sdhci.c:2345 sdhci_resume+0x10/0x80 [sdhci]()"},
    {PmKind::kernel_error, kFirst, kLast, "WARNING: CPU: {#} PID: {#} at {fn}",
     "WARNING: CPU: 1 PID: 0 at sdhci_resume+0x10/0x80 [sdhci]"},
    {PmKind::kernel_error, kFirst, kLast, "Unable to handle kernel {*}",
     "Unable to handle kernel NULL pointer dereference at virtual address 0000000000000008"},
    {PmKind::kernel_error, kFirst, kLast, "Kernel panic - not syncing: {*}",
     "Kernel panic - not syncing: Fatal exception"},
    {PmKind::kernel_error, kFirst, kLast, "INFO: task {any} blocked for more than {#} seconds.",
     "INFO: task kworker/0:2:88 blocked for more than 120 seconds."},
    {PmKind::kernel_error, {4, 20, 0}, kLast, "rcu: INFO: {w} self-detected stall{*}",
     "rcu: INFO: rcu_sched self-detected stall on CPU"},
    {PmKind::kernel_error, {4, 20, 0}, kLast, "rcu: INFO: {w} detected {*}",
     "rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:"},
    {PmKind::kernel_error, kFirst, {4, 19, 999}, "INFO: {w} self-detected stall{*}",
     "INFO: rcu_sched self-detected stall on CPU"},
    {PmKind::kernel_error, kFirst, {4, 19, 999}, "INFO: {w} detected {*}",
     "INFO: rcu_preempt detected stalls on CPUs/tasks:"},
    {PmKind::kernel_error, kFirst, kLast, "[Firmware Bug]: {*}",
     "[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode to version: 0x20 (or later)"},
    {PmKind::kernel_error, kFirst, kLast, "[Hardware Error]: {*}", "[Hardware Error]: Machine check events logged"},
    {PmKind::kernel_error, kFirst, kLast, "SError Interrupt on {cpu}, {*}",
     "SError Interrupt on CPU1, code 0x00000000bf000002 -- SError"},
    {PmKind::kernel_error, kFirst, kLast, "Bad mode in {w} handler detected on {cpu}, {*}",
     "Bad mode in Error handler detected on CPU1, code 0xbf000000 -- SError"},
    // Where an oops or a WARNING happened, in its dump: the function of the
    // registers (arm64's "pc : " from 4.16, "PC is at " before it and on
    // arm; x86's RIP, as a symbol from 4.9) and the work item's.
    {PmKind::error_site, {4, 16, 0}, kLast, "pc : {fn}", "pc : sdhci_resume+0x10/0x80 [sdhci]"},
    {PmKind::error_site, kFirst, kLast, "PC is at {fn}", "PC is at sdhci_resume+0x10/0x80 [sdhci]"},
    {PmKind::error_site, {4, 9, 0}, kLast, "RIP: {w}:{fn}", "RIP: 0010:sdhci_resume+0x10/0x80 [sdhci]"},
    {PmKind::error_site, kFirst, {4, 8, 999}, "RIP: {w}:[<{w}>]  [<{w}>] {fn}",
     "RIP: 0010:[<ffffffff813a1b2c>]  [<ffffffff813a1b2c>] sdhci_resume+0x10/0x80 [sdhci]"},
    // The work item's line, told from the registers' by its word.
    {PmKind::error_site, kFirst, kLast, "{Workqueue}: {any} {fn}", "Workqueue: events_freezable mmc_rescan"},
};
// clang-format on

const size_t kPmTextCount = std::size(kPmTexts);

namespace
{

// Indexed by the value of a PmKind: a kind added in the middle of the enum needs its name at the
// same place here.
const char *const kKindNames[] = {
    "none",
    "suspend_entry",
    "suspend_exit",
    "sleep_prepare",
    "sleep_enter",
    "wakeup_finish",
    "fs_sync",
    "freeze_start",
    "freeze_done",
    "freeze_failed",
    "freeze_aborted",
    "oom_killer_off",
    "oom_killer_on",
    "console_suspend",
    "restarting_tasks",
    "callback_failed",
    "device_refused",
    "device_not_prepared",
    "device_resume_failed",
    "devices_failed",
    "phase_failed",
    "phase_total",
    "phases_total",
    "wakeup_pending",
    "wakeup_source",
    "wakeup_irq",
    "suspend_abort",
    "pm_test_wait",
    "cpu_freeze_aborted",
    "device_calling",
    "device_returned",
    "s2idle_enter",
    "s2idle_leave",
    "acpi_sleep",
    "acpi_resumed",
    "acpi_waking",
    "cpus_disabling",
    "cpu_shutdown",
    "cpu_killed",
    "cpu_down_failed",
    "cpus_not_disabled",
    "cpu_unclean",
    "cpus_enabling",
    "cpu_starting",
    "cpu_booted",
    "cpu_up",
    "cpu_up_failed",
    "kernel_error",
    "error_site",
};
// Catches a missing or surplus name, not two names in the wrong order, and counts on error_site
// being the last kind.
static_assert(std::size(kKindNames) == static_cast<size_t>(PmKind::error_site) + 1);

// What a format's piece is: a literal, or the field it names.
enum class Field {
    literal,
    drv,
    dev,
    cpu,
    // A callback's name without an offset; a value with "+0x0/0x90" after the name is refused.
    cb,
    // Takes the name with or without its offset, and keeps the name alone.
    cb_offset,
    suffix,
    phase,
    err,
    // A count that goes into PmEvent's count; number below is only checked to be one and then
    // dropped.
    n,
    number,
    us,
    // Milliseconds with three decimals. Both this and s end up as microseconds in usecs.
    ms,
    s,
    label,
    src,
    // Like src, but with blanks allowed, since several names can stand in one message.
    names,
    w,
    any,
    fn,
    file,
    choice,
    // Takes whatever is left, an empty rest too, and keeps none of it.
    rest
};

// Field::choice has no entry: a name not listed here is itself the choice's words.
const std::pair<std::string_view, Field> kFieldNames[] = {
    {"drv", Field::drv},       {"dev", Field::dev},       {"cpu", Field::cpu},     {"cb", Field::cb},
    {"cb+", Field::cb_offset}, {"suffix", Field::suffix}, {"phase", Field::phase}, {"err", Field::err},
    {"n", Field::n},           {"#", Field::number},      {"us", Field::us},       {"ms", Field::ms},
    {"s", Field::s},           {"label", Field::label},   {"src", Field::src},     {"w", Field::w},
    {"names", Field::names},   {"any", Field::any},       {"fn", Field::fn},       {"file", Field::file},
    {"*", Field::rest},
};

struct Piece {
    Field field = Field::literal;
    std::string_view text; // the literal, or a choice's words ("a|b")
};

// A text of the table taken apart once: its pieces, and the bytes a record
// can begin with to be it (its first literal's first, "C" of a CPU's name,
// each of its first choice's words' first; none for a device's "<driver>
// <device>: ", whose driver can be any).
struct Compiled {
    const PmText *text;
    std::vector<Piece> pieces;
    std::string heads;
};

Piece field_piece(std::string_view name)
{
    for (const auto &[n, f] : kFieldNames)
        if (n == name)
            return {f, {}};
    // "{complete|aborted}" lands here, and so does "{Workqueue}", a choice of one word that ends
    // up in the event's word. A misspelt field name lands here too and then matches only its own
    // letters.
    return {Field::choice, name};
}

Compiled compile(const PmText &t)
{
    Compiled c{&t, {}, {}};
    // "{cpu}: shutdown" becomes two pieces, the field cpu and the literal ": shutdown". Each '{'
    // of a format must have its '}', since close is taken as found.
    for (std::string_view format = t.format; !format.empty();) {
        if (format[0] == '{') {
            const size_t close = format.find('}');
            c.pieces.push_back(field_piece(format.substr(1, close - 1)));
            format.remove_prefix(close + 1);
            continue;
        }
        const size_t open = std::min(format.find('{'), format.size());
        c.pieces.push_back({Field::literal, format.substr(0, open)});
        format.remove_prefix(open);
    }
    // A format must not be empty, or there is no front piece to take.
    const Piece &first = c.pieces.front();
    if (first.field == Field::literal)
        c.heads = first.text.substr(0, 1);
    else if (first.field == Field::cpu)
        c.heads = "C";
    // "active|last active" adds 'a' and 'l'. Two words with the same first byte, as in
    // "dpm_run_callback|device_prepare", list their text twice under it; the first match still
    // decides.
    for (std::string_view words = first.text; first.field == Field::choice;) {
        c.heads += words[0];
        const size_t bar = words.find('|');
        if (bar == std::string_view::npos)
            break;
        words.remove_prefix(bar + 1);
    }
    return c;
}

// The table's texts by the byte they begin with, and those of a device
// (which begin with its driver's name), each in the table's order.
struct TextIndex {
    // Owns the pieces that the two lists below point into, so it may not grow once they are
    // filled.
    std::vector<Compiled> texts;
    std::array<std::vector<const Compiled *>, 256> by_head;
    std::vector<const Compiled *> of_devices;
};

const TextIndex &text_index()
{
    // Built once, by the first call; C++ makes other threads wait for it. Two loops are needed:
    // push_back() can move the elements, so pointers are taken only when texts is complete.
    // Returning i keeps them valid, since a moved vector hands over its storage.
    static const TextIndex index = [] {
        TextIndex i;
        for (const PmText &t : kPmTexts)
            i.texts.push_back(compile(t));
        for (const Compiled &c : i.texts) {
            // char can be signed; without the cast a byte above 127 would give an index far
            // outside the array.
            for (char head : c.heads)
                i.by_head[static_cast<unsigned char>(head)].push_back(&c);
            // No known first byte: the text begins with {drv}. Such a text is in of_devices only.
            if (c.heads.empty())
                i.of_devices.push_back(&c);
        }
        return i;
    }();
    return index;
}

bool has_blank(std::string_view s)
{
    return s.find(' ') != std::string_view::npos;
}

// "0.012" or "7.147" as thousandths times scale: the kernel prints both with
// three decimals, seconds and msecs alike.
std::optional<int64_t> decimal_time(std::string_view s, int64_t scale)
{
    // "0.012" with scale 1000 gives (0 * 1000 + 12) * 1000 = 12000 microseconds, "7.147" with
    // scale 1 gives 7147. The sign is looked at in the text, as "-0.012" would lose it in a whole
    // part of 0.
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || s.size() - dot - 1 != 3 || s[0] == '-')
        return std::nullopt;
    const auto whole = parse_decimal(s.substr(0, dot));
    const auto frac = parse_decimal(s.substr(dot + 1));
    // frac can be negative in a text such as "1.-12". The bound on whole leaves one unit of
    // headroom, so that adding frac cannot overflow either.
    if (!whole || !frac || *frac < 0 || *whole > INT64_MAX / (1000 * scale) - 1)
        return std::nullopt;
    return (*whole * 1000 + *frac) * scale;
}

std::optional<int64_t> count_of(std::string_view s)
{
    auto v = parse_decimal(s);
    // "-0" passes the test of the value, so the sign is looked for in the text as well.
    return v && *v >= 0 && s[0] != '-' ? v : std::nullopt;
}

// A text printed only by kernels up to 5.11 gives pm_print_times' "usecs"
// as nsecs >> 10.
constexpr KernelVersion kLastShiftedUsecs{5, 11, 999};

bool shifted_usecs(const PmText &t)
{
    // A log line names no kernel, so its wording settles the unit: "foo_pmic_suspend+0x0/0x90
    // returned 0 after 512 usecs" without "PM:" before it has a range that ends with 5.11 and is
    // shifted; with "PM:" it is not.
    return t.last <= kLastShiftedUsecs;
}

// An async device's resume failure says " async" alone up to 6.0.
constexpr KernelVersion kLastBareAsyncResume{6, 0, 999};

// "foo_pmic_suspend+0x0/0x90 [foo]" as "foo_pmic_suspend".
std::optional<std::string_view> callback_of(std::string_view s)
{
    // In the example the module goes first, " [foo]", then the offset from '+' on. A bracket
    // without its end, or a blank within it, makes the text no callback.
    const size_t module = s.find(" [");
    if (module != std::string_view::npos) {
        if (s.back() != ']' || has_blank(s.substr(module + 2)))
            return std::nullopt;
        s = s.substr(0, module);
    }
    // A blank left in s means more than one word; the length 0 makes s empty, and so does a text
    // that begins with '+'. Without a '+' find() gives npos and the whole name stays.
    s = s.substr(0, has_blank(s) ? 0 : s.find('+'));
    return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
}

// " async late": the device's verb's words after it; the side is the verb's.
bool take_suffix(std::string_view s, bool resume, PmEvent &e)
{
    // With no words at all the phase is the plain suspend or resume. " async early" of a failed
    // resume gives async and resume_early, while "early" after a failed suspend is refused, as
    // only "late" belongs there.
    PmPhase phase = resume ? PmPhase::resume : PmPhase::suspend;
    while (!s.empty()) {
        if (s[0] != ' ')
            return false;
        s.remove_prefix(1);
        const std::string_view word = s.substr(0, s.find(' '));
        s.remove_prefix(word.size());
        if (word == "async")
            e.async = true;
        else if (word == "noirq")
            phase = resume ? PmPhase::resume_noirq : PmPhase::suspend_noirq;
        else if (word == (resume ? "early" : "late"))
            phase = resume ? PmPhase::resume_early : PmPhase::suspend_late;
        else
            return false;
    }
    e.phase = phase;
    return true;
}

// Read in both directions: take_field() looks up the phase of a phrase, phase_text() the phrase of
// a phase. The freezer has no phrase, as it handles tasks, not devices.
const std::pair<std::string_view, PmPhase> kPhasePhrases[] = {
    {"suspend", PmPhase::suspend},
    {"late suspend", PmPhase::suspend_late},
    {"noirq suspend", PmPhase::suspend_noirq},
    {"noirq resume", PmPhase::resume_noirq},
    {"early resume", PmPhase::resume_early},
    {"resume", PmPhase::resume},
};

bool take_alternative(std::string_view field, std::string_view value, PmEvent &e)
{
    for (std::string_view rest = field;;) {
        // Whole alternatives are compared, so "last active" is not taken for "active". The one
        // that matched goes into word, which is how a reader tells "complete" from "aborted".
        const size_t bar = rest.find('|');
        if (rest.substr(0, bar) == value) {
            e.word = value;
            return true;
        }
        if (bar == std::string_view::npos)
            return false;
        rest.remove_prefix(bar + 1);
    }
}

// "sdhci_resume+0x10/0x80 [sdhci]" as its module, "sdhci"; "" for none.
std::string_view module_of(std::string_view s)
{
    const size_t module = s.find(" [");
    // 3 is " [" and "]": in the example module is 22 and the size 30, which leaves the 5 bytes of
    // "sdhci".
    return module == std::string_view::npos ? std::string_view() : s.substr(module + 2, s.size() - module - 3);
}

// Whether value is what the field takes, kept in e.
bool take_field(const Piece &field, std::string_view value, const PmText &t, PmEvent &e)
{
    // Fields can be written to e before they are judged, so after a false e holds leftovers and
    // must be thrown away.
    const PmKind kind = t.kind;
    switch (field.field) {
    // The driver may be empty, the device below may not: a device without a driver is printed with
    // a blank in front, " 2-0008: PM: ...".
    case Field::drv:
        e.driver = value;
        return !has_blank(value);
    case Field::dev:
        e.device = value;
        return !value.empty() && !has_blank(value);
    // device holds the CPU's name here, "CPU1"; what follows the three letters must be a number.
    case Field::cpu:
        e.device = value;
        return starts_with(value, "CPU") && count_of(value.substr(3));
    case Field::cb:
    case Field::cb_offset: {
        // Since 6.10 without the offset; before it with one, where the
        // kernel has its symbols.
        const auto cb = callback_of(value);
        // Leaves "foo_pmic_suspend+0x0/0x90" to the older text further down the table, whose range
        // it belongs to.
        if (field.field == Field::cb && cb && cb->size() < value.size() && value[cb->size()] == '+')
            return false;
        e.callback = cb.value_or(std::string_view());
        return cb.has_value();
    }
    case Field::suffix:
        // The words alone do not say the side, as " async noirq" fits both, so the kind supplies
        // it.
        return take_suffix(value, kind == PmKind::device_resume_failed, e);
    case Field::phase:
        for (const auto &[phrase, phase] : kPhasePhrases)
            if (value == phrase)
                e.phase = phase;
        return e.phase.has_value();
    // The sign is allowed, as in -16. A value beyond int32_t still matches; after "error " or
    // "returns " event_of() then marks the event damaged through has_number_out_of_range().
    case Field::err:
        e.error = parse_decimal(value);
        return e.error.has_value();
    case Field::n:
        e.count = count_of(value);
        return e.count.has_value();
    case Field::number:
        return count_of(value).has_value();
    case Field::us:
        e.usecs = count_of(value);
        // 512 shifted units are 512 * 1024 = 524288 ns, rounded to 524 microseconds. The bound
        // also leaves room for the 500 added; a value beyond it becomes nothing, and the text does
        // not match.
        if (e.usecs && shifted_usecs(t))
            e.usecs =
                *e.usecs <= INT64_MAX / 1024 ? std::optional<int64_t>((*e.usecs * 1024 + 500) / 1000) : std::nullopt;
        return e.usecs.has_value();
    case Field::ms:
    case Field::s:
        e.usecs = decimal_time(value, field.field == Field::s ? 1000 : 1);
        return e.usecs.has_value();
    case Field::label:
    case Field::src:
    case Field::w:
        (field.field == Field::label ? e.label : field.field == Field::src ? e.source : e.word) = value;
        return !value.empty() && !has_blank(value);
    case Field::names:
        e.source = value;
        return !value.empty();
    case Field::any:
        return !value.empty();
    // driver takes the module here, "sdhci" of "sdhci_resume+0x10/0x80 [sdhci]", and is empty when
    // the text names none.
    case Field::fn: {
        const auto fn = callback_of(value);
        e.callback = fn.value_or(std::string_view());
        e.driver = module_of(value);
        return fn.has_value();
    }
    // The ':' before the line number is what parts the WARNING forms: in "at
    // sdhci_resume+0x10/0x80 [sdhci]" the first word has none, and the format without {file} gets
    // its turn.
    case Field::file:
        e.place = value;
        return contains(value, ":") && !has_blank(value);
    case Field::choice:
        return take_alternative(field.text, value, e);
    case Field::rest:
    case Field::literal:
        break;
    }
    return true;
}

// Whether text is the compiled text's, its fields kept in e and their
// values, in their order, in values.
bool match_text(const Compiled &c, std::string_view text, PmEvent &e, std::array<std::string_view, 8> *values = nullptr)
{
    size_t n = 0;
    for (size_t i = 0; i < c.pieces.size(); i++) {
        const Piece &p = c.pieces[i];
        if (p.field == Field::literal) {
            if (!starts_with(text, p.text))
                return false;
            text.remove_prefix(p.text.size());
            continue;
        }
        // A field runs to the next literal (the end of the text for the last).
        const size_t end = i + 1 == c.pieces.size() ? text.size() : text.find(c.pieces[i + 1].text);
        // The first occurrence ends the field. In "foo-pmic 2-0008: PM: failed to suspend async:
        // error -16" the driver runs to the first blank, the device to ": PM: failed to suspend",
        // the suffix " async" to ": error ". Two fields may therefore not stand side by side in a
        // format: the piece after a field must be a literal.
        if (end == std::string_view::npos || !take_field(p, text.substr(0, end), *c.text, e))
            return false;
        // Values past the eighth are not kept, though they are still matched.
        if (values && n < values->size())
            (*values)[n++] = text.substr(0, end);
        text.remove_prefix(end);
    }
    // Bytes left after a final literal refuse the text, so "PM: suspend exit" does not match a
    // longer line that begins with it.
    return text.empty();
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void phase_of_kind(PmEvent &e)
{
    // These formats have no {phase} to fill it, but they all belong to the freezer. freeze_start
    // is left without a phase.
    if (e.kind == PmKind::freeze_done || e.kind == PmKind::freeze_failed || e.kind == PmKind::freeze_aborted)
        e.phase = PmPhase::freeze;
}

std::string time_text(int64_t thousandths)
{
    char buf[32];
    // 7147 is written "7.147" and 12 "0.012": the %03 keeps the zeros that decimal_time() counts
    // on.
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(thousandths / 1000),
                  static_cast<long long>(thousandths % 1000));
    return buf;
}

std::string suffix_text(const PmText &t, const PmValues &v)
{
    std::string out = v.async ? " async" : "";
    // An async resume_early is written " async early" for the 6.1 text but " async" for the two
    // older ones. Read back, the latter gives the phase resume, as the line no longer says more.
    if (!v.phase || (v.async && t.kind == PmKind::device_resume_failed && t.last <= kLastBareAsyncResume))
        return out;
    switch (*v.phase) {
    case PmPhase::suspend_late:
        return out + " late";
    case PmPhase::suspend_noirq:
    case PmPhase::resume_noirq:
        return out + " noirq";
    case PmPhase::resume_early:
        return out + " early";
    // suspend and resume are the words of the message itself and need no suffix.
    default:
        return out;
    }
}

std::string phase_text(const PmValues &v)
{
    // The comparison is false for a phase not set, so values without a phase, and those of the
    // freeze phase, come out as "suspend".
    for (const auto &[phrase, phase] : kPhasePhrases)
        if (v.phase == phase)
            return std::string(phrase);
    return "suspend";
}

// One field of t written with the values; a field not kept is written as
// the example says it.
std::string field_text(const PmText &t, const Piece &field, const PmValues &v, std::string_view example_value)
{
    switch (field.field) {
    case Field::drv:
        return v.driver;
    case Field::dev:
        return v.device;
    case Field::cpu:
        // A device that is no CPU would give a line take_field() refuses, so the examples' CPU1 is
        // written instead.
        return starts_with(v.device, "CPU") ? v.device : "CPU1";
    case Field::cb:
        return v.callback;
    // The offset is made up; callback_of() cuts it off again on reading.
    case Field::cb_offset:
        return v.callback + "+0x0/0x90";
    case Field::suffix:
        return suffix_text(t, v);
    case Field::phase:
        return phase_text(v);
    case Field::err:
        return std::to_string(v.error);
    case Field::n:
        return std::to_string(v.count);
    // The inverse of take_field()'s conversion, rounded as well: 524 microseconds give (524000 +
    // 512) / 1024 = 512, which reads back as 524.
    case Field::us:
        return std::to_string(shifted_usecs(t) ? (v.usecs * 1000 + 512) / 1024 : v.usecs);
    case Field::ms:
        return time_text(v.usecs);
    // usecs holds microseconds and time_text() wants thousandths of a second: 12000 becomes 12 and
    // is written "0.012". What is below a millisecond is dropped.
    case Field::s:
        return time_text(v.usecs / 1000);
    case Field::label:
        return v.label;
    case Field::src:
    case Field::names:
        return v.source;
    case Field::fn:
        return v.callback + "+0x10/0x80" + (v.driver.empty() ? "" : " [" + v.driver + "]");
    case Field::file:
        return v.place;
    // With no word given the format's first alternative is written. A given word goes in as it is,
    // so it must be one of the format's.
    case Field::choice:
        return v.word.empty() ? std::string(field.text.substr(0, field.text.find('|'))) : v.word;
    case Field::literal:
        return std::string(field.text);
    // These are written as the example has them, w too, although its value is kept in word on
    // reading.
    case Field::number:
    case Field::w:
    case Field::any:
    case Field::rest:
        break;
    }
    return std::string(example_value);
}

// Whether text begins as a device's texts do, "<driver> <device>: " (neither
// with a blank in it, the driver perhaps empty).
bool device_shaped(std::string_view text)
{
    // "foo-pmic 2-0008: " has its first blank at 8 and its second at 16, with ':' at 15. The + 2
    // asks for at least one byte of device before the ':'. With no first blank, npos is passed on
    // and the text refused.
    const size_t driver_end = text.find(' ');
    const size_t device_end = driver_end == std::string_view::npos ? driver_end : text.find(' ', driver_end + 1);
    return device_end != std::string_view::npos && device_end > driver_end + 2 && text[device_end - 1] == ':';
}

} // namespace

const char *pm_kind_name(PmKind k)
{
    return kKindNames[static_cast<size_t>(k)];
}

namespace
{

PmEvent table_message(std::string_view text)
{
    // text must not be empty, as its first byte picks the list; recognise_pm_message() sees to
    // that, and marked_error() passes a text that begins with a mark.
    const TextIndex &index = text_index();
    for (const auto *candidates : {&index.by_head[static_cast<unsigned char>(text[0])], &index.of_devices}) {
        // The device formats are under no head byte, so each would have to be tried on whatever
        // the first list refused; the shape test spares that for lines that cannot be a device's.
        if (candidates == &index.of_devices && !device_shaped(text))
            break;
        // The first match wins, and the more exact format stands first: "Abort: Last active Wakeup
        // Source: eventpoll" fits "Abort: {*}" as well, but only the format before it keeps the
        // source.
        for (const Compiled *c : *candidates) {
            // A new event for each try, as a failed one leaves fields behind.
            PmEvent e;
            if (!match_text(*c, text, e))
                continue;
            e.kind = c->text->kind;
            e.text = c->text;
            phase_of_kind(e);
            return e;
        }
    }
    return PmEvent{};
}

// FW_BUG's and HW_ERR's marks, after the prefix of the code that found the
// fault: "ACPI: [Firmware Bug]: ...", a device's "<driver> <device>: ",
// mce's "mce: [Hardware Error]: ...", GHES's "{1}[Hardware Error]: ...".
PmEvent marked_error(std::string_view text)
{
    // Comes into play only after the table has refused the whole text. A mark at 0 has been tried
    // there already, under '['.
    for (std::string_view mark : {"[Firmware Bug]: ", "[Hardware Error]: "}) {
        const size_t at = text.find(mark);
        if (at == std::string_view::npos || at == 0)
            continue;
        const std::string_view before = text.substr(0, at);
        // "ACPI: " passes because it ends in ": ", and "{1}" because it is in braces. A mark in
        // the middle of other words is refused.
        const bool prefix =
            (at >= 2 && before.substr(at - 2) == ": ") || (before.front() == '{' && before.back() == '}');
        // Matched from the mark on, so the prefix is in none of the event's fields.
        if (prefix)
            return table_message(text.substr(at));
    }
    return PmEvent{};
}

} // namespace

PmEvent recognise_pm_message(std::string_view text)
{
    // Formats are written without the trailing blank the kernel prints after "Restarting tasks
    // ..."; with that blank left on, such a text would not match.
    text = trimmed(text);
    if (text.empty())
        return PmEvent{};
    const PmEvent e = table_message(text);
    return e.kind == PmKind::none ? marked_error(text) : e;
}

std::string write_pm_text(const PmText &t, const PmValues &v)
{
    const Compiled c = compile(t);
    PmEvent ignored;
    // One place per field, so a format may hold at most eight; n below walks through them in the
    // same order as match_text() filled them.
    std::array<std::string_view, 8> example_values;
    // The result is not needed: the example "Freezing user space processes ... " ends in a blank
    // its format lacks and is no match, but its field has been stored by then.
    match_text(c, t.example, ignored, &example_values);
    std::string out;
    size_t n = 0;
    for (const Piece &p : c.pieces)
        out += p.field == Field::literal ? std::string(p.text) : field_text(t, p, v, example_values[n++]);
    return out;
}

const PmText *pm_text_for(PmKind kind, const KernelVersion &v)
{
    // The first text in table order whose range holds v is taken. Kernel 4.4 gets nullptr for
    // suspend_entry, whose range starts at 4.14; 5.10 gets "PM: {active|last active} wakeup
    // source: {src}" for wakeup_source, as it stands before Android's.
    for (const PmText &t : kPmTexts)
        if (t.kind == kind && t.first <= v && v <= t.last)
            return &t;
    return nullptr;
}

} // namespace quorvel_report
