#include "compare/comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel_report
{

namespace
{

using nlohmann::json;

const char *const kSides[2] = {"suspend", "resume"};

int64_t count_of(const json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool report_side(const json &j, CompareSide &side, std::string &why)
{
    BoardRow row;
    if (!board_row(side.name, j, row)) {
        why = "a run without its summary or verdicts";
        return false;
    }
    side.judged = row.confirmed + row.failed;
    std::copy(row.by_class.begin(), row.by_class.end(), side.failed.begin());
    for (const auto &run : j["runs"]) {
        auto samples = run.find("device_samples");
        if (samples == run.end())
            continue;
        for (int s = 0; s < 2; s++) {
            auto devices = samples->find(kSides[s]);
            if (devices == samples->end() || !devices->is_object()) {
                why = "device_samples without its " + std::string(kSides[s]) + " side";
                return false;
            }
            for (const auto &[device, list] : devices->items()) {
                TimeBins bins;
                if (!TimeBins::from_json(list, bins)) {
                    why = "damaged device_samples of " + device;
                    return false;
                }
                side.times[s][device].merge(bins);
            }
        }
    }
    return true;
}

// A fleet JSON's total: its counts by class (no device times: a fleet JSON
// has none).
bool fleet_side(const json &j, CompareSide &side, std::string &why)
{
    const json &total = j["total"];
    auto by_class = total.find("failed_by_class");
    if (by_class == total.end() || !by_class->is_object()) {
        why = "a total without failed_by_class";
        return false;
    }
    side.judged = count_of(total, "confirmed") + count_of(total, "failed");
    for (size_t c = 0; c < kFailureClasses; c++)
        side.failed[c] = count_of(*by_class, failure_class_name(static_cast<FailureClass>(c)));
    return true;
}

// Counts a report or a fleet could have: none below 0 or beyond any run's,
// every class's failed sleeps within those judged.
bool counts_add_up(const CompareSide &side)
{
    int64_t failed = 0;
    for (int64_t k : side.failed) {
        if (k < 0 || k > TimeBins::kMaxCount)
            return false;
        failed += k;
    }
    return side.judged >= failed && side.judged <= TimeBins::kMaxCount;
}

double rate(int64_t k, int64_t n)
{
    return n > 0 ? static_cast<double>(k) / n : 0;
}

// Beyond the minimum effect, up or down.
Change effect(double before_us, double after_us)
{
    if (after_us >= std::max(before_us * kMinRatio, before_us + kMinChangeUs))
        return Change::up;
    if (before_us >= std::max(after_us * kMinRatio, after_us + kMinChangeUs))
        return Change::down;
    return Change::same;
}

double log_ratio(double before_us, double after_us)
{
    return std::fabs(std::log((after_us + 1) / (before_us + 1)));
}

DeviceChange device_change(const std::string &device, bool resume, const TimeBins &base, const TimeBins &now,
                           double alpha)
{
    DeviceChange d{device,
                   resume,
                   {base.sleeps, now.sleeps},
                   {base.quantile_us(0.5), now.quantile_us(0.5)},
                   {base.quantile_us(0.95), now.quantile_us(0.95)},
                   mann_whitney(base.counts, now.counts)};
    const Change median = effect(d.median_us[0], d.median_us[1]), p95 = effect(d.p95_us[0], d.p95_us[1]);
    // The line names the statistic that moved beyond the minimum effect, or
    // of two that did or did not, the one that moved more.
    const bool median_moved = median != Change::same, p95_moved = p95 != Change::same;
    d.p95_named = median_moved == p95_moved
                      ? log_ratio(d.p95_us[0], d.p95_us[1]) > log_ratio(d.median_us[0], d.median_us[1])
                      : p95_moved;
    const Change named = d.p95_named ? p95 : median;
    if (d.test.p < alpha)
        d.change = named;
    return d;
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

std::string p_text(double p)
{
    return p < 0.001 ? "p " + p_value(p) : "p = " + p_value(p);
}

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

std::string percent(double r)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", r * 100);
    return buf;
}

const char *class_change_name(Change c)
{
    return c == Change::up ? "up" : c == Change::down ? "down" : "same";
}

const char *device_change_name(Change c)
{
    return c == Change::up ? "slower" : c == Change::down ? "faster" : "same";
}

std::string cell(std::string text)
{
    std::replace(text.begin(), text.end(), '|', '/');
    return text;
}

std::string side_json_name(int s)
{
    return s == 0 ? "base" : "new";
}

} // namespace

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

bool Comparison::worse() const
{
    return std::any_of(classes.begin(), classes.end(), [](const ClassChange &c) { return c.change == Change::up; }) ||
           std::any_of(devices.begin(), devices.end(), [](const DeviceChange &d) { return d.change == Change::up; });
}

Comparison compare(const CompareSide &base, const CompareSide &now)
{
    Comparison c;
    c.names[0] = base.name;
    c.names[1] = now.name;
    c.kind = base.kind;
    c.judged[0] = base.judged;
    c.judged[1] = now.judged;
    for (size_t k = 0; k < kFailureClasses; k++) {
        if (base.failed[k] + now.failed[k] == 0 || base.judged == 0 || now.judged == 0)
            continue;
        ClassChange row;
        row.failure = static_cast<FailureClass>(k);
        row.failed[0] = base.failed[k];
        row.failed[1] = now.failed[k];
        for (int s = 0; s < 2; s++) {
            row.judged[s] = c.judged[s];
            row.interval[s] = wilson_interval(row.failed[s], row.judged[s]);
        }
        c.classes.push_back(row);
    }
    c.class_alpha = kAlpha / std::max<size_t>(1, c.classes.size());
    for (auto &k : c.classes) {
        k.test = two_proportions(k.failed[0], k.judged[0], k.failed[1], k.judged[1]);
        if (k.test.p < c.class_alpha)
            k.change = rate(k.failed[1], k.judged[1]) > rate(k.failed[0], k.judged[0]) ? Change::up : Change::down;
    }
    size_t tests = 0;
    for (int s = 0; s < 2; s++)
        for (const auto &[device, bins] : base.times[s])
            tests += now.times[s].count(device);
    c.device_alpha = kAlpha / std::max<size_t>(1, tests);
    for (int s = 0; s < 2; s++)
        for (const auto &[device, bins] : base.times[s]) {
            auto it = now.times[s].find(device);
            if (it != now.times[s].end())
                c.devices.push_back(device_change(device, s == 1, bins, it->second, c.device_alpha));
        }
    std::stable_sort(c.devices.begin(), c.devices.end(),
                     [](const DeviceChange &a, const DeviceChange &b) { return a.device < b.device; });
    return c;
}

std::string change_line(const DeviceChange &d)
{
    const double *stat = d.p95_named ? d.p95_us : d.median_us;
    return d.device + " " + kSides[d.resume] + " " + (d.p95_named ? "p95 " : "median ") + time_text(stat[0]) + " -> " +
           time_text(stat[1]) + ": " + device_change_name(d.change) + " (" + p_text(d.test.p) + ")";
}

std::string change_line(const ClassChange &c)
{
    return std::string(failure_class_name(c.failure)) + " " + percent(rate(c.failed[0], c.judged[0])) + " -> " +
           percent(rate(c.failed[1], c.judged[1])) + ": " + class_change_name(c.change) + " (" + p_text(c.test.p) + ")";
}

std::string comparison_table(const Comparison &c)
{
    std::string out = "BASE " + c.names[0] + " (" + compare_input_name(c.kind) + ", " + std::to_string(c.judged[0]) +
                      " sleeps judged)\nNEW  " + c.names[1] + " (" + compare_input_name(c.kind) + ", " +
                      std::to_string(c.judged[1]) + " sleeps judged)\n\n";
    auto rate_cells = [](int64_t k, int64_t n, Interval i) {
        return std::to_string(k) + "/" + std::to_string(n) + " " + percent(rate(k, n)) + " | " + percent(i.low) +
               " - " + percent(i.high);
    };
    out += "| failure class | BASE | 95 % interval | NEW | 95 % interval | Fisher p | change |\n"
           "|---|---|---|---|---|---|---|\n";
    for (const auto &k : c.classes)
        out += "| " + std::string(failure_class_name(k.failure)) + " | " +
               rate_cells(k.failed[0], k.judged[0], k.interval[0]) + " | " +
               rate_cells(k.failed[1], k.judged[1], k.interval[1]) + " | " + p_value(k.test.p) +
               (k.test.exact ? "" : " (z)") + " | " + class_change_name(k.change) + " |\n";
    if (c.classes.empty())
        out += "| (no failed sleep on either side) | | | | | | |\n";
    if (c.kind == CompareInput::fleet) {
        out += "\n(a fleet JSON has no device times: compare two boards' reports for those)\n";
    } else {
        out += "\n| device | side | sleeps | median | p95 | Mann-Whitney p | change |\n"
               "|---|---|---|---|---|---|---|\n";
        for (const auto &d : c.devices)
            out += "| " + cell(d.device) + " | " + kSides[d.resume] + " | " + std::to_string(d.sleeps[0]) + " -> " +
                   std::to_string(d.sleeps[1]) + " | " + time_text(d.median_us[0]) + " -> " +
                   time_text(d.median_us[1]) + " | " + time_text(d.p95_us[0]) + " -> " + time_text(d.p95_us[1]) +
                   " | " + p_value(d.test.p) + (d.test.exact ? " (exact)" : "") + " | " + device_change_name(d.change) +
                   " |\n";
        if (c.devices.empty())
            out += "| (no device timed on both sides) | | | | | | |\n";
    }
    out += "\n";
    for (const auto &k : c.classes)
        if (k.change != Change::same)
            out += change_line(k) + "\n";
    for (const auto &d : c.devices)
        if (d.change != Change::same)
            out += change_line(d) + "\n";
    return out + (c.worse() ? "NEW is worse than BASE\n" : "NEW is not worse than BASE\n");
}

std::string comparison_json(const Comparison &c)
{
    json j = {{"kind", compare_input_name(c.kind)},
              {"base", {{"file", c.names[0]}, {"sleeps_judged", c.judged[0]}}},
              {"new", {{"file", c.names[1]}, {"sleeps_judged", c.judged[1]}}},
              {"alpha", kAlpha},
              {"classes", {{"alpha_each", c.class_alpha}, {"rows", json::array()}}},
              {"devices",
               {{"test", "mann_whitney_two_sided"},
                {"alpha_each", c.device_alpha},
                {"min_ratio", kMinRatio},
                {"min_change_usecs", kMinChangeUs},
                {"rows", json::array()}}},
              {"worse", c.worse()}};
    for (const auto &k : c.classes) {
        json row = {{"class", failure_class_name(k.failure)},
                    {"p", k.test.p},
                    {"test", k.test.exact ? "fisher_exact" : "pooled_z"},
                    {"change", class_change_name(k.change)}};
        for (int s = 0; s < 2; s++)
            row[side_json_name(s)] = {{"failed", k.failed[s]},
                                      {"judged", k.judged[s]},
                                      {"rate", rate(k.failed[s], k.judged[s])},
                                      {"interval", {k.interval[s].low, k.interval[s].high}}};
        j["classes"]["rows"].push_back(row);
    }
    for (const auto &d : c.devices) {
        json row = {{"device", d.device},    {"side", kSides[d.resume]}, {"u", d.test.u},
                    {"p", d.test.p},         {"exact", d.test.exact},    {"change", device_change_name(d.change)},
                    {"line", change_line(d)}};
        for (int s = 0; s < 2; s++)
            row[side_json_name(s)] = {
                {"sleeps", d.sleeps[s]}, {"median_usecs", d.median_us[s]}, {"p95_usecs", d.p95_us[s]}};
        j["devices"]["rows"].push_back(row);
    }
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace quorvel_report
