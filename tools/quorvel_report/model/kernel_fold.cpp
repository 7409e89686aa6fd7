/*
 * Folds the kernel events of one sleep phase into LogFacts, and passes each one given to add() on
 * to the device times. Order matters: an entry or freezer line opens an attempt, later lines fill
 * in its moments, and an exit line closes it. A callback's failure report is held in report_ until
 * a device's line completes it, or is settled from its own words by the next report or by facts().
 * Kernel errors go to one of two slots, in the sleep or before it, and open_error_ remembers which
 * one the following dump lines belong to.
 */
#include "model/kernel_fold.h"

#include "console/text_scan.h"

#include <vector>

namespace quorvel_report
{

std::string kernel_error_text(const KernelError &e)
{
    std::vector<std::string> where;
    // Module and place are shown with the function where there is one; without it the place stands
    // alone and the module is left out.
    if (!e.function.empty())
        where.push_back("in " + e.function + (e.module.empty() ? "" : " [" + e.module + "]") +
                        (e.place.empty() ? "" : " at " + e.place));
    else if (!e.place.empty())
        where.push_back("at " + e.place);
    if (!e.work.empty())
        where.push_back("work item " + e.work);
    std::string text = e.line;
    // The first part opens the bracket, the last closes it: two parts give " (in f [m], work item
    // w)", and none adds nothing.
    for (size_t i = 0; i < where.size(); i++)
        text += (i == 0 ? " (" : ", ") + where[i] + (i + 1 == where.size() ? ")" : "");
    if (e.more > 0)
        text += ", and " + std::to_string(e.more) + " more kernel error line" + (e.more == 1 ? "" : "s");
    return text;
}

// Clears only the moments and flags of the attempt before. Refusals, aborts and errors stay, so
// they add up over all attempts of the phase.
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
    // An exit time is stored only beside an entry time. An exit without a stamp still ends the
    // attempt, but leaves unfinished() true if the entry had one.
    if (facts_.entry_us && e.stamped)
        facts_.exit_us = e.usec;
}

// A report line that no device line followed: the callback's name tells
// its side, and a 5.19+ report names the device.
void KernelFold::settle_report(LogFacts &f, const CallbackReport &c)
{
    const std::optional<std::string> device = c.device.empty() ? std::nullopt : std::optional<std::string>(c.device);
    // Any name without "resume" counts as a refusal of the suspend.
    if (contains(c.callback, "resume")) {
        f.resume_dev = device;
        f.resume_errno = c.error;
        return;
    }
    f.refused = true;
    f.refused_dev = device;
    f.refused_errno = c.error;
    f.refused_callback = c.callback;
    if (c.prepare)
        f.refused_step = "prepare";
}

void KernelFold::kernel_error(const KernelEvent &e, OpenError where)
{
    std::optional<KernelError> &error = where == OpenError::in_sleep ? facts_.kernel_error : facts_.error_before;
    open_error_ = where;
    // The first error of each slot keeps its text; later ones only raise its count.
    if (error) {
        error->more++;
        return;
    }
    error = KernelError{e.text, e.callback, e.driver, e.place, "", 0};
}

// A line of an error's dump names where the error happened: the function
// of its registers where its first line named none, else its work item.
void KernelFold::error_site(const KernelEvent &e)
{
    if (open_error_ == OpenError::none)
        return;
    KernelError &error = *(open_error_ == OpenError::in_sleep ? facts_.kernel_error : facts_.error_before);
    if (e.word == "Workqueue") {
        if (error.work.empty())
            error.work = e.callback;
    } else if (error.function.empty()) {
        // Function and module are set together, so that the module is the one of this function.
        error.function = e.callback;
        error.module = e.driver;
    }
}

