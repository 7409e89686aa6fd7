/*
 * Counts times in logarithmic bins and answers quantiles from the counts alone. The counts and
 * their total change together in add, merge and from_json, because quantile_us takes its rank from
 * the total and walks the bins until their sum reaches it. The map's ascending keys make that walk
 * go from short times to long ones.
 */
#include "model/time_bins.h"

#include <algorithm>
#include <cmath>

namespace quorvel_report
{

int TimeBins::bin_of(int64_t usecs)
{
    if (usecs <= 0)
        return 0;
    // The logarithm needs a time above 0, hence the return before it. 1 us falls in bin 1 and 10
    // us in bin 101.
    return 1 + static_cast<int>(std::floor(kPerDecade * std::log10(static_cast<double>(usecs))));
}

double TimeBins::middle_us(int bin)
{
    return bin <= 0 ? 0 : std::pow(10.0, (bin - 0.5) / kPerDecade);
}

void TimeBins::add(int64_t usecs)
{
    counts[bin_of(usecs)]++;
    sleeps++;
}

void TimeBins::merge(const TimeBins &other)
{
    for (const auto &[bin, count] : other.counts)
        counts[bin] += count;
    sleeps += other.sleeps;
}

double TimeBins::quantile_us(double q) const
{
    // With 3 sleeps, q = 0.5 gives ceil(1.5) = 2; the minimum of 1 puts q = 0 on the first filled
    // bin.
    const int64_t rank = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * static_cast<double>(sleeps))));
    int64_t seen = 0;
    for (const auto &[bin, count] : counts) {
        seen += count;
        if (seen >= rank)
            return middle_us(bin);
    }
    return 0;
}

nlohmann::json TimeBins::to_json() const
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto &[bin, count] : counts)
        out.push_back({bin, count});
    return out;
}

bool TimeBins::from_json(const nlohmann::json &j, TimeBins &bins)
{
    bins = TimeBins{};
    if (!j.is_array())
        return false;
    for (const auto &pair : j) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
            return false;
        const int bin = pair[0].get<int>();
        const int64_t count = pair[1].get<int64_t>();
        // A bin beyond 10^20 us, or a count below 1 or beyond any run's, is
        // no histogram of times (and cannot overflow the sums).
        if (bin < 0 || bin > 20 * kPerDecade || count < 1 || count > kMaxCount)
            return false;
        // A bin listed twice adds up.
        bins.counts[bin] += count;
        bins.sleeps += count;
    }
    return true;
}

} // namespace quorvel_report
