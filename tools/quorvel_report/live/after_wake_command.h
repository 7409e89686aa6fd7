// --after-wake: the user's command run after a wake-up, through /bin/sh -c,
// to check the board (a USB device back, a network link up). It runs in a
// process group of its own with /dev/null as its standard input and its
// standard output and error to the report, none of the report's other
// descriptors open in it; at the time limit, or at a stop signal to the
// report, its whole group is killed.
#ifndef QUORVEL_REPORT_AFTER_WAKE_COMMAND_H
#define QUORVEL_REPORT_AFTER_WAKE_COMMAND_H

#include "model/after_wake.h"

#include <string>

namespace quorvel_report
{

// Runs command and waits for it, up to timeout_s: how it ended and the
// first AfterWakeCheck::kOutputBytes of its output.
AfterWakeCheck run_after_wake(const std::string &command, double timeout_s);

} // namespace quorvel_report

#endif
