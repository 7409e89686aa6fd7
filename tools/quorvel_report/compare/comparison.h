// Two runs compared, this kernel's against the last: per failure class the
// rate of each with its 95 % interval and Fisher's exact test, per device
// and side (suspend, resume) the median and p95 with the Mann-Whitney test.
#ifndef QUORVEL_REPORT_COMPARISON_H
#define QUORVEL_REPORT_COMPARISON_H

#include "compare/statistics.h"
#include "fleet/fleet.h"
#include "model/time_bins.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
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
// a part of it is damaged.
bool compare_side(const nlohmann::json &j, CompareSide &side, std::string &why);

// The significance level of each family of tests (the classes; the
// devices), shared out among the family's tests (Bonferroni), so that
// many devices compared do not make noise look like a change.
inline constexpr double kAlpha = 0.05;
// The least change of a device's median or p95 that counts as slower or
// faster: 20 % and 1 ms (a callback's few microseconds more do not matter
// to a sleep, however sure the test is of them).
inline constexpr double kMinRatio = 1.2;
inline constexpr double kMinChangeUs = 1000;

enum class Change { same, up, down }; // a device's up is slower

struct ClassChange {
    FailureClass failure = FailureClass::other;
    int64_t failed[2] = {0, 0}, judged[2] = {0, 0};
    Interval interval[2];
    ProportionTest test;
    Change change = Change::same;
};

struct DeviceChange {
    std::string device;
    bool resume = false;
    int64_t sleeps[2];
    double median_us[2], p95_us[2];
    RankTest test;
    Change change = Change::same;
    bool p95_named = false; // the change's line names the p95, else the median
};

struct Comparison {
    std::string names[2];
    CompareInput kind = CompareInput::none;
    int64_t judged[2] = {0, 0};
    std::vector<ClassChange> classes;  // those with a failure on either side
    std::vector<DeviceChange> devices; // those timed on both sides
    double class_alpha = kAlpha, device_alpha = kAlpha;
    // A class's rate significantly up, or a device significantly slower.
    bool worse() const;
};

Comparison compare(const CompareSide &base, const CompareSide &now);

// "qelt_slp resume p95 35 ms -> 1536 ms: slower (p < 0.001)"
std::string change_line(const DeviceChange &d);
std::string change_line(const ClassChange &c);
std::string comparison_table(const Comparison &c);
std::string comparison_json(const Comparison &c);

} // namespace quorvel_report

#endif
