// Two runs compared, this kernel's against the last: every failure pooled,
// then per failure class, the rate of each with its 95 % interval and
// Fisher's exact test; per device and side (suspend, resume) the median and
// p95 with the Mann-Whitney test; and whether the sleeps were enough to tell.
#ifndef QUORVEL_REPORT_COMPARISON_H
#define QUORVEL_REPORT_COMPARISON_H

#include "compare/statistics.h"
#include "fleet/fleet.h"
#include "model/time_bins.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// What one side of a comparison is: a report (--json) or a fleet's (--fleet
// --json); none for any other JSON.
enum class CompareInput { none, report, fleet };
CompareInput compare_input(const nlohmann::json &j);
const char *compare_input_name(CompareInput kind); // "report", "fleet JSON"

struct CompareSide {
    CompareInput kind = CompareInput::none;
    std::string name;   // its file, as given
    int64_t judged = 0; // sleeps with a verdict: confirmed or failed
    std::array<int64_t, kFailureClasses> failed{};
    // Per device its times over every run, one map per side: suspend, resume.
    std::map<std::string, TimeBins> times[2];
};

// One side from its JSON; false (with why) when the JSON is neither kind or
// a part of it is damaged (why names the field).
bool compare_side(const nlohmann::json &j, CompareSide &side, std::string &why);

// The significance level: the total of every failure is tested at it, each
// class at it shared out among the classes compared, each device side at it
// shared out among the device sides whose sleeps could reach their share
// (Bonferroni, with Tarone's refinement: a device side of too few sleeps to
// ever reach its share cannot make noise look like a change, and does not
// take a share), so that many tests do not make noise look like a change.
inline constexpr double kAlpha = 0.05;
// The least change of a device's median or p95 that counts as slower or
// faster: 20 % and 1 ms (a callback's few microseconds more do not matter
// to a sleep, however sure the test is of them).
inline constexpr double kMinRatio = 1.2;
inline constexpr double kMinChangeUs = 1000;

enum class Change { same, up, down }; // a device's up is slower

struct ClassChange {
    std::optional<FailureClass> failure; // none: every failed sleep, whatever its class
    int64_t failed[2] = {0, 0}, judged[2] = {0, 0};
    Interval interval[2];
    ProportionTest test;
    Change change = Change::same;
};

struct DeviceChange {
    std::string device;
    bool resume = false;
    int64_t sleeps[2] = {0, 0};
    double median_us[2] = {0, 0}, p95_us[2] = {0, 0};
    RankTest test;
    // Each of the median and the p95 moved beyond the least change, or not.
    Change median = Change::same, p95 = Change::same;
    // The rank test's direction where its p is below the level and the
    // median or the p95 moved that way beyond the least change.
    Change change = Change::same;
    // Whether its sleeps let the test reach the level at all.
    bool testable = true;
};

// A device side's change from its times on each side, the test at level.
DeviceChange device_change(const std::string &device, bool resume, const TimeBins &base, const TimeBins &now,
                           double level);

// What a comparison says: NEW worse, too few sleeps to tell, or not worse;
// --compare's exit status 1, kTooFewToTell and 0 (3 is wrong usage and a
// file that cannot be read, 2, 4 and 5 are a log's).
enum class Outcome { not_worse, worse, too_few };
inline constexpr int kTooFewToTell = 6;

struct Comparison {
    std::string names[2];
    CompareInput kind = CompareInput::none;
    int64_t judged[2] = {0, 0};
    std::optional<ClassChange> total;  // every failure pooled; none when a side judged none
    std::vector<ClassChange> classes;  // those with a failure on either side
    std::vector<DeviceChange> devices; // those timed on both sides
    double class_alpha = kAlpha, device_alpha = kAlpha;
    // Why the sleeps are too few to tell, a sentence each: a side that
    // judged none, a test that its sleeps cannot take below its level.
    std::vector<std::string> too_few;
    // What the comparison could have found, said when it found nothing.
    std::vector<std::string> power;
    // Worse: the total's or a class's rate significantly up, or a device
    // significantly slower; else too few when too_few says why.
    Outcome outcome() const;
    bool worse() const
    {
        return outcome() == Outcome::worse;
    }
};

Comparison compare(const CompareSide &base, const CompareSide &now);

// "qelt_slp resume median 8 us -> 327 ms, p95 12 us -> 335 ms: slower (p < 0.001)"
std::string change_line(const DeviceChange &d);
std::string change_line(const ClassChange &c);
std::string comparison_table(const Comparison &c);
std::string comparison_json(const Comparison &c);

} // namespace quorvel_report

#endif
