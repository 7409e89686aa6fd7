// The board's check after a wake-up (--after-wake) in the sleep's verdict:
// a check that failed fails the sleep, class "after wake", with the
// command's first line of output in the reason.
#ifndef QUORVEL_REPORT_AFTER_WAKE_CHECK_H
#define QUORVEL_REPORT_AFTER_WAKE_CHECK_H

#include "model/after_wake.h"
#include "model/run_model.h"

#include <string>

namespace quorvel_report
{

// "after wake: `lsusb -d 1d6b:0002` exited 1: <its first line>", "... timed
// out after 30 s", "... was killed by SIGSEGV", "... could not be started".
std::string after_wake_text(const AfterWakeCheck &c);

// A failed check fails the sleep (a sleep that failed already keeps its
// class, the check's text after its reason); one ended by a stop signal to
// the report is a note.
void judge_after_wake(Sleep &s, const AfterWakeCheck &c);

} // namespace quorvel_report

#endif
