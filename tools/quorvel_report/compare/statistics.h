// The statistics of a comparison of two runs: a proportion's interval, a
// test of two proportions and a rank test of two samples of times.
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

// A test of two proportions k1 / n1 and k2 / n2, two-sided: Fisher's exact
// test (the probability, with both margins fixed, of every table no likelier
// than the one seen) where it sums at most kFisherTables tables, else the
// pooled z-test, whose normal approximation is then good to many digits.
inline constexpr int64_t kFisherTables = 100'000;
struct ProportionTest {
    double p = 1;
    bool exact = true; // Fisher's, not the z-test
};
ProportionTest two_proportions(int64_t k1, int64_t n1, int64_t k2, int64_t n2);

struct RankTest {
    double u = 0; // Mann-Whitney U of the first sample
    double p = 1; // two-sided
    bool exact = false;
};

// The Mann-Whitney U test, two-sided: exact where neither sample has more
// than kExactLimit values and no value repeats, else the normal
// approximation with the correction for ties and for continuity.
inline constexpr int64_t kExactLimit = 20;
RankTest mann_whitney(const Sample &a, const Sample &b);

} // namespace quorvel_report

#endif
