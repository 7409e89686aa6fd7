/*
 * Reduces two JSON inputs to counts of judged and failed sleeps plus binned device times, tests
 * one against the other, and renders the result as Markdown tables or JSON. compare_side comes
 * first, once per input: it settles the kind of JSON, range-checks the counts before they are
 * added up, and fills a CompareSide. compare then takes both sides and fills a Comparison,
 * failures first, then devices, then what the test could have found. The verdict is not stored:
 * outcome() derives it from the rows and the too_few reasons, and both renderers call it.
 */
#include "compare/comparison.h"

#include "compare/power.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel_report
{

namespace
{

using nlohmann::json;

// Serves both as the JSON keys of device_samples and as the printed words. The index matches
// CompareSide::times and the value of DeviceChange::resume, so false must stay suspend and true
// resume.
const char *const kSides[2] = {"suspend", "resume"};

// A count as the JSON must give it: a whole number from 0 to kMaxCount (so
// 18.0, -1 and 5000000000 are damage, not 18, 0 and a truncation); false,
// with why naming the field, when it is not one or is missing and required.
bool read_count(const json &j, const std::string &where, const char *key, bool required, int64_t &count,
                std::string &why)
{
    // Cleared first, so a missing optional field reads as zero and the caller's previous value
    // cannot leak into it.
    count = 0;
    auto it = j.find(key);
    if (it == j.end()) {
        if (required)
            why = where + "." + key + " is missing";
        return !required;
    }
    // The parser stores 7 as unsigned, -7 as signed and 7.0 as a float, so a float fails here
    // whatever its value. The sign has to be settled before the uint64_t comparison below, where a
    // negative number would wrap to a huge one.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (!whole || it->get<uint64_t>() > static_cast<uint64_t>(TimeBins::kMaxCount)) {
        why = where + "." + key + " is " + it->dump() + ", not a count of sleeps (a whole number from 0 to " +
              std::to_string(TimeBins::kMaxCount) + ")";
        return false;
    }
    count = it->get<int64_t>();
    return true;
}

// Every failure class's count under `classes` that the JSON gives.
bool read_class_counts(const json &classes, const std::string &where, std::array<int64_t, kFailureClasses> &failed,
                       std::string &why)
{
    // The lookup goes by the known class names: a class left out counts as zero, and a key that
    // names no class is ignored.
    for (size_t c = 0; c < kFailureClasses; c++) {
        int64_t k = 0;
        if (!read_count(classes, where, failure_class_name(static_cast<FailureClass>(c)), false, k, why))
            return false;
        // Adds to what the array holds, so callers must pass in one that starts at zero.
        failed[c] += k;
    }
    return true;
}

// A run's summary's counts, checked before the fleet view's reading of the
// report adds them up.
bool check_run_counts(const json &run, const std::string &where, int64_t &sum, std::string &why)
{
    // The caller must have seen that the run is an object with a summary: operator[] on a const
    // json does not allow for a missing key.
    const json &summary = run["summary"];
    if (!summary.is_object()) {
        why = where + ".summary is not an object";
        return false;
    }
    int64_t k = 0;
    for (const char *key : {"confirmed", "failed", "sleeps", "unknown"}) {
        // Tells the fields apart by first letter: confirmed and failed must be there, sleeps and
        // unknown may be missing. Another key added to the list needs this test looked at again.
        const bool required = key[0] != 's' && key[0] != 'u';
        if (!read_count(summary, where + ".summary", key, required, k, why))
            return false;
        // Despite its name, sum is the run's largest single count. A run with 10 confirmed, 2
        // failed and 12 sleeps gives 12. Adding these maxima over the runs bounds the total of
        // each field at once, since no field can add up to more than the maxima do.
        sum = std::max(sum, k);
    }
    std::array<int64_t, kFailureClasses> failed{};
    auto classes = summary.find("classes");
    if (classes != summary.end() && !read_class_counts(*classes, where + ".summary.classes", failed, why))
        return false;
    sum = std::max(sum, *std::max_element(failed.begin(), failed.end()));
    return true;
}

// One run's device times, per side, added to the side's.
bool read_device_samples(const json &samples, const std::string &where, CompareSide &side, std::string &why)
{
    // Bins can be merged and compared only when they cover the same spans of time, so another
    // layout is refused, not converted.
    auto layout = samples.find("bins_per_decade");
    if (layout == samples.end() || *layout != TimeBins::kPerDecade) {
        why = where + ".bins_per_decade is " + (layout == samples.end() ? "missing" : layout->dump()) +
              ": the times are read in bins of " + std::to_string(TimeBins::kPerDecade) + " a decade";
        return false;
    }
    // Both sides have to be present as objects, though either may be empty.
    for (int s = 0; s < 2; s++) {
        auto devices = samples.find(kSides[s]);
        if (devices == samples.end() || !devices->is_object()) {
            why = "device_samples without its " + std::string(kSides[s]) + " side";
            return false;
        }
        for (const auto &[device, list] : devices->items()) {
            TimeBins bins;
            if (!TimeBins::from_json(list, bins)) {
                why = "damaged device_samples of " + device;
                return false;
            }
            // The first run to time a device creates its entry and later runs add to it. A failure
            // further on leaves the devices merged so far in place, so a side is of no use once
            // this returns false.
            side.times[s][device].merge(bins);
        }
    }
    return true;
}

// Relies on compare_input having found runs to be an array. The ranges are checked before
// board_row adds the counts up, and the device times are read last.
bool report_side(const json &j, CompareSide &side, std::string &why)
{
    const json &runs = j["runs"];
    // Each run's counts within range, and their sums over the runs too.
    int64_t sleeps = 0;
    // A run that is no object or has no summary is passed over here and left for board_row to
    // judge.
    for (size_t r = 0; r < runs.size(); r++) {
        int64_t most = 0;
        if (runs[r].is_object() && runs[r].contains("summary") &&
            !check_run_counts(runs[r], "runs[" + std::to_string(r) + "]", most, why))
            return false;
        sleeps += most;
    }
    // With every field's total bounded by this sum, none of them can go past kMaxCount when the
    // runs are added up.
    if (sleeps > TimeBins::kMaxCount) {
        why = "runs of more than " + std::to_string(TimeBins::kMaxCount) + " sleeps in all";
        return false;
    }
    BoardRow row;
    if (!board_row(side.name, j, row)) {
        why = "a run without its summary or verdicts";
        return false;
    }
    // The cast makes the addition 64 bits wide, whatever the width of the row's own fields.
    side.judged = static_cast<int64_t>(row.confirmed) + row.failed;
    std::copy(row.by_class.begin(), row.by_class.end(), side.failed.begin());
    // A run without device_samples is no error: it adds to the failure counts but not to the
    // times.
    for (size_t r = 0; r < runs.size(); r++) {
        auto samples = runs[r].find("device_samples");
        if (samples != runs[r].end() &&
            !read_device_samples(*samples, "runs[" + std::to_string(r) + "].device_samples", side, why))
            return false;
    }
    return true;
}

// A fleet JSON's total: its counts by class (no device times: a fleet JSON
// has none).
bool fleet_side(const json &j, CompareSide &side, std::string &why)
{
    // compare_input has already found total to be an object. failed_by_class has to be present
    // too, even if it names no class, since a missing one could be mistaken for a fleet without
    // failures.
    const json &total = j["total"];
    auto by_class = total.find("failed_by_class");
    if (by_class == total.end() || !by_class->is_object()) {
        why = "a total without failed_by_class";
        return false;
    }
    int64_t confirmed = 0, failed = 0;
    if (!read_count(total, "total", "confirmed", true, confirmed, why) ||
        !read_count(total, "total", "failed", true, failed, why))
        return false;
    side.judged = confirmed + failed;
    return read_class_counts(*by_class, "total.failed_by_class", side.failed, why);
}

// Counts a report or a fleet could have: none beyond any run's, every
// class's failed sleeps within those judged.
bool counts_add_up(const CompareSide &side)
{
    // Judged sleeps may exceed the classed failures but not fall short of them: 10 judged with
    // classes of 6 and 5 is refused, as 11 failures cannot come from 10 sleeps.
    int64_t failed = 0;
    for (int64_t k : side.failed)
        failed += k;
    return side.judged >= failed && side.judged <= TimeBins::kMaxCount;
}

// A fraction from 0 to 1, and 0 for an empty side, which keeps a division by zero out of the
// printed rows.
double rate(int64_t k, int64_t n)
{
    return n > 0 ? static_cast<double>(k) / n : 0;
}

// Beyond the least change, up or down.
Change effect(double before_us, double after_us)
{
    // Taking the larger of the two thresholds means that both the ratio and the absolute change
    // must be met: a tiny time that doubles can still be the same, and so can a long one that
    // moves by many microseconds. The second test swaps the roles, so exchanging the two times
    // gives the opposite answer.
    if (after_us >= std::max(before_us * kMinRatio, before_us + kMinChangeUs))
        return Change::up;
    if (before_us >= std::max(after_us * kMinRatio, after_us + kMinChangeUs))
        return Change::down;
    return Change::same;
}

// "< 0.001", "0.012"
std::string p_value(double p)
{
    if (p < 0.001)
        return "< 0.001";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", p);
    return buf;
}

// Keeps the two forms readable: "p < 0.001" for 0.0004 and "p = 0.012" for 0.012, not "p = <
// 0.001".
std::string p_text(double p)
{
    return p < 0.001 ? "p " + p_value(p) : "p = " + p_value(p);
}

// A level as it is: "0.05", "0.0025", "0.00208".
std::string level_text(double level)
{
    // Three significant digits, not three decimals: a divided level such as 0.00208 would
    // otherwise shrink to 0.002.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", level);
    return buf;
}

// Picks the unit before rounding: 999 gives "999 us", 1234 gives "1.2 ms" and 12345 gives "12 ms".
// A value just under a limit keeps the finer form, so 9960 reads "10.0 ms".
std::string time_text(double us)
{
    char buf[32];
    if (us >= 10'000)
        std::snprintf(buf, sizeof buf, "%.0f ms", us / 1000);
    else if (us >= 1000)
        std::snprintf(buf, sizeof buf, "%.1f ms", us / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.0f us", us);
    return buf;
}

// Takes a fraction, not a percentage: 0.125 gives "12.5 %".
std::string percent(double r)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", r * 100);
    return buf;
}

std::string sleeps_text(int64_t n)
{
    return std::to_string(n) + (n == 1 ? " sleep" : " sleeps");
}

const char *class_change_name(Change c)
{
    return c == Change::up ? "up" : c == Change::down ? "down" : "same";
}

// A row without a failure class is the total over the classes.
std::string class_name(const ClassChange &c)
{
    return c.failure ? failure_class_name(*c.failure) : "all failures";
}

// The device's change in words: the rank test's direction, and where the
// median and the p95 moved opposite ways beyond the least change, which
// moved which way.
std::string device_change_name(const DeviceChange &d)
{
    // The order of the tests matters. Too few sleeps must be said before "same", which would sound
    // like a finding. "same" also covers a change that the rank test found but that was too small
    // to matter. Past that, two different values, neither of them same, can only be up and down.
    if (!d.testable)
        return "too few";
    if (d.change == Change::same)
        return "same";
    if (d.median != d.p95 && d.median != Change::same && d.p95 != Change::same)
        return d.median == Change::up ? "typical slower, tail faster" : "typical faster, tail slower";
    return d.change == Change::up ? "slower" : "faster";
}

// A bar in a device name would end the table cell early and shift the columns after it.
std::string cell(std::string text)
{
    std::replace(text.begin(), text.end(), '|', '/');
    return text;
}

// In the two-element arrays of Comparison and its rows, index 0 is BASE and 1 is NEW. This is not
// the index of kSides or CompareSide::times, which tells suspend from resume.
std::string side_json_name(int s)
{
    return s == 0 ? "base" : "new";
}

// Builds one row, for a class or for the total; the caller picks the level, as the total and the
// classes are held to different ones.
ClassChange class_change(std::optional<FailureClass> failure, int64_t failed_base, int64_t failed_now,
                         const int64_t judged[2], double level)
{
    ClassChange row;
    row.failure = failure;
    row.failed[0] = failed_base;
    row.failed[1] = failed_now;
    for (int s = 0; s < 2; s++) {
        row.judged[s] = judged[s];
        row.interval[s] = wilson_interval(row.failed[s], row.judged[s]);
    }
    row.test = two_proportions(row.failed[0], row.judged[0], row.failed[1], row.judged[1]);
    // The direction comes from the rates, not the counts, since the sides may differ in size: 5
    // failures in 100 against 8 in 1000 is a fall, from 5.0 % to 0.8 %.
    if (below_level(row.test.p, level))
        row.change =
            rate(row.failed[1], row.judged[1]) > rate(row.failed[0], row.judged[0]) ? Change::up : Change::down;
    return row;
}

// The fewest sleeps a side with which `least_p` can fall below the level.
int64_t sleeps_needed(double (*least_p)(int64_t, int64_t), double level)
{
    // Doubles n until it is enough, then bisects between the last size that failed and this one,
    // which relies on least_p not rising as n grows. If 11 is the answer, n stops at 16, the
    // search runs over 9 to 16 and tries 12, 10 and 11. Doubling ends at kMaxCount, so a level
    // that is out of reach gives back the last n instead of looping forever.
    int64_t n = 1;
    while (!below_level(least_p(n, n), level) && n < TimeBins::kMaxCount)
        n *= 2;
    int64_t low = n / 2 + 1, high = n;
    while (low < high) {
        const int64_t mid = (low + high) / 2;
        if (below_level(least_p(mid, mid), level))
            high = mid;
        else
            low = mid + 1;
    }
    return high;
}

// "BASE judged 1 sleep (NEW 5)": each side below `needed`, named.
std::string short_sides(const int64_t sizes[2], int64_t needed, const char *verb)
{
    // Sizes of 1 and 5 with 4 needed and the verb "judged" give "BASE judged 1 sleep (BASE 1, NEW
    // 5)".
    std::string out;
    for (int s = 0; s < 2; s++)
        if (sizes[s] < needed)
            out +=
                std::string(out.empty() ? "" : ", ") + (s == 0 ? "BASE " : "NEW ") + verb + " " + sleeps_text(sizes[s]);
    return out + " (BASE " + std::to_string(sizes[0]) + ", NEW " + std::to_string(sizes[1]) + ")";
}

// The failures' part: the total, then each class with a failure on either
// side; when a side judged none, or too few for the total's test to reach
// its level, that is said instead of a pass.
void compare_failures(const CompareSide &base, const CompareSide &now, Comparison &c)
{
    // Reads c.judged, which compare must have set by now.
    for (int s = 0; s < 2; s++)
        if (c.judged[s] == 0)
            c.too_few.push_back(std::string(s == 0 ? "BASE" : "NEW") + " judged no sleep: nothing to compare it by");
    // Leaves total unset and classes empty, which the renderers allow for. The device comparison
    // still runs.
    if (!c.too_few.empty())
        return;
    int64_t failed[2] = {0, 0};
    for (size_t k = 0; k < kFailureClasses; k++) {
        failed[0] += base.failed[k];
        failed[1] += now.failed[k];
    }
    c.total = class_change(std::nullopt, failed[0], failed[1], c.judged, kAlpha);
    // Asks whether even the most lopsided result these sizes allow could pass. If not, a high p
    // says nothing about NEW, so the reason is recorded, but the rows are still made and shown.
    if (!below_level(least_proportions_p(c.judged[0], c.judged[1]), kAlpha)) {
        const int64_t needed = sleeps_needed(least_proportions_p, kAlpha);
        c.too_few.push_back(short_sides(c.judged, needed, "judged") + ": the failures' test needs " +
                            std::to_string(needed) + " judged a side to reach p < " + level_text(kAlpha));
    }
    size_t classes = 0;
    for (size_t k = 0; k < kFailureClasses; k++)
        classes += base.failed[k] + now.failed[k] > 0;
    // The classes share kAlpha equally, so that testing several does not raise the chance of a
    // false alarm: failures in four classes leave each a quarter of it. With no failures at all,
    // the floor of 1 avoids dividing by zero.
    c.class_alpha = kAlpha / std::max<size_t>(1, classes);
    for (size_t k = 0; k < kFailureClasses; k++)
        if (base.failed[k] + now.failed[k] > 0)
            c.classes.push_back(
                class_change(static_cast<FailureClass>(k), base.failed[k], now.failed[k], c.judged, c.class_alpha));
}

// The level of each device side's test: kAlpha shared out among the sides
// whose sleeps can reach their share (Tarone), the fewest shares that hold
// every such side.
double device_level(const std::vector<std::pair<int64_t, int64_t>> &sizes)
{
    // Raises the number of shares until it covers the device sides that can still reach the level.
    // Say five sides, of which three can reach kAlpha and two can reach half of it: one share is
    // too few for three, two shares hold two, and the level is kAlpha / 2 instead of kAlpha / 5.
    // It ends at the latest when shares equals the number of sides. Only sleep counts go in, not
    // times, so the level does not depend on the results.
    for (size_t shares = 1;; shares++) {
        size_t testable = 0;
        for (const auto &[m, n] : sizes)
            testable += below_level(least_rank_p(m, n), kAlpha / static_cast<double>(shares));
        if (testable <= shares)
            return kAlpha / static_cast<double>(shares);
    }
}

// Pairs the devices timed on both sides; one found on a single side gets no row. The suspend and
// resume times of a device count as two tests.
void compare_devices(const CompareSide &base, const CompareSide &now, Comparison &c)
{
    // The sizes are gathered in a pass of their own because the level depends on them all and must
    // be known before the first row is tested.
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (int s = 0; s < 2; s++)
        for (const auto &[device, bins] : base.times[s]) {
            auto it = now.times[s].find(device);
            if (it != now.times[s].end())
                sizes.emplace_back(bins.sleeps, it->second.sleeps);
        }
    if (sizes.empty())
        return;
    c.device_alpha = device_level(sizes);
    for (int s = 0; s < 2; s++)
        for (const auto &[device, bins] : base.times[s]) {
            auto it = now.times[s].find(device);
            if (it != now.times[s].end())
                c.devices.push_back(device_change(device, s == 1, bins, it->second, c.device_alpha));
        }
    // Rows were added suspend first, then resume. The stable sort by name keeps that order within
    // each device.
    std::stable_sort(c.devices.begin(), c.devices.end(),
                     [](const DeviceChange &a, const DeviceChange &b) { return a.device < b.device; });
    if (std::none_of(c.devices.begin(), c.devices.end(), [](const DeviceChange &d) { return d.testable; })) {
        // One testable row is enough to go without this message. The largest count of each side is
        // taken over the rows, so BASE's and NEW's may come from different devices.
        int64_t most[2] = {0, 0};
        for (const auto &d : c.devices)
            for (int s = 0; s < 2; s++)
                most[s] = std::max(most[s], d.sleeps[s]);
        // Were they enough, every device side would take a share.
        const double level = kAlpha / static_cast<double>(c.devices.size());
        // Uses the level of a full split, which can be stricter than device_alpha: three rows too
        // short even for kAlpha leave device_alpha at kAlpha, while the size needed is worked out
        // for kAlpha / 3.
        const int64_t needed = sleeps_needed(least_rank_p, level);
        c.too_few.push_back(short_sides(most, needed, "timed a device in at most") + ": a device's rank test needs " +
                            std::to_string(needed) + " timed sleeps a side to reach p < " + level_text(level));
    }
}

std::string power_percent(double power)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f %%", power * 100);
    return buf;
}

// What the comparison could have found with its sleeps: the least failure
// rate against none it finds with 80 % power, and a device timed in every
// sleep slowed 1.5 times (its times spread as power.h assumes).
void say_power(Comparison &c)
{
    // A rate of 1 or more means that even a NEW side with nothing but failures would not be found
    // with that power, so the second wording is used.
    if (c.total) {
        const double rate = rate_found(c.judged[0], c.judged[1], 0.8, kAlpha);
        const std::string with = "with " + std::to_string(c.judged[0]) + " and " + std::to_string(c.judged[1]) +
                                 " judged sleeps this comparison would ";
        c.power.push_back(rate < 1 ? with + "find NEW failing " + percent(rate) + " against none with 80 % power"
                                   : with + "not find even every NEW sleep failed against none");
    }
    // Picks the row whose smaller side is largest, as a test is held back by its short side: 20
    // and 20 sleeps win over 100 and 4. The first row wins a tie.
    const DeviceChange *most = nullptr;
    for (const auto &d : c.devices)
        if (!most || std::min(d.sleeps[0], d.sleeps[1]) > std::min(most->sleeps[0], most->sleeps[1]))
            most = &d;
    if (!most)
        return;
    // Tested at the level the device rows were held to, so the stated power fits this comparison
    // and not a lone test.
    const double power = slowdown_power(most->sleeps[0], most->sleeps[1], 1.5, c.device_alpha, kPowerTrials);
    c.power.push_back("with " + std::to_string(most->sleeps[0]) + " and " + std::to_string(most->sleeps[1]) +
                      " timed sleeps this comparison would find a device side 1.5 times as slow with " +
                      power_percent(power) + " power (lognormal times, sigma " + level_text(kPowerSigma) + ")");
}

} // namespace

