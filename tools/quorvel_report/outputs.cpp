/*
 * Renders a judged Run as a plain summary, JSON, JUnit XML, an SVG timeline and LAVA results. The
 * renderers only read the Run and return a value, so they can be called in any order once the
 * verdicts, reasons and notes are filled in; emit_lava alone writes to standard output or starts a
 * process. Reasons, notes and log lines pass through xml_safe before they enter an XML tree, and
 * xml_text turns the finished tree into a string. For LAVA, lava_case and lava_run_case reduce a
 * phase or the run to a LavaCase, which emit_lava hands to the lava-test-case program or prints as
 * lava_signal's line.
 */
#include "outputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

std::string phase_name(const Phase &p)
{
    return std::string(p.kind == PhaseKind::sleep ? "sleep " : "awake ") + std::to_string(p.number);
}

// An unknown start shows as "?", and a phase that has not ended gets no "to" part. The length is
// given in milliseconds where they are known, else in whole seconds, else not at all.
std::string phase_times(const Phase &p)
{
    std::string text = "from " + (p.start_stamp.empty() ? std::string("?") : p.start_stamp);
    if (p.ended)
        text += " to " + p.end_stamp;
    // Adding 1000 and dropping the first digit keeps the leading zeros of the fraction: 12005 ms
    // gives 12, then 1005 cut to "005", so "12.005 s".
    if (auto ms = p.millis())
        text += " (" + std::to_string(*ms / 1000) + "." + std::to_string(1000 + *ms % 1000).substr(1) + " s)";
    else if (auto s = p.seconds())
        text += " (" + std::to_string(*s) + " s)";
    return text;
}

// A missing value is a bare "?" without its unit, so it cannot be taken for a number.
std::string optional_int(const std::optional<int> &v, const char *unit)
{
    return v ? std::to_string(*v) + unit : std::string("?");
}

// The log lines that decide a sleep phase: its own, and those of the wake
// transition that ends it, up to its "status:(wakeup)".
std::string phase_lines(const Run &run, const Phase &p)
{
    int last = p.last_line;
    if (p.kind == PhaseKind::sleep) {
        // The phase is found by its address, so p has to be an element of run.phases itself. A
        // copy would not be found, and the text would then stop at the phase's own last line.
        auto it = std::find_if(run.phases.begin(), run.phases.end(), [&](const Phase &q) { return &q == &p; });
        if (it != run.phases.end() && it + 1 != run.phases.end() && (it + 1)->wake_end_line > 0)
            last = (it + 1)->wake_end_line;
    }
    std::string text;
    // Line numbers count from 1 and the vector from 0, hence n - 1 below. A first line of 0 gives
    // an empty text, and a last line past the end of the log is cut to what there is.
    for (int n = p.first_line; n >= 1 && n <= last && n <= static_cast<int>(run.lines.size()); n++)
        text += run.lines[static_cast<size_t>(n - 1)] + "\n";
    return text;
}

