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

// A tied group of the two samples pooled: how many of the smaller sample
// it holds, how many in all, and twice its mean rank (an integer).
struct TiedGroup {
    int64_t small = 0, total = 0, score = 0;
};

std::vector<TiedGroup> tied_groups(const Sample &small, const Sample &large)
{
    std::map<int, TiedGroup> pooled;
    for (const auto &[value, count] : small) {
        pooled[value].small += count;
        pooled[value].total += count;
    }
    for (const auto &[value, count] : large)
        pooled[value].total += count;
    std::vector<TiedGroup> groups;
    int64_t below = 0;
    for (auto &[value, g] : pooled) {
        g.score = 2 * below + g.total + 1;
        below += g.total;
        groups.push_back(g);
    }
    return groups;
}

// The distribution of the smaller sample's doubled rank sum over its m
// values, row j for j of them taken from the groups so far: lo the least
// sum such a row holds, p[s - lo] its probability.
struct SumRow {
    int64_t lo = 0;
    std::vector<double> p;
    bool empty() const
    {
        return p.empty();
    }
    int64_t hi() const
    {
        return lo + static_cast<int64_t>(p.size()) - 1;
    }
};

// The steps the exact sum takes: every row's width times the counts a
// group can add to it, group by group.
double exact_steps(const std::vector<TiedGroup> &groups, int64_t m)
{
    std::vector<int64_t> lo(m + 1, -1), hi(m + 1, -1);
    lo[0] = hi[0] = 0;
    double steps = 0;
    for (const auto &g : groups) {
        std::vector<int64_t> next_lo = lo, next_hi = hi;
        for (int64_t j = 0; j <= m; j++) {
            if (hi[j] < 0)
                continue;
            const int64_t most = std::min(g.total, m - j);
            steps += static_cast<double>(hi[j] - lo[j] + 1) * static_cast<double>(most + 1);
            for (int64_t k = 1; k <= most; k++) {
                const int64_t l = lo[j] + k * g.score, h = hi[j] + k * g.score;
                next_lo[j + k] = next_lo[j + k] < 0 ? l : std::min(next_lo[j + k], l);
                next_hi[j + k] = std::max(next_hi[j + k], h);
            }
        }
        lo.swap(next_lo);
        hi.swap(next_hi);
        if (steps > kExactSteps)
            break;
    }
    return steps;
}

// The distribution of the doubled rank sum of m values drawn without
// replacement from the pooled groups, group by group: of r values still to
// draw from the rest, k from a group of t with the hypergeometric
// probability C(t, k) C(rest - t, r - k) / C(rest, r).
SumRow rank_sum_distribution(const std::vector<TiedGroup> &groups, int64_t m)
{
    std::vector<SumRow> rows(m + 1);
    rows[0].p = {1.0};
    int64_t rest = 0;
    for (const auto &g : groups)
        rest += g.total;
    for (const auto &g : groups) {
        std::vector<SumRow> next(m + 1);
        // Each target row's range first, then the sums.
        for (int64_t j = 0; j <= m; j++) {
            if (rows[j].empty())
                continue;
            const int64_t r = m - j;
            for (int64_t k = std::max<int64_t>(0, r - (rest - g.total)); k <= std::min(g.total, r); k++) {
                SumRow &to = next[j + k];
                const int64_t lo = rows[j].lo + k * g.score, hi = rows[j].hi() + k * g.score;
                if (to.empty()) {
                    to.lo = lo;
                    to.p.assign(hi - lo + 1, 0.0);
                } else if (lo < to.lo || hi > to.hi()) {
                    const int64_t new_lo = std::min(lo, to.lo), new_hi = std::max(hi, to.hi());
                    std::vector<double> wider(new_hi - new_lo + 1, 0.0);
                    std::copy(to.p.begin(), to.p.end(), wider.begin() + (to.lo - new_lo));
                    to.lo = new_lo;
                    to.p.swap(wider);
                }
            }
        }
        for (int64_t j = 0; j <= m; j++) {
            if (rows[j].empty())
                continue;
            const int64_t r = m - j;
            for (int64_t k = std::max<int64_t>(0, r - (rest - g.total)); k <= std::min(g.total, r); k++) {
                const double h =
                    std::exp(log_choose(g.total, k) + log_choose(rest - g.total, r - k) - log_choose(rest, r));
                SumRow &to = next[j + k];
                double *out = to.p.data() + (rows[j].lo + k * g.score - to.lo);
                for (size_t s = 0; s < rows[j].p.size(); s++)
                    out[s] += h * rows[j].p[s];
            }
        }
        rest -= g.total;
        rows.swap(next);
    }
    return rows[m];
}

