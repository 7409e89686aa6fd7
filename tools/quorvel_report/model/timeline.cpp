/*
 * Folds a run's sleeps, one add call each and in order, into a bounded list of bins. A call takes
 * the last bin or opens a new one, merging neighbours first when the list is full, then places the
 * sleep on the axis after the previous one and adds its verdict, length and counter growth to the
 * bin. The previous sleep's end is carried between calls twice, on the axis and by its stamps, so
 * that the awake gap can be measured by the stamps and laid on the axis.
 */
#include "model/timeline.h"

#include "model/run_model.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

// A sleep's ends in ms by its stamps: --live's CLOCK_BOOTTIME, else
// quorvel's wall-clock stamps.
std::optional<int64_t> start_ms(const Sleep &s)
{
    if (s.start_ms)
        return s.start_ms;
    return s.start_time ? std::optional<int64_t>(*s.start_time * 1000) : std::nullopt;
}

std::optional<int64_t> end_ms(const Sleep &s)
{
    if (s.end_ms && s.ended)
        return s.end_ms;
    return s.end_time && s.ended ? std::optional<int64_t>(*s.end_time * 1000) : std::nullopt;
}

// The awake phase before the sleep, by the stamps where they are sane (not
// backwards, nor more than a day beyond what was asked), else as asked.
double awake_before(const Sleep &s, std::optional<int64_t> last_end_ms, std::optional<int> asked_awake)
{
    const auto start = start_ms(s);
    const double asked = asked_awake.value_or(0);
    if (!start || !last_end_ms)
        return asked;
    const double gap = static_cast<double>(*start - *last_end_ms) / 1000;
    // With 10 s asked, gaps from 0 to 86410 s are taken as measured; others give 10.
    return gap >= 0 && gap <= asked + 86400 ? gap : asked;
}

double sleep_length(const Sleep &s, std::optional<int> asked_sleep)
{
    if (s.millis)
        return static_cast<double>(*s.millis) / 1000;
    if (s.seconds)
        return static_cast<double>(*s.seconds);
    return asked_sleep.value_or(0);
}

} // namespace

void Timeline::merge_pairs()
{
    // Twice as many cycles in half as many bins.
    const size_t half = bins.size() / 2;
    for (size_t i = 0; i < half; i++) {
        CycleBin a = bins[2 * i];
        const CycleBin &b = bins[2 * i + 1];
        a.cycles += b.cycles;
        a.pass += b.pass;
        a.fail += b.fail;
        a.unknown += b.unknown;
        a.sleep_seconds += b.sleep_seconds;
        a.timed += b.timed;
        // b is the later of the pair, so its reading and its end replace a's, while a keeps its
        // own first and start_s.
        if (b.counter)
            a.counter = b.counter;
        a.end_s = b.end_s;
        a.asleep_s += b.asleep_s;
        a.early += b.early;
        a.late += b.late;
        a.grown += b.grown;
        a.stalls += b.stalls;
        a.growth += b.growth;
        // Slot i is never ahead of the pair being read, 2i and 2i + 1, so the merge works in
        // place.
        bins[i] = a;
    }
    bins.resize(half);
    per_bin *= 2;
}

void Timeline::add(const Sleep &s, std::optional<int> asked_sleep, std::optional<int> asked_awake)
{
    if (bins.empty() || bins.back().cycles >= per_bin) {
        if (bins.size() >= max_bins)
            merge_pairs();
        // Tested again because the merge doubled per_bin: 256 full bins of 1 cycle become 128 full
        // bins of 2, and a new one opens.
        if (bins.empty() || bins.back().cycles >= per_bin) {
            CycleBin b;
            b.first = s.number;
            bins.push_back(b);
        }
    }
    CycleBin &b = bins.back();
    const double start = any_ ? end_s_ + awake_before(s, last_end_ms_, asked_awake) : 0;
    any_ = true;
    const double length = sleep_length(s, asked_sleep);
    if (b.cycles == 0)
        b.start_s = start;
    end_s_ = b.end_s = start + length;
    b.asleep_s += length;
    const auto end = end_ms(s);
    const auto begin = start_ms(s);
    // Without an end stamp, the start plus the length stands in; with neither, the next awake
    // phase falls back to the time asked for.
    last_end_ms_ = end     ? end
                   : begin ? std::optional<int64_t>(*begin + static_cast<int64_t>(length * 1000))
                           : std::nullopt;
    b.cycles++;
    (s.verdict == Verdict::pass ? b.pass : s.verdict == Verdict::fail ? b.fail : b.unknown)++;
    if (s.seconds) {
        b.sleep_seconds += *s.seconds;
        b.timed++;
    }
    if (s.counter_after)
        b.counter = s.counter_after;
    if (s.failure == FailureClass::woke_early)
        b.early++;
    if (s.failure == FailureClass::woke_late)
        b.late++;
    if (s.counter_before && s.counter_after) {
        // The count is 32 bits and may wrap: its growth modulo 2^32, taken
        // without an overflow of int.
        const uint32_t moved = static_cast<uint32_t>(*s.counter_after) - static_cast<uint32_t>(*s.counter_before);
        // A wrap from 2147483647 to -2147483648 gives 1, while a drop from 7 to 0 gives -7 and
        // counts as a stall.
        const long long growth = static_cast<int32_t>(moved);
        b.grown++;
        b.growth += growth;
        b.stalls += growth <= 0;
    }
}

} // namespace quorvel_report