// Goes by shape alone. What it finds here, report_side and fleet_side then index without checking
// again, so loosening a test here means adding one there. JSON that fits both shapes counts as a
// report.
CompareInput compare_input(const json &j)
{
    if (!j.is_object())
        return CompareInput::none;
    auto has = [&](const char *key, bool array) {
        auto it = j.find(key);
        return it != j.end() && (array ? it->is_array() : it->is_object());
    };
    if (has("runs", true) && j.contains("quorvel_log"))
        return CompareInput::report;
    if (has("boards", true) && has("total", false))
        return CompareInput::fleet;
    return CompareInput::none;
}

const char *compare_input_name(CompareInput kind)
{
    return kind == CompareInput::report ? "report" : kind == CompareInput::fleet ? "fleet JSON" : "other JSON";
}

// The caller must have set side.name and must pass counts and times that are still empty, because
// the readers add to them. On false, why gives the reason and side may be half filled.
bool compare_side(const json &j, CompareSide &side, std::string &why)
{
    side.kind = compare_input(j);
    if (side.kind == CompareInput::none) {
        why = "neither a quorvel-report JSON report nor a fleet JSON";
        return false;
    }
    if (!(side.kind == CompareInput::report ? report_side(j, side, why) : fleet_side(j, side, why)))
        return false;
    if (!counts_add_up(side)) {
        why = "counts of sleeps that do not add up";
        return false;
    }
    return true;
}

