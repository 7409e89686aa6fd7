// The power of --compare's tests, by simulation and by the binomial sum.
#include "compare/power.h"

#include "compare/comparison.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorvel_report
{

namespace
{

TimeBins lognormal_times(int64_t count, double median_us, std::mt19937_64 &random)
{
    std::lognormal_distribution<double> times(std::log(median_us), kPowerSigma);
    TimeBins bins;
    for (int64_t i = 0; i < count; i++)
        bins.add(std::llround(times(random)));
    return bins;
}

// log P(X = k) for X binomial of n trials at rate.
double log_binomial(int64_t n, int64_t k, double rate)
{
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(rate) +
           (n - k) * std::log1p(-rate);
}

} // namespace

double slowdown_power(int64_t m, int64_t n, double ratio, double level, int trials, uint32_t seed)
{
    std::mt19937_64 random(seed);
    int found = 0;
    for (int t = 0; t < trials; t++) {
        const TimeBins base = lognormal_times(m, kPowerMedianUs, random);
        const TimeBins now = lognormal_times(n, kPowerMedianUs * ratio, random);
        found += device_change("", true, base, now, level).change == Change::up;
    }
    return trials > 0 ? static_cast<double>(found) / trials : 0;
}

double failure_power(int64_t n1, int64_t n2, double rate, double level)
{
    if (n1 <= 0 || n2 <= 0)
        return 0;
    // The least failed of n2 that the test finds against none of n1: its p
    // falls as they rise.
    int64_t low = 1, high = n2 + 1;
    while (low < high) {
        const int64_t k = (low + high) / 2;
        if (below_level(two_proportions(0, n1, k, n2).p, level))
            high = k;
        else
            low = k + 1;
    }
    // The shorter of the two sums: the tail from there, or 1 less the rest.
    const bool from_below = low < n2 - low;
    double sum = 0;
    for (int64_t k = from_below ? 0 : low; k <= (from_below ? low - 1 : n2); k++)
        sum += std::exp(log_binomial(n2, k, rate));
    return std::clamp(from_below ? 1 - sum : sum, 0.0, 1.0);
}

double rate_found(int64_t n1, int64_t n2, double power, double level)
{
    double low = 0, high = 1;
    if (failure_power(n1, n2, 1, level) < power)
        return 1;
    for (int i = 0; i < 40; i++) {
        const double mid = (low + high) / 2;
        (failure_power(n1, n2, mid, level) >= power ? high : low) = mid;
    }
    return high;
}

} // namespace quorvel_report
