// The statistics of quorvel-report --compare against known values, and the
// log-spaced bins that carry a device's times in the JSON.
#include "compare/comparison.h"
#include "compare/power.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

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

// The reference p-values of compare_reference/p_values.json, made by
// SciPy, R and exact rational sums (make_p_values.py says how).
const nlohmann::json &reference()
{
    static const nlohmann::json j = [] {
        std::ifstream in(QUORVEL_COMPARE_REFERENCE);
        return nlohmann::json::parse(in);
    }();
    return j;
}

Sample sample_from(const nlohmann::json &values)
{
    return sample_of(values.get<std::vector<int>>());
}

double relative_error(double p, double expected)
{
    return std::fabs(p - expected) / expected;
}

TEST(CompareStatistics, TwoProportionsAgreeWithScipyAndR)
{
    for (const char *kind : {"fisher", "pooled_z"})
        for (const auto &c : reference()[kind]) {
            const ProportionTest t = two_proportions(c["k1"], c["n1"], c["k2"], c["n2"]);
            EXPECT_LT(relative_error(t.p, c["p"]), 1e-9) << c["what"] << ": " << t.p;
            EXPECT_EQ(t.exact, std::string(kind) == "fisher") << c["what"];
        }
}

TEST(CompareStatistics, MannWhitneyExactWithTiesAgreesWithRationalSums)
{
    for (const auto &c : reference()["ranks"]) {
        const Sample a = sample_from(c["a"]), b = sample_from(c["b"]);
        const RankTest t = mann_whitney(a, b);
        EXPECT_TRUE(t.exact) << c["what"];
        EXPECT_EQ(t.u, c["u"].get<double>()) << c["what"];
        EXPECT_LT(relative_error(t.p, c["p"]), 1e-9) << c["what"] << ": " << t.p;
        // The other way round: the same p, U its complement, the other side larger.
        const RankTest swapped = mann_whitney(b, a);
        EXPECT_LT(relative_error(swapped.p, c["p"]), 1e-9) << c["what"];
        EXPECT_EQ(swapped.u, static_cast<double>(c["a"].size() * c["b"].size()) - t.u) << c["what"];
        EXPECT_EQ(swapped.second_larger, -t.second_larger) << c["what"];
    }
}

TEST(CompareStatistics, MannWhitneyNormalWhereBothSidesAreLargeAndSpread)
{
    for (const auto &c : reference()["normal_ranks"]) {
        const RankTest t = mann_whitney(sample_from(c["a"]), sample_from(c["b"]));
        EXPECT_FALSE(t.exact) << c["what"];
        EXPECT_EQ(t.u, c["u"].get<double>()) << c["what"];
        EXPECT_LT(relative_error(t.p, c["p"]), 1e-6) << c["what"] << ": " << t.p;
        EXPECT_EQ(t.second_larger, 1) << c["what"];
    }
    EXPECT_EQ(mann_whitney(sample_of({7, 7, 7}), sample_of({7, 7})).p, 1) << "every value the same";
    const RankTest empty = mann_whitney(Sample{}, sample_of({1, 2}));
    EXPECT_EQ(empty.p, 1) << "an empty side";
    EXPECT_EQ(empty.second_larger, 0);
}

// The exact sum's budget takes in every pair of up to 50 sleeps a side
// against up to 90, 20 against 260 and 5 against 1000: values all apart
// (every sleep in a bin of its own) take it the most steps, and wholly apart
// their p is the least the sizes allow. Larger pairs in few bins are exact too.
TEST(CompareStatistics, MannWhitneyIsExactForEveryPairOfTheSizesItsBudgetTakesIn)
{
    const std::pair<int, int> sizes[] = {{50, 90}, {20, 260}, {5, 1000}};
    for (const auto &[m, n] : sizes) {
        std::vector<int> first(m), second(n);
        for (int v = 0; v < m + n; v++)
            (v < m ? first[v] : second[v - m]) = v;
        const RankTest t = mann_whitney(sample_of(first), sample_of(second));
        EXPECT_TRUE(t.exact) << m << " against " << n;
        EXPECT_LT(relative_error(t.p, least_rank_p(m, n)), 1e-9) << m << " against " << n << ": " << t.p;
        EXPECT_TRUE(mann_whitney(sample_of(second), sample_of(first)).exact) << n << " against " << m;
    }
    std::vector<int> three_bins(100);
    for (int i = 0; i < 100; i++)
        three_bins[i] = i % 3;
    EXPECT_TRUE(mann_whitney(sample_of(three_bins), sample_of(three_bins)).exact) << "100 a side in three bins";
}

// The reference case of that name.
const nlohmann::json &reference_case(const char *kind, const std::string &what)
{
    for (const auto &c : reference()[kind])
        if (c["what"] == what)
            return c;
    ADD_FAILURE() << "no reference case " << what;
    static const nlohmann::json none = {{"p", 0}};
    return none;
}

