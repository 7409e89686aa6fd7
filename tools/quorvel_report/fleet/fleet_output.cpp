// The fleet view's outputs: the table, JSON, JUnit (a suite per board) and
// an SVG with a row of sleeps per board.
#include "fleet/fleet.h"
#include "outputs/outputs.h"

#include <algorithm>
#include <cstdio>

namespace quorvel_report
{

namespace
{

// Renders finished BoardRows as a Markdown table, JSON, JUnit XML, an SVG or an HTML page, each
// returned as a string and written nowhere here. The table, the JSON and the page also carry a
// total, which they compute through fleet_total on each call. JUnit and the SVG are drawn from
// sleeps_in_order, which a total row does not fill, so they show the boards alone. Text that came
// from a report is cleaned for its format on the way out: cell for the table, xml_safe and then
// xml_escape for XML, and the replacing error handler for the JSON dump.
std::string classes_text(const BoardRow &b)
{
    std::string out;
    for (size_t c = 0; c < kFailureClasses; c++) {
        if (b.by_class[c] == 0)
            continue;
        out += (out.empty() ? "" : ", ") + std::string(failure_class_name(static_cast<FailureClass>(c))) + " " +
               std::to_string(b.by_class[c]);
    }
    return out.empty() ? "-" : out;
}

std::string sleep_id(const FleetSleep &s)
{
    // The run is named only from the second on: run 1 gives "sleep 7", run 2 gives "run 2 sleep
    // 7".
    return (s.run > 1 ? "run " + std::to_string(s.run) + " " : "") + "sleep " + std::to_string(s.number);
}

std::string worst_text(const BoardRow &b)
{
    if (!b.worst)
        return "-";
    // Only the total row's worst sleep has a board, so the same function serves both kinds of row.
    return (b.worst->board.empty() ? "" : b.worst->board + " ") + sleep_id(*b.worst) + ": " + b.worst->reason;
}

// Text made fit for a cell: valid UTF-8 (a byte that is not, such as a log's
// 0xff, becomes U+FFFD), no control characters, no column bar.
std::string cell(const std::string &text)
{
    std::string out = xml_safe(text);
    for (auto &c : out)
        if (c == '|' || c == '\n' || c == '\t')
            c = c == '|' ? '/' : ' ';
    return out;
}

std::string notes_text(const BoardRow &b)
{
    std::string out;
    for (const auto &n : b.notes())
        out += (out.empty() ? "" : "; ") + n;
    return out.empty() ? "-" : out;
}

void table_row(std::string &out, const BoardRow &b)
{
    // The ten cells stand in the order of the header in fleet_table; a column added or moved here
    // has to change there too, in the heading and in the separator line.
    out += "| " + cell(b.name) + " | " + std::to_string(b.sleeps) + " | " + std::to_string(b.confirmed) + " | " +
           std::to_string(b.failed) + " | " + classes_text(b) + " | " + std::to_string(b.unknown) + " | " +
           rate_text(b) + " | " + cell(b.late_device.empty() ? "-" : b.late_device) + " | " + cell(worst_text(b)) +
           " | " + cell(notes_text(b)) + " |\n";
}

nlohmann::json row_json(const BoardRow &b)
{
    nlohmann::json classes = nlohmann::json::object();
    // Classes with a count of 0 are written as well, so a reader of the JSON finds the same keys
    // in every row.
    for (size_t c = 0; c < kFailureClasses; c++)
        classes[failure_class_name(static_cast<FailureClass>(c))] = b.by_class[c];
    nlohmann::json j = {{"name", b.name},
                        {"file", b.file},
                        {"finished", b.unfinished == 0},
                        {"notes", b.notes()},
                        {"sleeps", b.sleeps},
                        {"confirmed", b.confirmed},
                        {"failed", b.failed},
                        {"failed_by_class", classes},
                        {"unknown", b.unknown},
                        {"exit_status", b.exit_status},
                        {"late_device", b.late_device}};
    auto rate = b.pass_rate();
    // The plain fraction, such as 0.75, not the text of rate_text. A row without any verdict gets
    // null, which keeps it apart from a rate of 0.
    j["pass_rate"] = rate ? nlohmann::json(*rate) : nlohmann::json(nullptr);
    // Set first so that the key is present even when no sleep failed.
    j["worst"] = nullptr;
    if (b.worst) {
        j["worst"] = {{"run", b.worst->run},
                      {"sleep", b.worst->number},
                      {"class", failure_class_name(b.worst->failure)},
                      {"reason", b.worst->reason}};
        if (!b.worst->board.empty())
            j["worst"]["board"] = b.worst->board;
    }
    return j;
}

} // namespace

std::string fleet_table(const std::vector<BoardRow> &boards)
{
    std::string out =
        "| board | sleeps | confirmed | failed | failed by class | unknown | pass rate | late by | worst sleep | notes "
        "|\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto &b : boards)
        table_row(out, b);
    // The total goes through the same function as the boards, so its cells follow the same rules.
    table_row(out, fleet_total(boards));
    return out;
}

std::string fleet_json(const std::vector<BoardRow> &boards)
{
    // The explicit array keeps "boards" a list, [] and not null, when there are no boards.
    nlohmann::json j = {{"boards", nlohmann::json::array()}, {"total", row_json(fleet_total(boards))}};
    for (const auto &b : boards)
        j["boards"].push_back(row_json(b));
    // Reasons and names can hold bytes that are not UTF-8, on which dump throws by default; with
    // replace they come out as U+FFFD.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string fleet_junit(const std::vector<BoardRow> &boards)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"quorvel fleet\">\n";
    for (const auto &b : boards) {
        // tests is the number of cases written below, while failures and skipped are the counts
        // from the runs' summaries.
        out += "  <testsuite name=\"" + xml_escape(xml_safe(b.name), true) + "\" tests=\"" +
               std::to_string(b.sleeps_in_order.size()) + "\" failures=\"" + std::to_string(b.failed) +
               "\" skipped=\"" + std::to_string(b.unknown) + "\">\n";
        for (const auto &s : b.sleeps_in_order) {
            // Built from fixed words and numbers, "run-2-sleep-7", so it goes into the attribute
            // without escaping.
            std::string name =
                (s.run > 1 ? "run-" + std::to_string(s.run) + "-" : "") + "sleep-" + std::to_string(s.number);
            out += "    <testcase classname=\"" + xml_escape(xml_safe(b.name), true) + "\" name=\"" + name + "\"";
            // xml_safe comes before xml_escape, so the escaping works on text already made valid.
            std::string reason = xml_escape(xml_safe(s.reason), true);
            if (s.verdict == 'F')
                out += "><failure message=\"" + reason + "\" type=\"" + failure_class_name(s.failure) +
                       "\"/></testcase>\n";
            else if (s.verdict == 'U')
                out += "><skipped message=\"" + reason + "\"/></testcase>\n";
            else
                out += "/>\n";
        }
        out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
}

std::string fleet_svg(const std::vector<BoardRow> &boards)
{
    // A row per board: its sleeps (in bins of several beyond 200), a bin red
    // when one of its sleeps failed, grey when one is unknown, green else.
    const int label = 160, width = 600, row_h = 14, top = 24;
    const size_t max_bins = 200;
    // The height grows with the boards: three give 24 + 14 * 3 + 10 = 76. The 120 to the right of
    // the bars leaves room for the rate.
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(label + width + 120) +
                      "\" height=\"" + std::to_string(top + row_h * boards.size() + 10) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<text x=\"4\" y=\"14\">quorvel fleet: " +
                      std::to_string(boards.size()) + " boards (green confirmed, red failed, grey unknown)</text>\n";
    for (size_t i = 0; i < boards.size(); i++) {
        const auto &b = boards[i];
        const int y = top + static_cast<int>(i) * row_h;
        out += "<text x=\"4\" y=\"" + std::to_string(y + 10) + "\">" + xml_escape(xml_safe(b.name)) + "</text>\n";
        const size_t n = b.sleeps_in_order.size();
        // Up to 200 sleeps have a bin each. A board without sleeps has no bins, so the loop with
        // its divisions by bins is not entered.
        const size_t bins = n < max_bins ? n : max_bins;
        for (size_t k = 0; k < bins; k++) {
            char worst = 'P';
            // Each bin ends where the next begins, so no sleep is lost or counted twice: 500
            // sleeps in 200 bins put sleeps 0 and 1 in the first bin and 2 to 4 in the second.
            for (size_t s = k * n / bins; s < (k + 1) * n / bins; s++) {
                char v = b.sleeps_in_order[s].verdict;
                // A failure overrides whatever the bin had, and an unknown only a confirmed one,
                // so "PUFU" ends as F.
                if (v == 'F' || (v == 'U' && worst == 'P'))
                    worst = v;
            }
            const char *colour = worst == 'F' ? "#d62728" : worst == 'U' ? "#aaaaaa" : "#2ca02c";
            // With 200 bins the bars stand 3 apart and are 2 wide; the 1 taken off is the gap
            // between neighbours.
            out += "<rect x=\"" + std::to_string(label + static_cast<int>(k * width / bins)) + "\" y=\"" +
                   std::to_string(y) + "\" width=\"" + std::to_string(std::max<int>(1, width / bins - 1)) +
                   "\" height=\"" + std::to_string(row_h - 3) + "\" fill=\"" + colour + "\"/>\n";
        }
        out += "<text x=\"" + std::to_string(label + width + 6) + "\" y=\"" + std::to_string(y + 10) + "\">" +
               xml_escape(rate_text(b)) + "</text>\n";
    }
    return out + "</svg>\n";
}

namespace
{

nlohmann::json board_page_json(const BoardRow &b, const std::string &link)
{
    nlohmann::json classes = nlohmann::json::object();
    // Unlike row_json, the page's data leaves out classes without a failed sleep.
    for (size_t c = 0; c < kFailureClasses; c++)
        if (b.by_class[c] > 0)
            classes[failure_class_name(static_cast<FailureClass>(c))] = b.by_class[c];
    // rate and worst are ready text, the same as in the table, except that a row without a failed
    // sleep gives an empty worst and not "-".
    return {{"name", b.name},
            {"link", link},
            {"sleeps", b.sleeps},
            {"confirmed", b.confirmed},
            {"failed", b.failed},
            {"unknown", b.unknown},
            {"rate", rate_text(b)},
            {"classes", classes},
            {"worst", b.worst ? worst_text(b) : ""},
            {"exit_status", b.exit_status},
            {"notes", b.notes()}};
}

} // namespace

std::string fleet_html(const std::vector<BoardRow> &boards, const std::vector<std::string> &links)
{
    nlohmann::json rows = nlohmann::json::array();
    // Links belong to boards by position, so both lists have to be in the same order. A list that
    // is too short leaves the remaining boards without a link.
    for (size_t i = 0; i < boards.size(); i++)
        rows.push_back(board_page_json(boards[i], i < links.size() ? links[i] : ""));
    const BoardRow total = fleet_total(boards);
    // The page's result follows the total's exit status, which is the worst of all the boards', so
    // one bad board decides it.
    const nlohmann::json data = {{"kind", "fleet"},
                                 {"boards", rows},
                                 {"total", board_page_json(total, "")},
                                 {"result", result_name(total.exit_status)},
                                 {"exit_status", total.exit_status}};
    return html_page("quorvel fleet: " + std::to_string(boards.size()) + " boards", data);
}

} // namespace quorvel_report
