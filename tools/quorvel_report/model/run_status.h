// The exit statuses of a run and of a log, and their ranking.
#ifndef QUORVEL_REPORT_RUN_STATUS_H
#define QUORVEL_REPORT_RUN_STATUS_H

namespace quorvel_report
{

// The exit status of a run and of a log (3 is wrong usage, the program's).
// kVerifiedExceptUntold: no sleep failed and some were confirmed, but some
// verdicts the log should have given are unknown: lines of quorvel's are
// damaged and cost them, or sleeps between the run's first and last (which
// a saved log of quorvel's never closes) could not be told.
inline constexpr int kPassed = 0, kFailed = 1, kNotQuorvel = 2, kNothingVerified = 4, kVerifiedExceptUntold = 5;
// The worse of two of them: wrong usage, not a quorvel log, failed, nothing
// verified, verified except where untold, passed.
int worse_status(int a, int b);

} // namespace quorvel_report

#endif