DeviceChange device_change(const std::string &device, bool resume, const TimeBins &base, const TimeBins &now,
                           double level)
{
    DeviceChange d;
    d.device = device;
    d.resume = resume;
    const TimeBins *sides[2] = {&base, &now};
    for (int s = 0; s < 2; s++) {
        d.sleeps[s] = sides[s]->sleeps;
        d.median_us[s] = sides[s]->quantile_us(0.5);
        d.p95_us[s] = sides[s]->quantile_us(0.95);
    }
    // The rank test works on the bin counts, while the median and p95 beside it supply the size of
    // the change.
    d.test = mann_whitney(base.counts, now.counts);
    d.median = effect(d.median_us[0], d.median_us[1]);
    d.p95 = effect(d.p95_us[0], d.p95_us[1]);
    d.testable = below_level(least_rank_p(d.sleeps[0], d.sleeps[1]), level);
    // Without significance or a direction, d.change keeps its initial value. The sizes, times and
    // p are already filled in, so the row can still be shown.
    if (!below_level(d.test.p, level) || d.test.second_larger == 0)
        return d;
    // Which side is the larger is the rank test's to say; that the change
    // matters, the median's or the p95's moving that way.
    const Change way = d.test.second_larger > 0 ? Change::up : Change::down;
    // Either figure is enough, so a slower tail counts even when the median stays put; a figure
    // that moved against the rank test's direction does not.
    if (d.median == way || d.p95 == way)
        d.change = way;
    return d;
}

