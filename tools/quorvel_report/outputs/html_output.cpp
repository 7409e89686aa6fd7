// The page of a log's runs: the data the page draws, gathered as the sleeps
// are decided (each run's time axis and its table's rows) and from the
// sleeps the run keeps (their stories), embedded as JSON in the page
// beside the style and the script that draw it (html_assets.cpp).
#include "outputs/html_assets.h"
#include "outputs/outputs.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

using nlohmann::json;

template <typename T> json opt(const std::optional<T> &v)
{
    return v ? json(*v) : json(nullptr);
}

std::string cut_reason(const std::string &reason)
{
    if (reason.size() <= HtmlWriter::kReasonLength)
        return reason;
    return reason.substr(0, HtmlWriter::kReasonLength) + "...";
}

// A bin of the time axis: [first, cycles, pass, fail, unknown, start_s,
// end_s, asleep_s, early, late, grown, stalls, growth, counter].
json bin_json(const CycleBin &b)
{
    return json::array({b.first, b.cycles, b.pass, b.fail, b.unknown, b.start_s, b.end_s, b.asleep_s, b.early, b.late,
                        b.grown, b.stalls, b.growth, opt(b.counter)});
}

// The kernel's callbacks on its time axis: [device, callback, phase,
// start_us, usecs, error].
json spans_json(const SleepDeviceTimes &t)
{
    json out = json::array();
    for (const CallSpan &s : t.spans)
        out.push_back(json::array(
            {s.call.device, s.call.callback, pm_phase_name(s.call.phase), s.start_us, s.call.usec, s.call.error}));
    return out;
}

// The slowest callbacks of each side, which the waterfall marks.
json slowest_json(const SleepDeviceTimes &t)
{
    json out = json::array();
    for (const auto *side : {&t.slowest_suspend, &t.slowest_resume})
        for (const DeviceCall &c : *side)
            if (c.usec > 0)
                out.push_back(json::array({c.device, pm_phase_name(c.phase), c.usec}));
    return out;
}

// A listed sleep's story: its reason, evidence, kernel lines and devices;
// its waterfall while the page's budget of callbacks lasts (spans_left: what
// is left of it).
json story_json(const Sleep &s, size_t &spans_left)
{
    json phases = json::object();
    for (size_t i = 0; i < kPmPhases; i++)
        if (s.device_times.phase_us[i])
            phases[pm_phase_name(static_cast<PmPhase>(i))] = *s.device_times.phase_us[i];
    const auto &t = s.device_times;
    const bool drawn = t.spans.size() <= spans_left;
    spans_left -= drawn ? t.spans.size() : 0;
    return {
        {"verdict", verdict_name(s.verdict)},
        {"class", s.failure ? json(failure_class_name(*s.failure)) : json(nullptr)},
        {"reason", s.reason},
        {"remarks", sleep_remarks(s)},
        {"start", s.start_stamp},
        {"end", s.end_stamp},
        {"seconds", opt(sleep_length(s))},
        {"lines_numbered", json::array({s.first_line, s.last_line})},
        {"counter_before", opt(s.counter_before)},
        {"counter_after", opt(s.counter_after)},
        {"woken_by", s.woken_by},
        {"kernel_entry_us", opt(s.kernel_entry_us)},
        {"kernel_exit_us", opt(s.kernel_exit_us)},
        {"lines", s.lines},
        {"phases", phases},
        {"timed", t.timed},
        {"spans", drawn ? spans_json(t) : json::array()},
        {"spans_left_out", !drawn},
        {"stamped_calls", t.stamped_calls},
        {"max_spans", SleepDeviceTimes::kMaxSpans},
        {"slowest", slowest_json(t)},
        {"failed", t.failed ? json::array({t.failed->device, t.failed->callback, t.failed->error}) : json(nullptr)}};
}