// A missing value becomes null and not a left-out key, so readers of the JSON find the same keys
// whether or not the value is known.
nlohmann::json opt(const std::optional<int64_t> &v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

template <typename T> nlohmann::json opt_any(const std::optional<T> &v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A snapshot that was never taken is null as a whole; one that was taken but lacks a reading is an
// object with null in that place.
nlohmann::json snapshot_json(const std::optional<Snapshot> &s)
{
    if (!s)
        return nullptr;
    return {{"boottime_ms", s->boot_ms},
            {"suspend_success", opt_any(s->success)},
            {"suspend_fail", opt_any(s->fail)},
            {"last_failed_dev", opt_any(s->last_failed_dev)},
            {"last_failed_errno", opt_any(s->last_failed_errno)},
            {"wakeup_count", opt_any(s->wakeup_count)},
            {"counter", opt_any(s->counter)}};
}

nlohmann::json message_json(const Message &m)
{
    return {{"line", m.line}, {"time", m.stamp}, {"kind", m.error_kind}, {"text", m.text}};
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string lower(const char *s)
{
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Three decimals, so 1.5 becomes "1.500". snprintf cuts a longer number to the buffer and never
// writes past it.
std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

// The BOM flag is multiplied by 0 and so adds nothing: the output starts with the XML declaration.
// pugixml writes a default declaration for a tree that has none, which is the case for the SVG;
// JUnit brings its own.
std::string xml_text(const pugi::xml_document &doc)
{
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_write_bom * 0, pugi::encoding_utf8);
    return out.str();
}

} // namespace

// Replaces bytes that XML text cannot carry with "?", one for one, and copies the rest. Callers
// pass the result on as a C string, so replacing NUL also matters: it would cut the text short
// there.
std::string xml_safe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Of the control characters only tab and newline survive; carriage return, escape and
            // DEL become "?". An escape byte between a and b gives "a?b".
            out += (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7f ? static_cast<char>(c) : '?';
            i++;
            continue;
        }
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The length is checked before any following byte is read, so a sequence cut off at the
        // end of the text is not read past it.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++)
            ok = (s[i + k] & 0xc0) == 0x80;
        // No overlong forms, surrogates or values past U+10FFFF.
        if (ok && len == 3)
            ok = !(c == 0xe0 && s[i + 1] < 0xa0) && !(c == 0xed && s[i + 1] >= 0xa0);
        if (ok && len == 4)
            ok = !(c == 0xf0 && s[i + 1] < 0x90) && !(c == 0xf4 && s[i + 1] >= 0x90);
        // Only the first byte of a bad sequence is given up, and the scan goes on with the very
        // next one. For the bytes c3 28 the c3 becomes "?" and the 28 is then copied as "(", so
        // readable text after a broken byte is kept.
        if (!ok) {
            out += '?';
            i++;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

std::string summary_text(const Run &run)
{
    std::ostringstream out;
    // Without a single recognised line there is nothing to summarise, so the text ends here and
    // has no result line.
    if (!run.is_quorvel_log()) {
        out << "quorvel-report: not a quorvel log: none of its " << run.lines.size()
            << " lines is a line quorvel prints\n";
        return out.str();
    }
    const Parameters &p = run.params;
    out << "run: sleep " << optional_int(p.sleep_time, " s") << ", awake " << optional_int(p.wakeup_time, " s") << ", "
        << optional_int(p.count, "") << " sleep entries, counter "
        << (p.counter_file ? "(" + *p.counter_file + ")" : std::string("?")) << "\n";
    out << "ending: " << ending_name(run.ending);
    if (run.ending == Ending::cut_off)
        out << ": no finish line; the last line seen, line " << run.ending_line << ": " << run.ending_detail;
    else
        out << " at line " << run.ending_line << ": " << run.ending_detail;
    out << "\n";
    const auto sleeps = run.sleeps();
    out << "sleeps: " << sleeps.size() << " (" << run.count(Verdict::pass) << " confirmed, " << run.count(Verdict::fail)
        << " failed, " << run.count(Verdict::unknown) << " unknown)\n";
    out << "errors: " << run.error_count();
    const auto by_kind = run.errors_by_kind();
    if (!by_kind.empty()) {
        out << " (";
        bool first = true;
        for (const auto &[kind, n] : by_kind) {
            out << (first ? "" : ", ") << kind << ": " << n;
            first = false;
        }
        out << ")";
    }
    out << "\n";
    out << "unrecognised lines: " << run.unrecognised.size() << "\n";
    // One pass for each verdict lists the failures before the unknown sleeps. The header is
    // printed with the first match, so a verdict with no sleeps leaves no empty heading.
    for (Verdict v : {Verdict::fail, Verdict::unknown}) {
        bool header = false;
        for (const Phase *s : sleeps) {
            if (s->verdict != v)
                continue;
            if (!header)
                out << (v == Verdict::fail ? "failed phases:\n" : "unknown phases:\n");
            header = true;
            out << "  " << phase_name(*s) << " " << phase_times(*s) << ": " << s->reason << "\n";
        }
    }
    bool notes = false;
    // Notes are collected from all sleeps, confirmed ones included, since the lists above show
    // only failed and unknown ones.
    for (const Phase *s : sleeps)
        for (const auto &note : s->notes) {
            if (!notes)
                out << "notes:\n";
            notes = true;
            out << "  " << phase_name(*s) << ": " << note << "\n";
        }
    if (!run.unavailable.empty()) {
        out << "unavailable:";
        // The last item is recognised by its address, so u has to stay a reference: a copy would
        // never match, and the list would end in a stray semicolon.
        for (const auto &u : run.unavailable)
            out << " " << u << (&u == &run.unavailable.back() ? "" : ";");
        out << "\n";
    }
    // Any status other than 0 reads FAIL here, so the line can say FAIL although the list of
    // failed phases is empty.
    out << "result: " << (run.exit_status() == 0 ? "PASS" : "FAIL") << "\n";
    return out.str();
}

// Strings go in unchanged, without xml_safe, so how bytes that are not UTF-8 are handled is
// decided where the value is dumped.
nlohmann::json to_json(const Run &run)
{
    nlohmann::json j;
    j["quorvel_log"] = run.is_quorvel_log();
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, and into an array otherwise; keep that shape when adding keys.
    j["parameters"] = {{"sleep_time", opt_any(run.params.sleep_time)},
                       {"wakeup_time", opt_any(run.params.wakeup_time)},
                       {"count", opt_any(run.params.count)},
                       {"counter_file", opt_any(run.params.counter_file)}};
    j["ending"] = {{"kind", ending_name(run.ending)},
                   {"line", run.ending_line},
                   {"text", run.ending_detail},
                   {"signal", opt_any(run.signal)},
                   {"entries_left", opt_any(run.entries_left)}};
    j["summary"] = {{"sleeps", run.sleeps().size()},
                    {"confirmed", run.count(Verdict::pass)},
                    {"failed", run.count(Verdict::fail)},
                    {"unknown", run.count(Verdict::unknown)},
                    {"errors", run.error_count()},
                    {"errors_by_kind", run.errors_by_kind()},
                    {"unrecognised_lines", run.unrecognised.size()},
                    {"exit_status", run.exit_status()}};
    nlohmann::json phases = nlohmann::json::array();
    for (const auto &p : run.phases) {
        nlohmann::json jp = {{"kind", p.kind == PhaseKind::sleep ? "sleep" : "awake"},
                             {"number", p.number},
                             {"first_line", p.first_line},
                             {"last_line", p.last_line},
                             {"start", p.start_stamp.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.start_stamp)},
                             {"end", p.ended ? nlohmann::json(p.end_stamp) : nlohmann::json(nullptr)},
                             {"seconds", opt(p.seconds())},
                             {"milliseconds", opt(p.millis())}};
        nlohmann::json errors = nlohmann::json::array();
        // A phase stores its errors as indices into run.messages. They are resolved here so that
        // the JSON stands on its own; the startup and end errors below work the same way.
        for (size_t i : p.errors)
            errors.push_back(message_json(run.messages[i]));
        jp["errors"] = errors;
        // The keys depend on the kind of phase: a verdict, its reason and the counter before and
        // after belong to a sleep, while an awake phase carries a counter only if a reading was
        // made.
        if (p.kind == PhaseKind::sleep) {
            jp["verdict"] = verdict_name(p.verdict);
            jp["reason"] = p.reason;
            jp["notes"] = p.notes;
            jp["counter_before"] = opt_any(p.counter_before);
            jp["counter_after"] = opt_any(p.counter_after);
            jp["interrupted"] = p.interrupted;
            // In a live run a missing snapshot is null; in any other run the keys are left out, so
            // their presence tells the two apart.
            if (run.live) {
                jp["live_before"] = snapshot_json(p.live_before);
                jp["live_after"] = snapshot_json(p.live_after);
            }
        } else if (p.has_reading) {
            jp["counter"] = opt_any(p.reading);
            jp["counter_read_failed"] = p.reading_failed;
        }
        phases.push_back(jp);
    }
    j["phases"] = phases;
    nlohmann::json startup = nlohmann::json::array(), after = nlohmann::json::array();
    for (size_t i : run.startup_errors)
        startup.push_back(message_json(run.messages[i]));
    for (size_t i : run.end_errors)
        after.push_back(message_json(run.messages[i]));
    j["startup_errors"] = startup;
    j["errors_after_end"] = after;
    nlohmann::json unrecognised = nlohmann::json::array();
    for (const auto &u : run.unrecognised)
        unrecognised.push_back({{"line", u.number}, {"text", u.text}});
    j["unrecognised"] = unrecognised;
    if (run.live)
        j["live"] = {{"start", snapshot_json(run.live_start)},
                     {"end", snapshot_json(run.live_end)},
                     {"unavailable", run.unavailable}};
    return j;
}

std::string junit_xml(const Run &run)
{
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    const auto sleeps = run.sleeps();
    // One test case is added for the end of the run, and it fails unless the run finished. Ten
    // sleeps with 1 failed and 2 unknown in a log that was cut off give tests 11, failures 2 and
    // skipped 2.
    const int tests = static_cast<int>(sleeps.size()) + 1;
    const int failures = run.count(Verdict::fail) + (run.ending == Ending::finished ? 0 : 1);
    const int skipped = run.count(Verdict::unknown);
    double total = 0;
    // The total covers awake phases as well and adds whole seconds, so it is not the sum of the
    // test cases' times. A phase of unknown length adds nothing.
    for (const auto &p : run.phases)
        if (auto s = p.seconds())
            total += static_cast<double>(*s);

    // The suite and the list of suites carry the same counts.
    auto counted = [&](pugi::xml_node node) {
        node.append_attribute("name") = "quorvel";
        node.append_attribute("tests") = tests;
        node.append_attribute("failures") = failures;
        node.append_attribute("errors") = 0;
        node.append_attribute("skipped") = skipped;
        node.append_attribute("time") = seconds_text(total).c_str();
        return node;
    };
    auto suites = counted(doc.append_child("testsuites"));
    auto suite = counted(suites.append_child("testsuite"));
    if (!run.phases.empty() && !run.phases.front().start_stamp.empty()) {
        std::string stamp = run.phases.front().start_stamp;
        // Puts the T of ISO 8601 between date and time. It overwrites index 10, the place after a
        // ten-character date, so a stamp that is not empty has to be at least 11 characters long.
        stamp[10] = 'T';
        suite.append_attribute("timestamp") = stamp.c_str();
    }
    auto props = suite.append_child("properties");
    auto prop = [&](const char *name, const std::string &value) {
        auto p = props.append_child("property");
        p.append_attribute("name") = name;
        p.append_attribute("value") = xml_safe(value).c_str();
    };
    prop("sleep_time", optional_int(run.params.sleep_time, ""));
    prop("wakeup_time", optional_int(run.params.wakeup_time, ""));
    prop("count", optional_int(run.params.count, ""));
    prop("counter_file", run.params.counter_file.value_or("?"));
    prop("ending", ending_name(run.ending));

    for (const Phase *s : sleeps) {
        auto tc = suite.append_child("testcase");
        tc.append_attribute("classname") = "quorvel.sleep";
        tc.append_attribute("name") = ("sleep-" + std::to_string(s->number)).c_str();
        auto ms = s->millis();
        auto secs = s->seconds();
        // Milliseconds win over whole seconds, and an unknown length is written as "0.000" so that
        // the attribute is present in each case.
        tc.append_attribute("time") = seconds_text(ms     ? static_cast<double>(*ms) / 1000
                                                   : secs ? static_cast<double>(*secs)
                                                          : 0)
                                          .c_str();
        std::string message = s->reason;
        for (const auto &note : s->notes)
            message += "; " + note;
        // A failed sleep carries its log lines inside the failure element. An unknown one is
        // marked as skipped, and it shares the system-out branch with the confirmed ones, so the
        // deciding lines are kept for every verdict.
        if (s->verdict == Verdict::fail) {
            auto f = tc.append_child("failure");
            f.append_attribute("message") = xml_safe(message).c_str();
            f.append_attribute("type") = "FAIL";
            f.text().set(xml_safe(phase_lines(run, *s)).c_str());
        } else {
            if (s->verdict == Verdict::unknown)
                tc.append_child("skipped").append_attribute("message") = xml_safe(message).c_str();
            tc.append_child("system-out").text().set(xml_safe(message + "\n" + phase_lines(run, *s)).c_str());
        }
    }
    // The end of the run is a test case of its own, so a run that was cut off shows as failed even
    // when none of its sleeps did. It is the extra one counted in tests above.
    auto end = suite.append_child("testcase");
    end.append_attribute("classname") = "quorvel.run";
    end.append_attribute("name") = "run-end";
    end.append_attribute("time") = "0.000";
    std::string ending =
        std::string(ending_name(run.ending)) + ", line " + std::to_string(run.ending_line) + ": " + run.ending_detail;
    if (run.ending != Ending::finished) {
        auto f = end.append_child("failure");
        f.append_attribute("message") = xml_safe(ending).c_str();
        f.append_attribute("type") = lower(ending_name(run.ending)).c_str();
        f.text().set(xml_safe(ending + "\n").c_str());
    } else {
        end.append_child("system-out").text().set(xml_safe(ending + "\n").c_str());
    }
    return xml_text(doc);
}

std::string svg_timeline(const Run &run)
{
    // Geometry: a band of phases, a marker row for failed sleeps above it,
    // and the counter as a step line below it.
    const double left = 60, right = 20, width = 1200, plot = width - left - right;
    const double marks_y = 40, band_y = 56, band_h = 40, counter_y = 120, counter_h = 120, height = 290;

    // The time axis runs from the earliest phase start to the latest phase end. The first message
    // supplies the start only when no phase has one, while the last message moves the end whenever
    // it is later.
    std::optional<int64_t> t0, t1;
    for (const auto &p : run.phases) {
        if (p.start_time && (!t0 || *p.start_time < *t0))
            t0 = p.start_time;
        if (p.end_time && (!t1 || *p.end_time > *t1))
            t1 = p.end_time;
    }
    if (!run.messages.empty()) {
        if (!t0)
            t0 = run.messages.front().time;
        if (!t1 || run.messages.back().time > *t1)
            t1 = run.messages.back().time;
    }
    // A span of 1 stands in when the range is empty or unknown, so that x_of never divides by
    // zero.
    const double span = t0 && t1 && *t1 > *t0 ? static_cast<double>(*t1 - *t0) : 1.0;
    // Maps a time to the plot, which is 1200 - 60 - 20 = 1120 wide. With a span of 560 s, a time
    // 140 s after the start lands at 60 + 1120 * 140 / 560 = 340.
    auto x_of = [&](int64_t t) { return left + plot * static_cast<double>(t - t0.value_or(0)) / span; };

    pugi::xml_document doc;
    auto svg = doc.append_child("svg");
    svg.append_attribute("xmlns") = "http://www.w3.org/2000/svg";
    svg.append_attribute("width") = width;
    svg.append_attribute("height") = height;
    svg.append_attribute("viewBox") = ("0 0 " + std::to_string(int(width)) + " " + std::to_string(int(height))).c_str();
    svg.append_attribute("font-family") = "sans-serif";
    svg.append_attribute("font-size") = 12;
    auto bg = svg.append_child("rect");
    bg.append_attribute("width") = "100%";
    bg.append_attribute("height") = "100%";
    bg.append_attribute("fill") = "white";

    // Returns the new node so that a caller can add to it, as the title does with its larger font
    // size.
    auto text = [&](double x, double y, const std::string &s, const char *anchor = "start") {
        auto t = svg.append_child("text");
        t.append_attribute("x") = x;
        t.append_attribute("y") = y;
        t.append_attribute("text-anchor") = anchor;
        t.text().set(xml_safe(s).c_str());
        return t;
    };
    std::string title = "quorvel run: " + std::to_string(run.sleeps().size()) + " sleeps, " +
                        std::to_string(run.count(Verdict::pass)) + " confirmed, " +
                        std::to_string(run.count(Verdict::fail)) + " failed, " +
                        std::to_string(run.count(Verdict::unknown)) + " unknown; " + ending_name(run.ending);
    text(left, 20, title).append_attribute("font-size") = 14;

    auto phases = svg.append_child("g");
    phases.append_attribute("id") = "phases";
    auto marks = svg.append_child("g");
    marks.append_attribute("id") = "failed";
    for (const auto &p : run.phases) {
        if (!p.start_time && p.first_line > 0 && !run.messages.empty())
            continue;
        const int64_t start = p.start_time.value_or(*t0);
        const int64_t end = p.end_time.value_or(*t1);
        // The width is at least 0.5, so a phase that starts and ends in the same second still
        // leaves a trace.
        const double x = x_of(start), w = std::max(x_of(end) - x, 0.5);
        // These colours are repeated in the legend at the end, so change both together.
        const char *fill = p.kind == PhaseKind::awake   ? "#f2c14e"
                           : p.verdict == Verdict::pass ? "#2f4b7c"
                           : p.verdict == Verdict::fail ? "#d1495b"
                                                        : "#9aa5b1";
        auto r = phases.append_child("rect");
        r.append_attribute("x") = x;
        r.append_attribute("y") = band_y;
        r.append_attribute("width") = w;
        r.append_attribute("height") = band_h;
        r.append_attribute("fill") = fill;
        std::string tip = phase_name(p) + " " + phase_times(p);
        if (p.kind == PhaseKind::sleep)
            tip += ": " + std::string(verdict_name(p.verdict)) + ", " + p.reason;
        // Viewers show a title child as a tooltip, which puts the times and the reason at hand
        // without text in the narrow bar.
        r.append_child("title").text().set(xml_safe(tip).c_str());
        if (p.kind == PhaseKind::sleep && p.verdict == Verdict::fail) {
            // A marker wide enough to see among a thousand cycles.
            auto m = marks.append_child("rect");
            // Centres the marker, 4 wide, on its phase: half the phase's width to the right, then
            // 2 back.
            m.append_attribute("x") = x + w / 2 - 2;
            m.append_attribute("y") = marks_y;
            m.append_attribute("width") = 4;
            m.append_attribute("height") = band_y - marks_y - 2;
            m.append_attribute("fill") = "#d1495b";
            m.append_child("title").text().set(xml_safe(tip).c_str());
        }
    }

    // The counter: the value read at each wake-up, held until the next one.
    std::vector<std::pair<int64_t, int>> readings;
    for (const auto &p : run.phases)
        if (p.kind == PhaseKind::awake && p.reading && !p.reading_failed && p.start_time)
            readings.emplace_back(*p.start_time, *p.reading);
    auto frame = svg.append_child("rect");
    frame.append_attribute("x") = left;
    frame.append_attribute("y") = counter_y;
    frame.append_attribute("width") = plot;
    frame.append_attribute("height") = counter_h;
    frame.append_attribute("fill") = "none";
    frame.append_attribute("stroke") = "#cccccc";
    if (!readings.empty()) {
        int lo = readings.front().second, hi = lo;
        for (const auto &r : readings) {
            lo = std::min(lo, r.second);
            hi = std::max(hi, r.second);
        }
        // When all readings are equal the range would be 0; 1 avoids the division by zero and puts
        // the flat line at the lower edge.
        const double range = hi > lo ? hi - lo : 1;
        // SVG's y grows downwards, so higher counts get smaller values, with 5 units of margin
        // inside the frame. With readings from 3 to 13, 3 maps to 235, 8 to 180 and 13 to 125.
        auto y_of = [&](int v) { return counter_y + counter_h - 5 - (counter_h - 10) * (v - lo) / range; };
        std::ostringstream points;
        for (size_t i = 0; i < readings.size(); i++) {
            const double x = x_of(readings[i].first), y = y_of(readings[i].second);
            // A point at the new time with the old value comes first, so the line runs level and
            // then jumps. Joining the readings directly would draw a slope that suggests values
            // never read.
            if (i > 0)
                points << x << "," << y_of(readings[i - 1].second) << " ";
            points << x << "," << y << " ";
        }
        // Holds the last value up to the right edge.
        points << left + plot << "," << y_of(readings.back().second);
        auto line = svg.append_child("polyline");
        line.append_attribute("points") = points.str().c_str();
        line.append_attribute("fill") = "none";
        line.append_attribute("stroke") = "#2a9d8f";
        line.append_attribute("stroke-width") = 1.5;
        text(left - 6, y_of(hi) + 4, std::to_string(hi), "end");
        // With equal readings both labels would fall on the same spot, so only one is drawn.
        if (hi != lo)
            text(left - 6, y_of(lo) + 4, std::to_string(lo), "end");
    }
    text(left, counter_y - 6, "sleep counter at each wake-up");
    text(left - 6, band_y + band_h / 2 + 4, "phases", "end");

    // This comes to 120 + 120 + 18 = 258, and the legend boxes below reach from 270 to 282. The
    // fixed height of 290 leaves little room, so it has to grow with any new row.
    const double axis_y = counter_y + counter_h + 18;
    if (!run.phases.empty()) {
        text(left, axis_y, run.phases.front().start_stamp.empty() ? "" : run.phases.front().start_stamp);
        text(left + plot, axis_y, std::to_string(static_cast<long long>(span)) + " s", "end");
    }
    // Legend.
    const std::pair<const char *, const char *> legend[] = {
        {"#f2c14e", "awake"}, {"#2f4b7c", "sleep confirmed"}, {"#d1495b", "sleep failed"}, {"#9aa5b1", "unknown"}};
    double lx = left;
    for (const auto &[colour, label] : legend) {
        auto r = svg.append_child("rect");
        r.append_attribute("x") = lx;
        r.append_attribute("y") = axis_y + 12;
        r.append_attribute("width") = 12;
        r.append_attribute("height") = 12;
        r.append_attribute("fill") = colour;
        text(lx + 16, axis_y + 22, label);
        lx += 140;
    }
    return xml_text(doc);
}

// The measurement has three decimals when milliseconds are known, such as "12.345", and is a whole
// number otherwise. It stays unset when the length is unknown, and the result then goes out
// without one.
LavaCase lava_case(const Phase &sleep)
{
    LavaCase c;
    c.id = "sleep-" + std::to_string(sleep.number);
    c.result = sleep.verdict == Verdict::pass ? "pass" : sleep.verdict == Verdict::fail ? "fail" : "unknown";
    if (auto ms = sleep.millis())
        c.measurement = seconds_text(static_cast<double>(*ms) / 1000);
    else if (auto s = sleep.seconds())
        c.measurement = std::to_string(*s);
    return c;
}

LavaCase lava_run_case(const Run &run)
{
    return {"run-end", run.ending == Ending::finished ? "pass" : "fail", std::nullopt};
}

// Fields are separated by blanks and nothing is quoted, so the id and the result must not contain
// any; ids made here, such as sleep-3 and run-end, do not. The line break is left to the caller.
std::string lava_signal(const LavaCase &c)
{
    std::string s = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" + c.id + " RESULT=" + c.result;
    if (c.measurement)
        s += " MEASUREMENT=" + *c.measurement + " UNITS=seconds";
    return s + ">";
}

namespace
{

bool lava_test_case_on_path()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    // The test is "less or equal" so that an empty last entry is still visited. For "/bin:" the
    // second round starts at 5, the length of the string, and yields an empty directory, which
    // stands for the current one.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        std::string file = (dir.empty() ? "." : dir) + "/lava-test-case";
        struct stat st;
        // The check for a regular file is needed because access() also grants X_OK on a directory
        // that may be searched. stat follows links, so a link to the program counts.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// write() may take only part of the text, so the loop goes on from where it stopped. A call
// interrupted by a signal is repeated; any other error ends the loop without telling the caller.
void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

void emit_lava(const LavaCase &c)
{
    // The signal line and the child process both bypass stdio's buffer. Text still waiting there
    // would otherwise come out after the result it was printed before.
    std::fflush(stdout);
    if (!lava_test_case_on_path()) {
        write_all(1, lava_signal(c) + "\n");
        return;
    }
    std::vector<std::string> args = {"lava-test-case", c.id, "--result", c.result};
    if (c.measurement)
        args.insert(args.end(), {"--measurement", *c.measurement, "--units", "seconds"});
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change from here until the exec. The
    // null pointer added below is the end mark that execvp requires.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. _exit leaves without running the exit handlers or
        // flushing stdio buffers copied from the parent; 127 is the shell's status for a command
        // that was not found.
        _exit(127);
    }
    if (pid > 0) {
        int status;
        // Waiting for each child keeps the results in order and leaves no zombie. The wait is
        // repeated when a signal interrupts it, and the child's status is not looked at.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace quorvel_report