// A rise that was found outranks too few sleeps elsewhere: short device data does not take back a
// proven rise in failures. Improvements play no part in the verdict.
Outcome Comparison::outcome() const
{
    auto up = [](const ClassChange &k) { return k.change == Change::up; };
    if ((total && up(*total)) || std::any_of(classes.begin(), classes.end(), up) ||
        std::any_of(devices.begin(), devices.end(), [](const DeviceChange &d) { return d.change == Change::up; }))
        return Outcome::worse;
    return too_few.empty() ? Outcome::not_worse : Outcome::too_few;
}

// The kind is taken from base and printed for both sides, so the two must be of the same kind.
Comparison compare(const CompareSide &base, const CompareSide &now)
{
    Comparison c;
    c.names[0] = base.name;
    c.names[1] = now.name;
    c.kind = base.kind;
    c.judged[0] = base.judged;
    c.judged[1] = now.judged;
    compare_failures(base, now, c);
    compare_devices(base, now, c);
    // Power qualifies a result that found nothing worse, so it is worked out for that outcome
    // alone, after both parts have had the chance to add to too_few.
    if (c.outcome() == Outcome::not_worse)
        say_power(c);
    return c;
}

// The device name goes in as it is, without cell(), because this line stands outside the tables.
std::string change_line(const DeviceChange &d)
{
    return d.device + " " + kSides[d.resume] + " median " + time_text(d.median_us[0]) + " -> " +
           time_text(d.median_us[1]) + ", p95 " + time_text(d.p95_us[0]) + " -> " + time_text(d.p95_us[1]) + ": " +
           device_change_name(d) + " (" + p_text(d.test.p) + ")";
}

