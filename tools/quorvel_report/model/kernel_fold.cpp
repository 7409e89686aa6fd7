#include "model/kernel_fold.h"

#include "console/text_scan.h"

namespace quorvel_report
{

void KernelFold::begin_attempt(const KernelEvent &e)
{
    LogFacts &f = facts_;
    f.entered = true;
    f.exited = false;
    f.entry_us.reset();
    f.exit_us.reset();
    f.woke_us.reset();
    f.resumed_from_s3 = false;
    if (e.stamped)
        f.entry_us = e.usec;
}

void KernelFold::end_attempt(const KernelEvent &e)
{
    facts_.exited = true;
    if (facts_.entry_us && e.stamped)
        facts_.exit_us = e.usec;
}

// A report line that no device line followed: the callback's name tells
// its side, and a 5.19+ report names the device.
void KernelFold::settle_report(LogFacts &f, const CallbackReport &c)
{
    const std::optional<std::string> device = c.device.empty() ? std::nullopt : std::optional<std::string>(c.device);
    if (contains(c.callback, "resume")) {
        f.resume_dev = device;
        f.resume_errno = c.error;
        return;
    }
    f.refused = true;
    f.refused_dev = device;
    f.refused_errno = c.error;
    f.refused_callback = c.callback;
}

void KernelFold::refusal(const KernelEvent &e)
{
    LogFacts &f = facts_;
    f.refused = true;
    f.refused_dev = e.device;
    f.refused_errno = e.error;
    f.refused_step = e.kind == PmKind::device_not_prepared    ? "prepare"
                     : e.async && e.phase == PmPhase::suspend ? ""
                                                              : pm_phase_name(*e.phase);
    if (report_)
        f.refused_callback = report_->callback;
    report_.reset();
}

void KernelFold::add(const KernelEvent &e)
{
    events_++;
    if (!first_)
        first_ = KernelStamp{e.usec, e.whole_seconds, e.stamped};
    whole_seconds_ = whole_seconds_ || e.whole_seconds;
    times_.add(e);
    LogFacts &f = facts_;
    switch (e.kind) {
    case PmKind::suspend_entry:
        begin_attempt(e);
        bounded_ = false;
        f.sleep_label = e.label;
        f.deep = e.label == "deep";
        break;
    case PmKind::fs_sync:
    case PmKind::freeze_start:
    case PmKind::freeze_done:
        if (!f.entered || f.exited) {
            begin_attempt(e);
            bounded_ = true;
            f.sleep_label.clear();
            f.deep = false;
        }
        break;
    case PmKind::restarting_tasks:
        if (bounded_ && f.entered && !f.exited)
            end_attempt(e);
        break;
    case PmKind::suspend_exit:
        if (f.entered)
            end_attempt(e);
        break;
    case PmKind::acpi_resumed:
    case PmKind::s2idle_leave:
    case PmKind::cpus_enabling:
        if (f.entry_us && !f.exited && !f.woke_us && e.stamped)
            f.woke_us = e.usec;
        if (e.kind == PmKind::acpi_resumed && f.entry_us && e.usec >= *f.entry_us &&
            (!f.exit_us || e.usec <= *f.exit_us))
            f.resumed_from_s3 = true;
        break;
    case PmKind::callback_failed:
        if (report_)
            settle_report(f, *report_);
        report_ = CallbackReport{e.device, e.callback, e.error.value_or(0)};
        break;
    case PmKind::device_refused:
    case PmKind::device_not_prepared:
        refusal(e);
        break;
    case PmKind::device_resume_failed:
        f.resume_dev = e.device;
        f.resume_errno = e.error;
        f.resume_step = pm_phase_name(*e.phase);
        report_.reset();
        break;
    case PmKind::freeze_failed:
        f.refused = true;
        f.refusing_tasks = e.count;
        f.refused_step = "freeze";
        break;
    case PmKind::cpu_down_failed:
        f.refused = true;
        f.refused_dev = e.device;
        f.refused_errno = e.error;
        break;
    case PmKind::cpu_up_failed:
        f.resume_dev = e.device;
        f.resume_errno = e.error;
        break;
    case PmKind::devices_failed:
    case PmKind::phase_failed:
    case PmKind::wakeup_pending:
    case PmKind::freeze_aborted:
    case PmKind::cpu_freeze_aborted:
        f.aborted = true;
        break;
    case PmKind::wakeup_source:
        f.wakeup_source = e.source;
        f.wakeup_source_last = e.word != "active";
        break;
    default:
        break;
    }
}

LogFacts KernelFold::facts() const
{
    LogFacts f = facts_;
    if (report_)
        settle_report(f, *report_);
    return f;
}

} // namespace quorvel_report
