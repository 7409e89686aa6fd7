// The timeline's bins: a run's cycles in bins of equal size, on the run's
// time axis.
#ifndef QUORVEL_REPORT_TIMELINE_H
#define QUORVEL_REPORT_TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel_report
{

struct Sleep;

// The run's cycles in at most max_bins bins of equal size, for the timeline.
// Each bin also lies on the run's time axis: seconds from the first sleep's
// start, each sleep at its length and each awake phase at the time between
// the sleeps around it, where the stamps give them; at the length asked for
// where they do not (a clock that jumped, a sleep without its end), so that
// a step of the wall clock cannot stretch or fold the axis.
struct CycleBin {
    int first = 0, cycles = 0; // sleep numbers first .. first + cycles - 1
    int pass = 0, fail = 0, unknown = 0;
    int64_t sleep_seconds = 0;  // summed over the sleeps of known length
    int timed = 0;              // how many of them
    std::optional<int> counter; // the last reading in the bin
    // On the time axis: the first sleep's start, the last one's end, and
    // the time asleep between them.
    double start_s = 0, end_s = 0, asleep_s = 0;
    int early = 0, late = 0; // sleeps that failed by waking early, late
    // The counter across the bin's sleeps with readings on both sides: how
    // many, how much it grew over them, and the sleeps it did not grow in.
    int grown = 0, stalls = 0;
    long long growth = 0;
};

struct Timeline {
    static constexpr size_t kMaxBins = 256;
    explicit Timeline(size_t max = kMaxBins) : max_bins(max)
    {
    }
    size_t max_bins;
    int per_bin = 1;
    std::vector<CycleBin> bins;
    // The sleep after the run's sleeps so far on the time axis, asked: the
    // sleep and awake times asked for, which stand in for a length that the
    // stamps do not give.
    void add(const Sleep &s, std::optional<int> asked_sleep = std::nullopt,
             std::optional<int> asked_awake = std::nullopt);

  private:
    void merge_pairs();
    // The last sleep's end: on the axis, and by its stamps (ms).
    bool any_ = false;
    double end_s_ = 0;
    std::optional<int64_t> last_end_ms_;
};

} // namespace quorvel_report

#endif