std::string change_line(const ClassChange &c)
{
    return class_name(c) + " " + percent(rate(c.failed[0], c.judged[0])) + " -> " +
           percent(rate(c.failed[1], c.judged[1])) + ": " + class_change_name(c.change) + " (" + p_text(c.test.p) + ")";
}

namespace
{

// The column is headed Fisher p, so a p from the normal approximation is marked "(z)". device_row
// does the reverse and marks the exact p.
std::string class_row(const ClassChange &k)
{
    auto rate_cells = [](int64_t f, int64_t n, Interval i) {
        return std::to_string(f) + "/" + std::to_string(n) + " " + percent(rate(f, n)) + " | " + percent(i.low) +
               " - " + percent(i.high);
    };
    return "| " + class_name(k) + " | " + rate_cells(k.failed[0], k.judged[0], k.interval[0]) + " | " +
           rate_cells(k.failed[1], k.judged[1], k.interval[1]) + " | " + p_value(k.test.p) +
           (k.test.exact ? "" : " (z)") + " | " + class_change_name(k.change) + " |\n";
}

std::string device_row(const DeviceChange &d)
{
    return "| " + cell(d.device) + " | " + kSides[d.resume] + " | " + std::to_string(d.sleeps[0]) + " -> " +
           std::to_string(d.sleeps[1]) + " | " + time_text(d.median_us[0]) + " -> " + time_text(d.median_us[1]) +
           " | " + time_text(d.p95_us[0]) + " -> " + time_text(d.p95_us[1]) + " | " + p_value(d.test.p) +
           (d.test.exact ? " (exact)" : "") + " | " + device_change_name(d) + " |\n";
}

const char *outcome_text(Outcome o)
{
    return o == Outcome::worse     ? "NEW is worse than BASE\n"
           : o == Outcome::too_few ? "TOO FEW SLEEPS TO TELL whether NEW is worse than BASE\n"
                                   : "NEW is not worse than BASE\n";
}

const char *outcome_name(Outcome o)
{
    return o == Outcome::worse ? "worse" : o == Outcome::too_few ? "too_few" : "not_worse";
}

} // namespace

