// The timeline's bins: a run's cycles in bins of equal size.
#ifndef QUORVEL_REPORT_TIMELINE_H
#define QUORVEL_REPORT_TIMELINE_H

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel_report
{

struct Sleep;

// The run's cycles in at most kMaxBins bins of equal size, for the timeline.
struct CycleBin {
    int first = 0, cycles = 0; // sleep numbers first .. first + cycles - 1
    int pass = 0, fail = 0, unknown = 0;
    int64_t sleep_seconds = 0;  // summed over the sleeps of known length
    int timed = 0;              // how many of them
    std::optional<int> counter; // the last reading in the bin
};

struct Timeline {
    static constexpr size_t kMaxBins = 256;
    int per_bin = 1;
    std::vector<CycleBin> bins;
    void add(const Sleep &s);
};

} // namespace quorvel_report

#endif