// P(|R - m (N + 1)| >= deviation) for the smaller sample's doubled rank
// sum R: every sum is an integer, so the tail is taken exactly.
double exact_p(const std::vector<TiedGroup> &groups, int64_t m, int64_t total, int64_t deviation)
{
    const SumRow sums = rank_sum_distribution(groups, m);
    const int64_t mean = m * (total + 1);
    double p = 0;
    for (size_t i = 0; i < sums.p.size(); i++) {
        const int64_t s = sums.lo + static_cast<int64_t>(i);
        if (std::llabs(s - mean) >= deviation)
            p += sums.p[i];
    }
    return std::min(1.0, p);
}

double normal_p(double u, int64_t m, int64_t n, const std::vector<TiedGroup> &groups)
{
    const double total = static_cast<double>(m + n);
    double ties = 0;
    for (const auto &g : groups)
        ties += std::pow(static_cast<double>(g.total), 3) - static_cast<double>(g.total);
    const double variance =
        static_cast<double>(m) * static_cast<double>(n) / 12.0 * ((total + 1) - ties / (total * (total - 1)));
    if (variance <= 0)
        return 1; // every value the same: no difference to see
    const double z =
        std::max(0.0, std::fabs(u - static_cast<double>(m) * static_cast<double>(n) / 2.0) - 0.5) / std::sqrt(variance);
    return std::erfc(z / std::sqrt(2.0));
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

bool below_level(double p, double level)
{
    return p < level * (1 - 1e-9);
}

ProportionTest two_proportions(int64_t k1, int64_t n1, int64_t k2, int64_t n2)
{
    const int64_t k = k1 + k2, first = std::max<int64_t>(0, k - n2), last = std::min(k, n1);
    if (last - first >= kFisherTables)
        return {pooled_z_p(k1, n1, k2, n2), false};
    auto log_weight = [&](int64_t x) { return log_choose(n1, x) + log_choose(n2, k - x); };
    double most = log_weight(first);
    for (int64_t x = first; x <= last; x++)
        most = std::max(most, log_weight(x));
    // Tables as likely as the one seen count too, whatever rounding says.
    const double seen = log_weight(k1) + 1e-7;
    // Each table's likelihood against the likeliest one's, over their sum:
    // the p is a ratio of sums near 1, not of numbers near the underflow.
    double tail = 0, all = 0;
    for (int64_t x = first; x <= last; x++) {
        const double w = std::exp(log_weight(x) - most);
        all += w;
        if (log_weight(x) <= seen)
            tail += w;
    }
    return {std::min(1.0, tail / all), true};
}

double least_proportions_p(int64_t n1, int64_t n2)
{
    return n1 > 0 && n2 > 0 ? two_proportions(0, n1, n2, n2).p : 1;
}

RankTest mann_whitney(const Sample &a, const Sample &b)
{
    const int64_t m = size_of(a), n = size_of(b);
    RankTest t;
    if (m == 0 || n == 0)
        return t;
    const bool a_smaller = m <= n;
    const std::vector<TiedGroup> groups = a_smaller ? tied_groups(a, b) : tied_groups(b, a);
    // Twice the first sample's rank sum, each tied group at its mean rank.
    int64_t small_sum = 0;
    for (const auto &g : groups)
        small_sum += g.small * g.score;
    const int64_t small = std::min(m, n), large = std::max(m, n);
    const int64_t small_u2 = small_sum - small * (small + 1);
    const int64_t u2 = a_smaller ? small_u2 : 2 * m * n - small_u2;
    t.u = u2 / 2.0;
    t.second_larger = u2 < m * n ? 1 : u2 > m * n ? -1 : 0;
    const int64_t deviation = std::llabs(u2 - m * n);
    if (exact_steps(groups, small) <= kExactSteps) {
        t.exact = true;
        t.p = exact_p(groups, small, m + n, deviation);
        return t;
    }
    t.p = normal_p(t.u, small, large, groups);
    return t;
}

double least_rank_p(int64_t m, int64_t n)
{
    return m > 0 && n > 0 ? std::min(1.0, 2 * std::exp(-log_choose(m + n, m))) : 1;
}

} // namespace quorvel_report