// The changed rows are repeated below the tables as plain lines, and the verdict comes last, so
// the end of the output can be read by itself.
std::string comparison_table(const Comparison &c)
{
    std::string out = "BASE " + c.names[0] + " (" + compare_input_name(c.kind) + ", " + sleeps_text(c.judged[0]) +
                      " judged)\nNEW  " + c.names[1] + " (" + compare_input_name(c.kind) + ", " +
                      sleeps_text(c.judged[1]) + " judged)\n\n";
    out += "| failure class | BASE | 95 % interval | NEW | 95 % interval | Fisher p | change |\n"
           "|---|---|---|---|---|---|---|\n";
    if (c.total)
        out += class_row(*c.total);
    for (const auto &k : c.classes)
        out += class_row(k);
    if (!c.total)
        out += "| (a side judged no sleep) | | | | | | |\n";
    if (c.kind == CompareInput::fleet) {
        out += "\n(a fleet JSON has no device times: compare two boards' reports for those)\n";
    } else {
        out += "\n| device | side | sleeps | median | p95 | Mann-Whitney p | change |\n"
               "|---|---|---|---|---|---|---|\n";
        for (const auto &d : c.devices)
            out += device_row(d);
        if (c.devices.empty())
            out += "| (no device timed on both sides) | | | | | | |\n";
    }
    out += "\n";
    if (c.total && c.total->change != Change::same)
        out += change_line(*c.total) + "\n";
    for (const auto &k : c.classes)
        if (k.change != Change::same)
            out += change_line(k) + "\n";
    for (const auto &d : c.devices)
        if (d.change != Change::same)
            out += change_line(d) + "\n";
    const Outcome outcome = c.outcome();
    // Under a worse verdict the reasons for too few sleeps are left out here; the JSON lists them
    // whatever the outcome.
    if (outcome == Outcome::too_few)
        for (const auto &why : c.too_few)
            out += "too few sleeps: " + why + "\n";
    for (const auto &p : c.power)
        out += p + "\n";
    return out + outcome_text(outcome);
}

