// The statistics of a comparison of two runs: a proportion's interval, a
// test of two proportions and a rank test of two samples of times, each
// with the least p its sample sizes allow.
#ifndef QUORVEL_REPORT_STATISTICS_H
#define QUORVEL_REPORT_STATISTICS_H

#include "model/time_bins.h"

#include <cstdint>
#include <map>

namespace quorvel_report
{

struct Interval {
    double low = 0, high = 0;
};

// The Wilson score interval of successes / trials at 95 %; [0, 1] for no trials.
Interval wilson_interval(int64_t successes, int64_t trials);

// Whether a p counts against the level: p < level, strictly, and with a
// margin of a relative 1e-9 taken off the level, so that a p that is the
// level exactly (0 of 38 against 1 of 2 is 1/20) and came out a few units
// in the last place below it does not count as a change.
bool below_level(double p, double level);

// A test of two proportions k1 / n1 and k2 / n2, two-sided: Fisher's exact
// test (the probability, with both margins fixed, of every table no likelier
// than the one seen, a table within a relative 1e-7 of the seen one's
// likelihood counting as seen) where it sums at most kFisherTables tables,
// else the pooled z-test: where it takes over (100 000 failures, or as many
// sleeps that did not fail, on the smaller side) its p is within 1.6 % of
// Fisher's, and nearer beyond (SciPy's fisher_exact against it).
inline constexpr int64_t kFisherTables = 100'000;
struct ProportionTest {
    double p = 1;
    bool exact = true; // Fisher's, not the z-test
};
ProportionTest two_proportions(int64_t k1, int64_t n1, int64_t k2, int64_t n2);
// The least p two_proportions can give with n1 and n2 trials: none of the
// first failed, every one of the second; 1 when either has none.
double least_proportions_p(int64_t n1, int64_t n2);

struct RankTest {
    double u = 0; // Mann-Whitney U of the first sample
    double p = 1; // two-sided
    bool exact = false;
    // +1 when the second sample is stochastically the larger (U below its
    // mean m n / 2), -1 when the first is, 0 when neither.
    int second_larger = 0;
};

// The Mann-Whitney U test, two-sided: P(|U - m n / 2| >= the seen one).
// Exact, conditional on the ties (every way of splitting the values seen
// into the two samples equally likely, the distribution summed over the
// tied groups' counts), wherever that sum takes at most kExactSteps steps
// (some 30 ms): every pair of up to 50 sleeps against up to 90, 20 against
// 260, 5 against 1000 (values all apart take the sum the most steps), and
// larger pairs whose values fall in few bins (100 a side in three); else the
// normal approximation with the corrections for ties and for continuity,
// both sides then large and their values spread.
inline constexpr double kExactSteps = 3e7;
RankTest mann_whitney(const Sample &a, const Sample &b);
// The least p mann_whitney can give with m and n values: the two wholly
// apart, no value tied, 2 / C(m + n, m); 1 when either has none.
double least_rank_p(int64_t m, int64_t n);

} // namespace quorvel_report

#endif