TEST(CompareStatistics, APAtTheLevelIsNotBelowIt)
{
    const double twentieth = two_proportions(0, 38, 1, 2).p;
    EXPECT_NEAR(twentieth, reference_case("fisher", "a p that is the level exactly: 1/20")["p"], 1e-12);
    EXPECT_FALSE(below_level(twentieth, 0.05));
    EXPECT_FALSE(below_level(0.05 * (1 - 1e-15), 0.05)) << "a few units in the last place below";
    EXPECT_TRUE(below_level(reference_case("fisher", "six failures in six classes against none")["p"], 0.05));
    EXPECT_TRUE(below_level(0.0499, 0.05));
}

TEST(CompareStatistics, TheLeastPTheSizesAllow)
{
    EXPECT_LT(relative_error(least_proportions_p(1, 5),
                             reference_case("fisher", "the least p of one sleep against five")["p"]),
              1e-9);
    EXPECT_LT(relative_error(least_rank_p(5, 5), reference_case("ranks", "five a side wholly apart")["p"]), 1e-9);
    // The least is the least: no split of 5 against 5 values, nor any table
    // of 1 against 5 judged, gives less.
    for (int k2 = 0; k2 <= 5; k2++)
        for (int k1 = 0; k1 <= 1; k1++)
            EXPECT_GE(two_proportions(k1, 1, k2, 5).p, least_proportions_p(1, 5) * (1 - 1e-12)) << k1 << " " << k2;
    EXPECT_EQ(least_rank_p(0, 5), 1);
    EXPECT_EQ(least_proportions_p(20, 0), 1);
}

// Two runs of one distribution, 2000 pairs of them: each test flags at most
// its level's share of them (5 %, with a loose margin of three standard
// errors), seeded.
TEST(CompareStatistics, NoiseIsFlaggedAtMostAtTheLevel)
{
    constexpr int kPairs = 2000;
    std::mt19937_64 random(37);
    std::lognormal_distribution<double> times(std::log(30'000.0), 0.4);
    std::binomial_distribution<int> failed(40, 0.1);
    int ranks = 0, rates = 0, devices = 0;
    for (int pair = 0; pair < kPairs; pair++) {
        TimeBins a, b;
        for (int i = 0; i < 20; i++) {
            a.add(std::llround(times(random)));
            b.add(std::llround(times(random)));
        }
        const RankTest t = mann_whitney(a.counts, b.counts);
        EXPECT_TRUE(t.exact);
        ranks += below_level(t.p, kAlpha);
        devices += device_change("d", true, a, b, kAlpha).change != Change::same;
        rates += below_level(two_proportions(failed(random), 40, failed(random), 40).p, kAlpha);
    }
    const double bound = kPairs * kAlpha + 3 * std::sqrt(kPairs * kAlpha * (1 - kAlpha));
    EXPECT_LE(ranks, bound);
    EXPECT_LE(devices, ranks) << "a device's change is a significant test and more";
    EXPECT_LE(rates, bound);
    // Not a test that never flags: some pairs of noise do look apart.
    EXPECT_GT(ranks, 0);
    EXPECT_GT(rates, 0);
}

TEST(ComparePower, GrowsWithTheSlowdownAndTheSleepsAndIsTheLevelForNone)
{
    const double none = slowdown_power(20, 20, 1.0, kAlpha, 400);
    EXPECT_LE(none, kAlpha + 3 * std::sqrt(kAlpha * (1 - kAlpha) / 400)) << "a slowdown of 1 is noise";
    EXPECT_LT(slowdown_power(20, 20, 1.3, kAlpha, 400), slowdown_power(20, 20, 1.5, kAlpha, 400));
    EXPECT_LT(slowdown_power(10, 10, 1.5, kAlpha, 400), slowdown_power(40, 40, 1.5, kAlpha, 400));
    EXPECT_GT(slowdown_power(40, 40, 2.0, kAlpha, 400), 0.95);
    // Failures: 0 of 20 against k of 20 is found from k = 5 (Fisher's p
    // 0.106 at 4, 0.047 at 5: SciPy); with a rate of 1 every trial has 20.
    EXPECT_EQ(failure_power(20, 20, 1, kAlpha), 1);
    EXPECT_NEAR(failure_power(20, 20, 0.5, kAlpha), 1 - 0.005908966064453125, 1e-9) << "P(X >= 5), X ~ B(20, 1/2)";
    EXPECT_EQ(rate_found(3, 3, 0.8, kAlpha), 1) << "3 a side never reach 0.05";
    const double rate = rate_found(20, 20, 0.8, kAlpha);
    EXPECT_NEAR(failure_power(20, 20, rate, kAlpha), 0.8, 1e-6);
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
