// Wilson's interval, Fisher's exact test and the Mann-Whitney U test.
#include "compare/statistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvel_report
{

namespace
{

constexpr double kZ95 = 1.959963984540054;

double log_choose(int64_t n, int64_t k)
{
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

int64_t size_of(const Sample &s)
{
    int64_t n = 0;
    for (const auto &[value, count] : s)
        n += count;
    return n;
}

// The number of orderings of m and n distinct values that give each U, 0 ..
// m * n, by the recurrence on whether the largest value is the first
// sample's (it then exceeds all n of the second) or the second's.
std::vector<double> u_counts(int64_t m, int64_t n)
{
    // counts[i][j][u] for i of the first and j of the second sample.
    std::vector<std::vector<std::vector<double>>> counts(
        m + 1, std::vector<std::vector<double>>(n + 1, std::vector<double>(m * n + 1, 0)));
    for (int64_t i = 0; i <= m; i++)
        for (int64_t j = 0; j <= n; j++) {
            if (i == 0 || j == 0) {
                counts[i][j][0] = 1;
                continue;
            }
            // Each vector holds m * n + 1 counts, zero beyond i * j.
            for (int64_t u = 0; u <= i * j; u++)
                counts[i][j][u] = (u >= j ? counts[i - 1][j][u - j] : 0) + counts[i][j - 1][u];
        }
    return counts[m][n];
}

double exact_p(double u, int64_t m, int64_t n)
{
    const std::vector<double> counts = u_counts(m, n);
    double below = 0, above = 0, all = 0;
    for (size_t k = 0; k < counts.size(); k++) {
        all += counts[k];
        if (static_cast<double>(k) <= u)
            below += counts[k];
        if (static_cast<double>(k) >= u)
            above += counts[k];
    }
    return std::min(1.0, 2 * std::min(below, above) / all);
}

double pooled_z_p(int64_t k1, int64_t n1, int64_t k2, int64_t n2)
{
    const double pooled = static_cast<double>(k1 + k2) / static_cast<double>(n1 + n2);
    const double se = std::sqrt(pooled * (1 - pooled) * (1.0 / n1 + 1.0 / n2));
    if (se <= 0)
        return 1;
    const double z = std::fabs(static_cast<double>(k1) / n1 - static_cast<double>(k2) / n2) / se;
    return std::erfc(z / std::sqrt(2.0));
}

} // namespace

Interval wilson_interval(int64_t successes, int64_t trials)
{
    if (trials <= 0)
        return {0, 1};
    const double n = static_cast<double>(trials), p = successes / n, z2 = kZ95 * kZ95;
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double half = kZ95 / (1 + z2 / n) * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
    return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

ProportionTest two_proportions(int64_t k1, int64_t n1, int64_t k2, int64_t n2)
{
    const int64_t k = k1 + k2, first = std::max<int64_t>(0, k - n2), last = std::min(k, n1);
    if (last - first >= kFisherTables)
        return {pooled_z_p(k1, n1, k2, n2), false};
    const double denominator = log_choose(n1 + n2, k);
    auto log_p = [&](int64_t x) { return log_choose(n1, x) + log_choose(n2, k - x) - denominator; };
    // Tables as likely as the one seen count too, whatever rounding says.
    const double seen = log_p(k1) + 1e-7;
    double p = 0;
    for (int64_t x = first; x <= last; x++)
        if (log_p(x) <= seen)
            p += std::exp(log_p(x));
    return {std::min(1.0, p), true};
}

RankTest mann_whitney(const Sample &a, const Sample &b)
{
    const int64_t m = size_of(a), n = size_of(b);
    RankTest t;
    if (m == 0 || n == 0)
        return t;
    Sample both = a;
    for (const auto &[value, count] : b)
        both[value] += count;
    // The first sample's rank sum, each tied group at its mean rank.
    double rank_sum = 0, below = 0, ties = 0;
    bool tied = false;
    for (const auto &[value, count] : both) {
        const auto it = a.find(value);
        if (it != a.end())
            rank_sum += it->second * (below + (count + 1) / 2.0);
        below += count;
        ties += std::pow(static_cast<double>(count), 3) - count;
        tied |= count > 1;
    }
    t.u = rank_sum - m * (m + 1) / 2.0;
    if (!tied && m <= kExactLimit && n <= kExactLimit) {
        t.exact = true;
        t.p = exact_p(t.u, m, n);
        return t;
    }
    const double total = static_cast<double>(m + n);
    const double variance = m * n / 12.0 * ((total + 1) - ties / (total * (total - 1)));
    if (variance <= 0)
        return t; // every value the same: no difference to see
    const double z = std::max(0.0, std::fabs(t.u - m * n / 2.0) - 0.5) / std::sqrt(variance);
    t.p = std::erfc(z / std::sqrt(2.0));
    return t;
}

} // namespace quorvel_report
