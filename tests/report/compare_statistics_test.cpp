// The statistics of quorvel-report --compare against known values, and the
// log-spaced bins that carry a device's times in the JSON.
#include "compare/comparison.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvel_report;

namespace
{

Sample sample_of(const std::vector<int> &values)
{
    Sample s;
    for (int v : values)
        s[v]++;
    return s;
}

TEST(CompareStatistics, WilsonIntervalOfKnownProportions)
{
    struct Case {
        int64_t k, n;
        double low, high;
    } const cases[] = {
        {81, 263, 0.255289, 0.366210}, // Wilson's own worked example
        {0, 10, 0.0, 0.277533},        // z^2 / (n + z^2) above, 0 below
        {10, 10, 0.722467, 1.0},
    };
    for (const auto &c : cases) {
        const Interval i = wilson_interval(c.k, c.n);
        EXPECT_NEAR(i.low, c.low, 1e-6) << c.k << "/" << c.n;
        EXPECT_NEAR(i.high, c.high, 1e-6) << c.k << "/" << c.n;
    }
    const Interval none = wilson_interval(0, 0);
    EXPECT_EQ(none.low, 0);
    EXPECT_EQ(none.high, 1);
}

TEST(CompareStatistics, TwoProportionsFisherExactOrPooledZ)
{
    struct Case {
        const char *what;
        int64_t k1, n1, k2, n2;
        double p;
        bool exact;
    } const cases[] = {
        {"the lady tasting tea", 3, 4, 1, 4, 0.485714, true},
        {"the textbook's studying men and women", 1, 12, 9, 12, 0.002759, true},
        {"no failure on either side", 0, 500, 0, 400, 1.0, true},
        {"the same rate", 5, 100, 5, 100, 1.0, true},
        // Too many tables to sum: z = 0.0016 / 0.000567 = 2.824 (by hand), p = 2 (1 - Phi(z)).
        {"a million sleeps a side", 200'000, 1'000'000, 201'600, 1'000'000, 0.004740, false},
    };
    for (const auto &c : cases) {
        const ProportionTest t = two_proportions(c.k1, c.n1, c.k2, c.n2);
        EXPECT_NEAR(t.p, c.p, 1e-6) << c.what;
        EXPECT_EQ(t.exact, c.exact) << c.what;
    }
}

TEST(CompareStatistics, MannWhitneyExactForSmallSamples)
{
    // R's wilcox.test example (x: 10 values, y: 5, times 100): W = 35, one-sided
    // p 0.1272, so two-sided 0.2544, from all 3003 orderings.
    const Sample x = sample_of({80, 83, 189, 104, 145, 138, 191, 164, 73, 146});
    const Sample y = sample_of({115, 88, 90, 74, 121});
    const RankTest t = mann_whitney(x, y);
    EXPECT_TRUE(t.exact);
    EXPECT_EQ(t.u, 35);
    EXPECT_NEAR(t.p, 0.254412, 1e-6);
    const RankTest swapped = mann_whitney(y, x);
    EXPECT_EQ(swapped.u, 15);
    EXPECT_NEAR(swapped.p, t.p, 1e-12);
    // Wholly apart: 2 / C(6, 3) = 0.1, the least p three values a side allow.
    EXPECT_NEAR(mann_whitney(sample_of({1, 2, 3}), sample_of({4, 5, 6})).p, 0.1, 1e-12);
}

TEST(CompareStatistics, MannWhitneyNormalWithTiesAndContinuity)
{
    // Ties: the normal approximation, its variance less sum(t^3 - t) / (N (N - 1))
    // and 0.5 off |U - mn/2| (by hand: U = 8.5, p = 0.025280).
    const RankTest t = mann_whitney(sample_of({1, 2, 2, 3, 3, 3, 4}), sample_of({3, 4, 4, 5, 5, 6, 2, 7}));
    EXPECT_FALSE(t.exact);
    EXPECT_EQ(t.u, 8.5);
    EXPECT_NEAR(t.p, 0.025280, 1e-6);
    // Large samples shifted by half a spread: far below 0.001; the same: 1.
    Sample a, b;
    for (int v = 0; v < 400; v++) {
        a[v] = 1;
        b[v + 200] = 1;
    }
    EXPECT_LT(mann_whitney(a, b).p, 1e-20);
    EXPECT_NEAR(mann_whitney(a, a).p, 1.0, 1e-12);
    EXPECT_EQ(mann_whitney(sample_of({7, 7, 7}), sample_of({7, 7})).p, 1) << "every value the same";
    EXPECT_EQ(mann_whitney(Sample{}, b).p, 1) << "an empty side";
}

TEST(TimeBins, QuantilesWithinABinsHalfWidth)
{
    TimeBins bins;
    for (int64_t us = 1; us <= 1000; us++)
        bins.add(us * 1000); // 1 ms .. 1 s
    EXPECT_EQ(bins.sleeps, 1000);
    EXPECT_NEAR(bins.quantile_us(0.5), 500'000, 500'000 * 0.012);
    EXPECT_NEAR(bins.quantile_us(0.95), 950'000, 950'000 * 0.012);
    EXPECT_EQ(TimeBins::bin_of(0), 0);
    EXPECT_EQ(TimeBins::bin_of(1), 1);
    EXPECT_LT(TimeBins::bin_of(42), TimeBins::bin_of(43)) << "every whole us to 43 in a bin of its own";
    EXPECT_EQ(TimeBins{}.quantile_us(0.5), 0);
}

TEST(TimeBins, ReadBackFromJsonAndDamageRefused)
{
    TimeBins bins;
    for (int64_t us : {0, 5, 5, 1'520'676})
        bins.add(us);
    TimeBins back;
    ASSERT_TRUE(TimeBins::from_json(bins.to_json(), back));
    EXPECT_EQ(back.counts, bins.counts);
    EXPECT_EQ(back.sleeps, 4);
    for (const char *damaged :
         {R"({"1": 2})", "[[1]]", "[[1, 0]]", "[[-1, 2]]", "[[1, 2.5]]", "[[100000, 1]]", "[[1, 1000000000000]]"})
        EXPECT_FALSE(TimeBins::from_json(nlohmann::json::parse(damaged), back)) << damaged;
}

} // namespace
