// The exit statuses of a run and of a log, and their ranking.
#ifndef QUORVEL_REPORT_RUN_STATUS_H
#define QUORVEL_REPORT_RUN_STATUS_H

namespace quorvel_report
{

// The exit status of a run and of a log (3 is wrong usage, the program's).
// kVerifiedExceptDamaged: no sleep failed and some were confirmed, but lines
// of quorvel's are damaged, and the verdicts they cost are unknown.
inline constexpr int kPassed = 0, kFailed = 1, kNotQuorvel = 2, kNothingVerified = 4, kVerifiedExceptDamaged = 5;
// The worse of two of them: wrong usage, not a quorvel log, failed, nothing
// verified, verified except where damaged, passed.
int worse_status(int a, int b);

} // namespace quorvel_report

#endif