json run_header(const Run &run)
{
    return {{"sleep_s", opt(run.params.sleep_time)},
            {"awake_s", opt(run.params.wakeup_time)},
            {"count", opt(run.params.count)},
            {"ending", ending_name(run.ending)},
            {"ending_detail", run.ending_detail},
            {"first_stamp", run.first_stamp},
            {"sleeps", run.sleeps()},
            {"confirmed", run.count(Verdict::pass)},
            {"failed", run.count(Verdict::fail)},
            {"unknown", run.count(Verdict::unknown)},
            {"noted", run.noted_passes},
            {"result", result_name(run.exit_status())},
            {"exit_status", run.exit_status()}};
}

} // namespace

void HtmlWriter::add_sleep(const Run &run, const Sleep &sleep)
{
    current_.timeline.add(sleep, run.params.sleep_time, run.params.wakeup_time);
    if (sleep.verdict == Verdict::pass && sleep.notes.empty() && sleep.errors.empty())
        return;
    if (current_.rows.size() >= kMaxRows) {
        current_.rows_cut++;
        return;
    }
    current_.rows.push_back({sleep.number, sleep.verdict, sleep.failure ? failure_class_name(*sleep.failure) : "",
                             cut_reason(sleep.reason)});
}

void HtmlWriter::end_run(const Run &)
{
    ended_.push_back(std::move(current_));
    current_ = RunPage{};
}

json HtmlWriter::run_json(const Run &run, const Report &report, const RunPage &page, size_t &spans_left) const
{
    json j = run_header(run);
    j["label"] = run_label(run, report);
    j["per_bin"] = page.timeline.per_bin;
    json bins = json::array();
    for (const CycleBin &b : page.timeline.bins)
        bins.push_back(bin_json(b));
    j["bins"] = std::move(bins);
    json rows = json::array();
    for (const Row &r : page.rows)
        rows.push_back(json::array({r.number, verdict_name(r.verdict), r.failure, r.reason}));
    j["rows"] = std::move(rows);
    j["rows_cut"] = page.rows_cut;
    j["max_rows"] = kMaxRows;
    json stories = json::object();
    for (const auto *list : {&run.reported, &run.noted})
        for (const Sleep &s : *list)
            stories[std::to_string(s.number)] = story_json(s, spans_left);
    j["stories"] = std::move(stories);
    j["stories_listed"] = Run::kMaxListed;
    return j;
}

std::string HtmlWriter::page(const Report &report, bool in_progress, const std::string &board) const
{
    json runs = json::array();
    size_t spans_left = kMaxPageSpans;
    for (size_t i = 0; i < report.runs.size(); i++) {
        const Run &run = report.runs[i];
        if (!run.quorvel)
            continue;
        runs.push_back(run_json(run, report, i < ended_.size() ? ended_[i] : current_, spans_left));
    }
    std::string shown = board.empty() ? report.machine : board;
    if (!board.empty() && !report.machine.empty())
        shown += " (" + report.machine + ")";
    const json data = {{"kind", "run"},
                       {"board", shown},
                       {"kernel", report.kernel_release},
                       {"result", result_name(report.exit_status())},
                       {"exit_status", report.exit_status()},
                       {"in_progress", in_progress},
                       {"read_short", report.read_short},
                       {"runs", std::move(runs)}};
    return html_page(shown.empty() ? "quorvel run" : "quorvel run: " + shown, data);
}

std::string html_page(const std::string &title, const json &data)
{
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    // "</script>" or "<!--" inside a string would end or confuse the script
    // element; "<\/" is the same JSON string.
    for (size_t at = 0; (at = text.find("</", at)) != std::string::npos; at += 3)
        text.replace(at, 2, "<\\/");
    for (size_t at = 0; (at = text.find("<!--", at)) != std::string::npos; at += 6)
        text.replace(at, 4, "\\u003c!--");
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    page += xml_escape(xml_safe(title));
    page += "</title>\n<style>\n";
    page += kPageStyle;
    page += "</style>\n</head>\n<body>\n<main id=\"page\"></main>\n<script type=\"application/json\" id=\"data\">";
    page += text;
    page += "</script>\n<script>\n";
    page += kPageScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

} // namespace quorvel_report
