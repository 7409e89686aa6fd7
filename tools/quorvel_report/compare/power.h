// How likely a comparison of given sizes is to find a change: a device
// slowed by a factor, by simulation through the comparison's own test and
// thresholds; a failure rate against none, exactly.
#ifndef QUORVEL_REPORT_POWER_H
#define QUORVEL_REPORT_POWER_H

#include <cstdint>

namespace quorvel_report
{

// The spread assumed of a device's times: lognormal, sigma 0.4 of the log
// (the fault lab guest's devices' p95 is 1.5 to 2.2 times their median:
// sigma 0.25 to 0.48), about a median of 30 ms.
inline constexpr double kPowerSigma = 0.4;
inline constexpr double kPowerMedianUs = 30'000;

// The trials a comparison runs to say its power: within some 5 % of it.
inline constexpr int kPowerTrials = 100;

// The share of `trials` simulated pairs, m times against n times the
// second slowed by `ratio`, that device_change calls slower at `level`
// (seeded: the same answer every time).
double slowdown_power(int64_t m, int64_t n, double ratio, double level, int trials, uint32_t seed = 1);

// The probability that the failures' test at `level` finds a rate of
// `rate` in n2 judged sleeps against none failed of n1.
double failure_power(int64_t n1, int64_t n2, double rate, double level);
// The least failure rate in n2 judged sleeps that the test finds against
// none of n1 with the power given; 1 when even every sleep failed is not.
double rate_found(int64_t n1, int64_t n2, double power, double level);

} // namespace quorvel_report

#endif
