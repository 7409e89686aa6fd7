#include "model/timeline.h"

#include "model/run_model.h"

namespace quorvel_report
{

void Timeline::add(const Sleep &s)
{
    if (bins.empty() || bins.back().cycles >= per_bin) {
        if (bins.size() == kMaxBins) {
            // Twice as many cycles in half as many bins.
            for (size_t i = 0; i < kMaxBins / 2; i++) {
                CycleBin &a = bins[2 * i], &b = bins[2 * i + 1];
                a.cycles += b.cycles;
                a.pass += b.pass;
                a.fail += b.fail;
                a.unknown += b.unknown;
                a.sleep_seconds += b.sleep_seconds;
                a.timed += b.timed;
                if (b.counter)
                    a.counter = b.counter;
                bins[i] = a;
            }
            bins.resize(kMaxBins / 2);
            per_bin *= 2;
        }
        if (bins.empty() || bins.back().cycles >= per_bin) {
            CycleBin b;
            b.first = s.number;
            bins.push_back(b);
        }
    }
    CycleBin &b = bins.back();
    b.cycles++;
    (s.verdict == Verdict::pass ? b.pass : s.verdict == Verdict::fail ? b.fail : b.unknown)++;
    if (s.seconds) {
        b.sleep_seconds += *s.seconds;
        b.timed++;
    }
    if (s.counter_after)
        b.counter = s.counter_after;
}

} // namespace quorvel_report
