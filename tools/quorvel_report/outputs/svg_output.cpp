// The timeline as SVG: a row per run with its cycles from left to right,
// one bar per cycle or, beyond Timeline::kMaxBins cycles, per bin of cycles
// whose failed and unknown shares are drawn in their colours from its foot;
// above the bars a marker for every listed failed or unknown sleep with its
// number where there is room for it, and one for every bin that holds such
// sleeps beyond the lists (which keep the first Run::kMaxListed of each),
// below them the counter, and under that
// the first sleeps' reasons in plain text, and for those the kernel timed,
// their PM phases as stacked bars where the kernel timed its device phases.
// The x axis is the run's time (Timeline: each sleep at its length, the
// awake phases between them), so that a long sleep is drawn long; a clock
// that jumps cannot distort it, a length the stamps do not give being drawn
// as asked.
#include "model/device_times.h"
#include "outputs/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>

namespace quorvel_report
{

namespace
{

constexpr double kLeft = 60, kRight = 20, kWidth = 1200, kPlot = kWidth - kLeft - kRight;
constexpr double kRowHeight = 202, kTop = 30;
constexpr double kDigitWidth = 6.5, kLabelGap = 4; // a label's digits at font size 10, and the room between two
constexpr double kReasonLine = 15;                 // the height of a line of reasons
constexpr size_t kReasonsShown = 8, kReasonLength = 170;

const char *const kPass = "#2f4b7c", *const kFail = "#d1495b", *const kUnknown = "#9aa5b1";
// The PM phases, suspend side in blues, resume side in oranges.
const char *const kPhaseColours[kPmPhases] = {"#c6dbef", "#6baed6", "#3182bd", "#08519c",
                                              "#fdd0a2", "#fd8d3c", "#d94801"};
constexpr double kPhaseLeft = kLeft + 110, kPhaseWidth = 700;

std::string num(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

std::string rect(double x, double y, double w, double h, const char *fill, const std::string &title)
{
    std::string out = "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
                      "\" fill=\"" + fill + "\"";
    if (title.empty())
        return out + "/>\n";
    return out + "><title>" + xml_escape(title) + "</title></rect>\n";
}

std::string text(double x, double y, const std::string &s, const char *anchor = "start", int size = 12)
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
           std::to_string(size) + "\">" + xml_escape(s) + "</text>\n";
}

// Where the run's time falls on the x axis of its row.
struct Axis {
    double seconds = 1;
    double x(double t) const
    {
        return kLeft + kPlot * t / seconds;
    }
    double width(const CycleBin &b) const
    {
        return std::max(x(b.end_s) - x(b.start_s) - 0.5, 0.5);
    }
};

// The bin that holds the sleep.
const CycleBin *bin_of(const Run &run, int sleep)
{
    for (const CycleBin &b : run.timeline.bins)
        if (sleep >= b.first && sleep < b.first + b.cycles)
            return &b;
    return nullptr;
}

std::string duration_text(double s)
{
    if (s < 120)
        return num(s) + " s";
    if (s < 7200)
        return num(std::round(s / 6) / 10) + " min";
    return num(std::round(s / 360) / 10) + " h";
}

std::string bin_title(const CycleBin &b)
{
    std::string t = b.cycles == 1 ? "sleep " + std::to_string(b.first)
                                  : "sleeps " + std::to_string(b.first) + "-" + std::to_string(b.first + b.cycles - 1);
    t += ": " + std::to_string(b.pass) + " confirmed, " + std::to_string(b.fail) + " failed, " +
         std::to_string(b.unknown) + " unknown";
    if (b.timed > 0)
        t += ", " + num(static_cast<double>(b.sleep_seconds) / b.timed) + " s asleep on average";
    return t;
}

std::string bars(const Run &run, const Axis &axis, double y)
{
    constexpr double kHeight = 40;
    std::string out = "<g id=\"cycles\">\n", shares = "<g id=\"shares\">\n";
    for (const CycleBin &b : run.timeline.bins) {
        const double x = axis.x(b.start_s), w = axis.width(b);
        const char *fill = b.pass > 0 ? kPass : b.fail > 0 ? kFail : kUnknown;
        out += rect(x, y, w, kHeight, fill, bin_title(b));
        if (b.pass == 0)
            continue;
        // Each share at least 2 px high, so that one failure in a bin shows.
        double foot = y + kHeight;
        for (const auto &[n, colour] : {std::pair{b.fail, kFail}, {b.unknown, kUnknown}}) {
            if (n == 0)
                continue;
            const double h = std::max(kHeight * n / b.cycles, 2.0);
            foot -= h;
            shares += rect(x, foot, w, h, colour, "");
        }
    }
    return out + "</g>\n" + shares + "</g>\n";
}

// Whether a sleep of verdict v in bin b is listed (in Run::reported).
bool bin_listed(const Run &run, const CycleBin &b, Verdict v)
{
    return std::any_of(run.reported.begin(), run.reported.end(), [&](const Sleep &s) {
        return s.verdict == v && s.number >= b.first && s.number < b.first + b.cycles;
    });
}

// A marker over each bin that holds sleeps of verdict v of which none is
// listed (they lie beyond the list's cut), titled with the bin's counts:
// every bin with a failure is marked, however many failures the run has.
std::string unlisted_bins(const Run &run, const Axis &axis, double y, Verdict v)
{
    std::string out;
    for (const CycleBin &b : run.timeline.bins) {
        if ((v == Verdict::fail ? b.fail : b.unknown) == 0 || bin_listed(run, b, v))
            continue;
        const double w = std::max(axis.width(b), 3.0);
        out += rect(axis.x(b.start_s), y, w, 14, v == Verdict::fail ? kFail : kUnknown, bin_title(b));
    }
    return out;
}

// Where the list of the sleeps of verdict v was cut: the number of its last
// sleep; none when it holds all of them.
std::optional<int> list_cut(const Run &run, Verdict v)
{
    int listed = 0, last = 0;
    for (const Sleep &s : run.reported)
        if (s.verdict == v) {
            listed++;
            last = s.number;
        }
    if (listed >= run.count(v))
        return std::nullopt;
    return last;
}

// A marker and a number for every listed failed or unknown sleep, and a
// marker for every bin of them beyond the lists; the numbers go in two
// rows, and one that has no room in either is left to the marker's title,
// so that no two overlap.
std::string markers(const Run &run, const Axis &axis, double y)
{
    std::string failed = "<g id=\"failed\">\n", unknown = "<g id=\"unknown\">\n", labels = "<g id=\"labels\">\n";
    double right_end[2] = {-1e9, -1e9};
    for (const Sleep &s : run.reported) {
        const CycleBin *b = bin_of(run, s.number);
        if (b == nullptr)
            continue;
        const double w = std::max(axis.width(*b), 3.0);
        const double x = axis.x(b->start_s) + axis.width(*b) / 2 - w / 2;
        const std::string title =
            "sleep " + std::to_string(s.number) + ": " + verdict_name(s.verdict) + ", " + s.reason;
        (s.verdict == Verdict::fail ? failed : unknown) +=
            rect(x, y, w, 14, s.verdict == Verdict::fail ? kFail : kUnknown, title);
        const std::string number = std::to_string(s.number);
        const double half = kDigitWidth * static_cast<double>(number.size()) / 2, centre = x + w / 2;
        for (int row = 0; row < 2; row++)
            if (centre - half >= right_end[row] + kLabelGap) {
                labels += text(centre, y - 3 - 10 * row, number, "middle", 10);
                right_end[row] = centre + half;
                break;
            }
    }
    failed += unlisted_bins(run, axis, y, Verdict::fail);
    unknown += unlisted_bins(run, axis, y, Verdict::unknown);
    return failed + "</g>\n" + unknown + "</g>\n" + labels + "</g>\n";
}

// The failed and unknown sleeps whose reasons the row lists.
std::vector<const Sleep *> listed_sleeps(const Run &run)
{
    std::vector<const Sleep *> listed;
    for (const Sleep &s : run.reported)
        if (listed.size() < kReasonsShown)
            listed.push_back(&s);
    return listed;
}

// Those of them whose device phases the kernel timed: the freezer's time,
// which every kernel logs, alone draws no bar, which would stand for the
// whole suspend and resume.
std::vector<const Sleep *> phase_timed_sleeps(const Run &run)
{
    std::vector<const Sleep *> timed;
    for (const Sleep *s : listed_sleeps(run))
        if (std::any_of(std::begin(s->device_times.phase_us) + 1, std::end(s->device_times.phase_us),
                        [](const auto &us) { return us.has_value(); }))
            timed.push_back(s);
    return timed;
}

// The first failed and unknown sleeps with their reasons, as text.
std::vector<std::string> reason_lines(const Run &run)
{
    std::vector<std::string> lines;
    for (const Sleep *sp : listed_sleeps(run)) {
        const Sleep &s = *sp;
        std::string line = "sleep " + std::to_string(s.number) + " " + verdict_name(s.verdict) + ": " + s.reason;
        if (line.size() > kReasonLength)
            line = line.substr(0, kReasonLength) + "...";
        lines.push_back(line);
    }
    const int more = run.count(Verdict::fail) + run.count(Verdict::unknown) - static_cast<int>(lines.size());
    if (more > 0)
        lines.push_back("... and " + std::to_string(more) + " more failed or unknown (every one in --json)");
    for (const Verdict v : {Verdict::fail, Verdict::unknown})
        if (const auto cut = list_cut(run, v))
            lines.push_back(std::string(v == Verdict::fail ? "failed" : "unknown") + " sleeps numbered up to sleep " +
                            std::to_string(*cut) + ", the first " + std::to_string(Run::kMaxListed) +
                            "; after it each bar that holds one is marked without a number (every one in --json)");
    return lines;
}

// A line per phase-timed sleep, and one for the phases' legend.
double phase_lines(const Run &run)
{
    const size_t timed = phase_timed_sleeps(run).size();
    return timed == 0 ? 0 : static_cast<double>(timed + 1);
}

double row_height(const Run &run)
{
    return kRowHeight + kReasonLine * (static_cast<double>(reason_lines(run).size()) + phase_lines(run));
}

// The phases of each timed sleep as one stacked bar, all on one scale (the
// longest sleep's phases fill the width), each phase titled with its time.
std::string phase_bars(const Run &run, double y)
{
    const auto timed = phase_timed_sleeps(run);
    if (timed.empty())
        return "";
    auto total_us = [](const Sleep *s) {
        int64_t total = 0;
        for (const auto &us : s->device_times.phase_us)
            total += us.value_or(0);
        return total;
    };
    int64_t longest = 1;
    for (const Sleep *s : timed)
        longest = std::max(longest, total_us(s));
    std::string out = "<g id=\"phases\">\n";
    for (const Sleep *s : timed) {
        out += text(kLeft, y + 10, "sleep " + std::to_string(s->number) + " phases", "start", 11);
        double x = kPhaseLeft;
        for (size_t p = 0; p < kPmPhases; p++) {
            const auto &us = s->device_times.phase_us[p];
            if (!us)
                continue;
            const double w = kPhaseWidth * static_cast<double>(*us) / static_cast<double>(longest);
            const std::string title = "sleep " + std::to_string(s->number) + ": " +
                                      pm_phase_name(static_cast<PmPhase>(p)) + " " +
                                      num(static_cast<double>(*us) / 1000) + " ms";
            out += rect(x, y, std::max(w, 1.0), 11, kPhaseColours[p], title);
            x += w;
        }
        out += text(x + 6, y + 10, num(static_cast<double>(total_us(s)) / 1000) + " ms", "start", 11);
        y += kReasonLine;
    }
    double x = kPhaseLeft;
    for (size_t p = 0; p < kPmPhases; p++) {
        out += rect(x, y + 1, 10, 10, kPhaseColours[p], "");
        const std::string name = pm_phase_name(static_cast<PmPhase>(p));
        out += text(x + 13, y + 10, name, "start", 10);
        x += 20 + 6.0 * static_cast<double>(name.size());
    }
    return out + "</g>\n";
}

std::string counter_line(const Run &run, const Axis &axis, double y, double h)
{
    std::vector<std::pair<double, int>> points;
    for (const CycleBin &b : run.timeline.bins)
        if (b.counter)
            points.emplace_back(axis.x(b.end_s), *b.counter);
    std::string out = "<rect x=\"" + num(kLeft) + "\" y=\"" + num(y) + "\" width=\"" + num(kPlot) + "\" height=\"" +
                      num(h) + "\" fill=\"none\" stroke=\"#cccccc\"/>\n";
    out += text(kLeft, y - 4, "sleep counter after each sleep", "start", 11);
    if (points.empty())
        return out;
    const auto [lo_it, hi_it] = std::minmax_element(points.begin(), points.end(),
                                                    [](const auto &a, const auto &b) { return a.second < b.second; });
    const double lo = lo_it->second, hi = hi_it->second, range = hi > lo ? hi - lo : 1;
    auto y_of = [&](double v) { return y + h - 4 - (h - 8) * (v - lo) / range; };
    std::string coords;
    for (const auto &[x, v] : points)
        coords += num(x) + "," + num(y_of(v)) + " ";
    out += "<polyline points=\"" + coords + "\" fill=\"none\" stroke=\"#2a9d8f\" stroke-width=\"1.5\"/>\n";
    out += text(kLeft - 6, y_of(hi) + 4, std::to_string(static_cast<long long>(hi)), "end", 11);
    if (hi != lo)
        out += text(kLeft - 6, y_of(lo) + 4, std::to_string(static_cast<long long>(lo)), "end", 11);
    return out;
}

// " on BOARD (kernel K), -s 10 -w 10 -n 100": what the title says of the
// board and the run's parameters, where the log names them.
std::string board_text(const Run &run, const Report &report)
{
    std::string out;
    if (!report.machine.empty())
        out += " on " + report.machine;
    if (!report.kernel_release.empty())
        out += " (kernel " + report.kernel_release + ")";
    const auto p = [](const char *o, const std::optional<int> &v) {
        return std::string(" ") + o + " " + (v ? std::to_string(*v) : "?");
    };
    return out + "," + p("-s", run.params.sleep_time) + p("-w", run.params.wakeup_time) + p("-n", run.params.count);
}

// Ticks of the run's time under its row: 1, 2 or 5 of a unit, some eight.
std::string time_axis(const Axis &axis, double y)
{
    static const double steps[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,    600,
                                   900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000};
    double step = steps[std::size(steps) - 1];
    for (double s : steps)
        if (s >= axis.seconds / 8) {
            step = s;
            break;
        }
    std::string out = "<g id=\"time-axis\">\n";
    for (double t = 0; t <= axis.seconds * 1.0001; t += step) {
        const double x = axis.x(t);
        out += "<line x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(y - 4) + "\" y2=\"" + num(y) +
               "\" stroke=\"#999999\"/>\n";
        out += text(x, y + 10, duration_text(t), "middle", 10);
    }
    return out + text(kLeft + kPlot, y + 24, "time since the first sleep began", "end", 11) + "</g>\n";
}

std::string run_row(const Run &run, const Report &report, double y)
{
    Axis axis;
    if (!run.timeline.bins.empty())
        axis.seconds = std::max(run.timeline.bins.back().end_s, 0.001);
    const std::string label = run_label(run, report);
    std::string title = (label.empty() ? "quorvel run" : "quorvel " + label) + board_text(run, report) + ": " +
                        std::to_string(run.sleeps()) + " sleeps, " + std::to_string(run.count(Verdict::pass)) +
                        " confirmed, " + std::to_string(run.count(Verdict::fail)) + " failed, " +
                        std::to_string(run.count(Verdict::unknown)) + " unknown; " + ending_name(run.ending);
    if (run.timeline.per_bin > 1)
        title += "; " + std::to_string(run.timeline.per_bin) + " cycles a bar";
    std::string out = "<g class=\"run\">\n" + text(kLeft, y + 14, title, "start", 14);
    out += markers(run, axis, y + 40);
    out += bars(run, axis, y + 58);
    out += text(kLeft - 6, y + 82, "sleeps", "end", 11);
    out += counter_line(run, axis, y + 118, 50);
    out += time_axis(axis, y + 172);
    out += text(kLeft, y + 196, run.first_stamp, "start", 11);
    double line_y = y + 196 + kReasonLine;
    out += "<g id=\"reasons\">\n";
    for (const auto &line : reason_lines(run)) {
        out += text(kLeft, line_y, line, "start", 11);
        line_y += kReasonLine;
    }
    out += "</g>\n" + phase_bars(run, line_y - 10);
    return out + "</g>\n";
}

std::string legend(double y)
{
    const std::pair<const char *, const char *> entries[] = {
        {kPass, "sleep confirmed"}, {kFail, "sleep failed"}, {kUnknown, "unknown"}};
    std::string out;
    double x = kLeft;
    for (const auto &[colour, label] : entries) {
        out += rect(x, y, 12, 12, colour, "");
        out += text(x + 16, y + 10, label);
        x += 160;
    }
    return out;
}

} // namespace

std::string svg_text(const Report &report)
{
    double height = kTop + 30;
    for (const Run &run : report.runs)
        height += row_height(run);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      num(kWidth) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " +
                      num(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    double y = kTop;
    for (const Run &run : report.runs) {
        out += run_row(run, report, y);
        y += row_height(run);
    }
    out += legend(y + 6);
    return out + "</svg>\n";
}

} // namespace quorvel_report