std::string comparison_json(const Comparison &c)
{
    const Outcome outcome = c.outcome();
    // Keys come out in alphabetical order, not in the order written, as nlohmann::json sorts them.
    // "total" stays null when a side judged no sleep.
    json j = {{"kind", compare_input_name(c.kind)},
              {"base", {{"file", c.names[0]}, {"sleeps_judged", c.judged[0]}}},
              {"new", {{"file", c.names[1]}, {"sleeps_judged", c.judged[1]}}},
              {"alpha", kAlpha},
              {"total", nullptr},
              {"classes", {{"alpha_each", c.class_alpha}, {"rows", json::array()}}},
              {"devices",
               {{"test", "mann_whitney_two_sided"},
                {"alpha_each", c.device_alpha},
                {"min_ratio", kMinRatio},
                {"min_change_usecs", kMinChangeUs},
                {"rows", json::array()}}},
              {"outcome", outcome_name(outcome)},
              {"too_few", c.too_few},
              {"power", c.power},
              {"worse", outcome == Outcome::worse}};
    auto class_json = [](const ClassChange &k) {
        json row = {{"class", class_name(k)},
                    {"p", k.test.p},
                    {"test", k.test.exact ? "fisher_exact" : "pooled_z"},
                    {"change", class_change_name(k.change)}};
        // Braces around string-keyed pairs become an object and braces around plain numbers an
        // array, so interval is written as [low, high].
        for (int s = 0; s < 2; s++)
            row[side_json_name(s)] = {{"failed", k.failed[s]},
                                      {"judged", k.judged[s]},
                                      {"rate", rate(k.failed[s], k.judged[s])},
                                      {"interval", {k.interval[s].low, k.interval[s].high}}};
        return row;
    };
    if (c.total)
        j["total"] = class_json(*c.total);
    for (const auto &k : c.classes)
        j["classes"]["rows"].push_back(class_json(k));
    for (const auto &d : c.devices) {
        // "change" holds the same words as the table, such as "slower" or "too few", unlike the
        // up, down and same of the class rows.
        json row = {{"device", d.device},     {"side", kSides[d.resume]},        {"u", d.test.u},
                    {"p", d.test.p},          {"exact", d.test.exact},           {"new_larger", d.test.second_larger},
                    {"testable", d.testable}, {"change", device_change_name(d)}, {"line", change_line(d)}};
        for (int s = 0; s < 2; s++)
            row[side_json_name(s)] = {
                {"sleeps", d.sleeps[s]}, {"median_usecs", d.median_us[s]}, {"p95_usecs", d.p95_us[s]}};
        j["devices"]["rows"].push_back(row);
    }
    // File and device names may hold bytes that are not valid UTF-8. By default dump would throw
    // on them; replace puts U+FFFD in their place.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace quorvel_report
