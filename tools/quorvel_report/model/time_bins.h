// A device's times over many sleeps in bounded room: counts in bins spaced
// evenly on a log scale, 100 a decade (each 2.3 % wide), so that a median,
// a p95 and a rank test need no list of every sleep. A value is known to
// its bin's middle, within 1.2 %.
#ifndef QUORVEL_REPORT_TIME_BINS_H
#define QUORVEL_REPORT_TIME_BINS_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>

namespace quorvel_report
{

// A sample of values as counts per value, as a histogram's bins give it.
using Sample = std::map<int, int64_t>;

struct TimeBins {
    static constexpr int kPerDecade = 100;
    static constexpr int64_t kMaxCount = 1'000'000'000;
    // Bin 0 holds 0 us; bin k >= 1 the times from 10^((k-1)/100) us up to 10^(k/100).
    static int bin_of(int64_t usecs);
    static double middle_us(int bin);

    Sample counts; // sleeps per bin
    int64_t sleeps = 0;

    void add(int64_t usecs);
    void merge(const TimeBins &other);
    // The time of the sleep of rank ceil(q * sleeps) (q = 0.5: the median),
    // as its bin's middle; 0 when there are none.
    double quantile_us(double q) const;

    // [[bin, count], ...], smallest bin first.
    nlohmann::json to_json() const;
    // false when the JSON is not such a list.
    static bool from_json(const nlohmann::json &j, TimeBins &bins);
};

} // namespace quorvel_report

#endif