// "active wakeup source", "last active wakeup source", Android's "pending
// wakeup sources".
void KernelFold::wakeup_source(const KernelEvent &e)
{
    // A line that names no source must not wipe out one named earlier.
    if (e.source.empty())
        return;
    facts_.wakeup_source = e.source;
    facts_.wakeup_source_said = e.word == "Pending Wakeup Sources" ? "pending wakeup sources"
                                : e.word == "active"               ? "active wakeup source"
                                                                   : "last active wakeup source";
}

// Only errors and their dumps are taken here: the event is not counted in events_ and does not
// reach the device times.
void KernelFold::add_before(const KernelEvent &e)
{
    if (e.kind == PmKind::kernel_error)
        kernel_error(e, OpenError::before);
    else if (e.kind == PmKind::error_site)
        error_site(e);
}

void KernelFold::refusal(const KernelEvent &e)
{
    LogFacts &f = facts_;
    f.refused = true;
    f.refused_dev = e.device;
    f.refused_errno = e.error;
    // Not prepared comes first, as that case needs no phase. An async device's line in the plain
    // suspend phase leaves the step empty; otherwise e.phase must be set.
    f.refused_step = e.kind == PmKind::device_not_prepared    ? "prepare"
                     : e.async && e.phase == PmPhase::suspend ? ""
                                                              : pm_phase_name(*e.phase);
    // Must come before the reset below, which keeps facts() from settling the same report a second
    // time.
    if (report_)
        f.refused_callback = report_->callback;
    report_.reset();
}

void KernelFold::add(const KernelEvent &e)
{
    events_++;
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
        // After an entry line the attempt is already open and these lines change nothing. Without
        // one, the first of them opens it, and bounded_ notes that no exit line is expected.
        if (!f.entered || f.exited) {
            begin_attempt(e);
            bounded_ = true;
            f.sleep_label.clear();
            f.deep = false;
        }
        break;
    case PmKind::restarting_tasks:
        // An attempt opened by an entry line runs on past this one until suspend_exit.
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
        // The first stamped line of the three wins; later ones do not move woke_us.
        if (f.entry_us && !f.exited && !f.woke_us && e.stamped)
            f.woke_us = e.usec;
        if (e.kind == PmKind::acpi_resumed && f.entry_us && e.usec >= *f.entry_us &&
            (!f.exit_us || e.usec <= *f.exit_us))
            f.resumed_from_s3 = true;
        break;
    case PmKind::callback_failed:
        // A second report would overwrite the one still held, so that one is settled first.
        if (report_)
            settle_report(f, *report_);
        report_ = CallbackReport{e.device, e.callback, e.error.value_or(0), e.word == "device_prepare"};
        break;
    case PmKind::device_refused:
    case PmKind::device_not_prepared:
        refusal(e);
        break;
    case PmKind::device_resume_failed:
        f.resume_dev = e.device;
        f.resume_errno = e.error;
        // An async device's line names no phase up to 6.0.
        f.resume_step = e.async && e.phase == PmPhase::resume ? "" : pm_phase_name(*e.phase);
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
        wakeup_source(e);
        break;
    case PmKind::suspend_abort:
        f.aborted = true;
        wakeup_source(e);
        break;
    case PmKind::wakeup_irq:
        f.wakeup_irq = e.count;
        f.wakeup_irq_name = e.source;
        break;
    case PmKind::pm_test_wait:
        f.pm_test_wait_s = e.count;
        break;
    case PmKind::kernel_error:
        // entered stays true after the attempt's exit, so an error after the wake-up still counts
        // as the sleep's.
        kernel_error(e, f.entered || in_sleep_phase_ ? OpenError::in_sleep : OpenError::before);
        break;
    case PmKind::error_site:
        error_site(e);
        break;
    default:
        break;
    }
}

LogFacts KernelFold::facts() const
{
    // The held report is settled in the copy only: its device line may still come through add()
    // and give better facts.
    LogFacts f = facts_;
    if (report_)
        settle_report(f, *report_);
    return f;
}

} // namespace quorvel_report
