// The fleet view's model: a row per board from its report's JSON.
#include "fleet/fleet.h"

#include "model/run_model.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace quorvel_report
{

// Turns each board's report JSON into a BoardRow, and the finished rows into one total row.
// board_row adds up the runs' summaries, makes one FleetSleep per character of a run's verdicts,
// lays the reported sleeps' reasons and classes over them, and then lets count_classes and
// add_sleep fill the class counts and the worst sleep. The late device comes last, because it is
// judged over all runs at once. fleet_total copies board names into its worst sleep, so
// unique_names has to run before it if the two are to agree.
std::string late_device_of(const std::string &reason)
{
    const size_t from = reason.find(" late: ");
    if (from == std::string::npos)
        return "";
    // The 7 is the length of " late: ", so start stands on the first letter of the name.
    const size_t start = from + 7, end = reason.find(" resume took ", start);
    if (end == std::string::npos)
        return "";
    const std::string device = reason.substr(start, end - start);
    // A blank or comma inside the cut means it is not one plain device name: "a, b" gives an empty
    // result.
    return device.find_first_of(" ,") == std::string::npos ? device : "";
}

std::optional<double> BoardRow::pass_rate() const
{
    // Unknown sleeps stay out of both sides: 3 confirmed, 1 failed and 2 unknown give 3 / 4 =
    // 0.75. The check also keeps the division from a zero divisor.
    if (confirmed + failed == 0)
        return std::nullopt;
    return static_cast<double>(confirmed) / (confirmed + failed);
}

std::vector<std::string> BoardRow::notes() const
{
    std::vector<std::string> out;
    if (unfinished > 0)
        out.push_back("did not finish: " + unfinished_text);
    if (!kernel_evidence)
        out.push_back("no kernel lines: a failed sleep shows only by its counter, never as refused, aborted, "
                      "did not sleep or resume error");
    return out;
}

std::string rate_text(const BoardRow &b)
{
    auto rate = b.pass_rate();
    if (!rate)
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %%", *rate * 100);
    std::string text = buf;
    // With unknown sleeps the rate is of fewer sleeps than the row's: how
    // many of them were confirmed stands beside it.
    if (b.unknown > 0)
        text += " (" + std::to_string(b.confirmed) + " of " + std::to_string(b.sleeps) + " confirmed)";
    return text;
}

namespace
{

// A key that is missing or holds anything but an integer counts as 0, so an incomplete summary
// lowers the sums and does not throw.
int count_of(const nlohmann::json &summary, const char *key)
{
    auto it = summary.find(key);
    return it != summary.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void add_sleep(BoardRow &row, const FleetSleep &s)
{
    row.sleeps_in_order.push_back(s);
    // The order of FailureClass is the ranking: a smaller value is worse. The strict comparison
    // keeps the first of several sleeps of the same class.
    if (s.verdict == 'F' && (!row.worst || s.failure < row.worst->failure))
        row.worst = s;
}

// A reported sleep's class as the report gives it. A report that gives
// none (one written before failed sleeps had their class in the JSON) is
// not classified by its reason's words, which are text for people and may
// be reworded: its failed sleeps are other.
FailureClass reported_class(const nlohmann::json &sleep)
{
    const auto it = sleep.find("class");
    const auto named =
        it != sleep.end() && it->is_string() ? failure_class_named(it->get<std::string>()) : std::nullopt;
    return named.value_or(FailureClass::other);
}

// The run's failed sleeps by class: its summary's counts, which cover the
// failed sleeps beyond the ones reported; a run without them (an older
// report) counts each failed sleep by its reported class.
void count_classes(BoardRow &row, const nlohmann::json &summary, const std::vector<FleetSleep> &sleeps)
{
    // Counts are added, not assigned, because a board's runs share one row. The return below keeps
    // a run with a summary of classes from being counted a second time by its sleeps.
    const auto classes = summary.find("classes");
    if (classes != summary.end() && classes->is_object()) {
        for (size_t c = 0; c < kFailureClasses; c++)
            row.by_class[c] += count_of(*classes, failure_class_name(static_cast<FailureClass>(c)));
        return;
    }
    for (const auto &s : sleeps)
        if (s.verdict == 'F')
            row.by_class[static_cast<size_t>(s.failure)]++;
}

// The device that took the time in more than half of the late wake-ups of
// these boards.
std::string dominant_late_device(const std::vector<const BoardRow *> &rows)
{
    std::map<std::string, int> named;
    int late = 0;
    for (const BoardRow *row : rows) {
        // Taken from the class counts, so late wake-ups without a reported reason still weigh
        // against every device.
        late += row->by_class[static_cast<size_t>(FailureClass::woke_late)];
        for (const auto &s : row->sleeps_in_order)
            if (s.verdict == 'F' && s.failure == FailureClass::woke_late)
                named[late_device_of(s.reason)]++;
    }
    // With 5 late wake-ups a device needs 3 (6 > 5); 2 of 4 is not enough (4 > 4 fails). The empty
    // key gathers reasons that name no device and cannot win.
    for (const auto &[device, n] : named)
        if (!device.empty() && 2 * n > late)
            return device;
    return "";
}

} // namespace

bool board_row(const std::string &name, const nlohmann::json &report, BoardRow &row)
{
    // Clears all the caller had in the row, file included, so file has to be set after this call.
    // On a false return the row may already hold the runs before the bad one.
    row = BoardRow{};
    row.name = name;
    if (!report.is_object() || !report.contains("runs") || !report["runs"].is_array())
        return false;
    for (const auto &run : report["runs"]) {
        if (!run.is_object() || !run.contains("summary") || !run.contains("verdicts"))
            return false;
        const auto &summary = run["summary"];
        row.sleeps += count_of(summary, "sleeps");
        row.confirmed += count_of(summary, "confirmed");
        row.failed += count_of(summary, "failed");
        row.unknown += count_of(summary, "unknown");
        row.exit_status = worse_status(row.exit_status, count_of(summary, "exit_status"));
        const auto ending = run.value("ending", nlohmann::json::object());
        const std::string kind = ending.is_object() ? ending.value("kind", "") : "";
        // A run without an ending counts as unfinished too and is shown as "?". The run number is
        // added only when the report has several runs.
        if (kind != "finished") {
            row.unfinished++;
            row.unfinished_text +=
                (row.unfinished_text.empty() ? "" : ", ") +
                (report["runs"].size() > 1 ? "run " + std::to_string(run.value("run", 1)) + " " : "") +
                (kind.empty() ? "?" : kind);
        }
        const auto kernel = run.value("kernel_lines", nlohmann::json::object());
        // One run without kernel lines clears the flag for the whole board, and no later run sets
        // it again.
        if (!run.contains("live") && (!kernel.is_object() || kernel.value("count", 0) == 0))
            row.kernel_evidence = false;
        const int run_number = run.value("run", 1);
        const std::string verdicts = run["verdicts"].is_string() ? run["verdicts"].get<std::string>() : "";
        std::vector<FleetSleep> sleeps(verdicts.size());
        // Sleeps are numbered from 1 within their run: "PFP" gives sleeps 1 to 3 with the second
        // failed. The class stays other unless a reported sleep names one below.
        for (size_t i = 0; i < verdicts.size(); i++)
            sleeps[i] = {run_number, static_cast<int>(i) + 1, verdicts[i], "", FailureClass::other, ""};
        for (const auto &s : run.value("reported_sleeps", nlohmann::json::array())) {
            const int number = s.value("number", 0);
            // The number comes from the JSON and becomes an index, so one outside 1 to the count
            // of verdicts is skipped.
            if (number < 1 || static_cast<size_t>(number) > sleeps.size())
                continue;
            sleeps[number - 1].reason = s.value("reason", "");
            sleeps[number - 1].failure = reported_class(s);
        }
        // Has to follow the loop above: both calls read the failure class it fills in, and
        // add_sleep stores copies.
        count_classes(row, summary, sleeps);
        for (const auto &s : sleeps)
            add_sleep(row, s);
    }
    row.late_device = dominant_late_device({&row});
    return true;
}

BoardRow fleet_total(const std::vector<BoardRow> &boards)
{
    // sleeps_in_order stays empty and kernel_evidence stays true here, so the note on absent
    // kernel lines stands only in the boards' own rows.
    BoardRow total;
    total.name = "total";
    for (const auto &b : boards) {
        total.sleeps += b.sleeps;
        total.confirmed += b.confirmed;
        total.failed += b.failed;
        total.unknown += b.unknown;
        total.exit_status = worse_status(total.exit_status, b.exit_status);
        // Counts boards, not runs: a board with three unfinished runs adds 1.
        total.unfinished += b.unfinished > 0;
        for (size_t c = 0; c < kFailureClasses; c++)
            total.by_class[c] += b.by_class[c];
        // On equal classes the earlier board keeps its place. The board's name is set on the copy,
        // so the board's own row is unchanged.
        if (b.worst && (!total.worst || b.worst->failure < total.worst->failure)) {
            total.worst = b.worst;
            total.worst->board = b.name;
        }
    }
    if (total.unfinished > 0)
        total.unfinished_text = std::to_string(total.unfinished) + " of " + std::to_string(boards.size()) + " boards";
    std::vector<const BoardRow *> rows;
    for (const auto &b : boards)
        rows.push_back(&b);
    // Judged afresh over all boards' sleeps, so a device that dominates one board need not
    // dominate the fleet.
    total.late_device = dominant_late_device(rows);
    return total;
}

void unique_names(std::vector<BoardRow> &boards)
{
    std::map<std::string, int> seen;
    for (auto &b : boards) {
        // Counted under the name as it came, before the suffix is added, so a third "board-1"
        // becomes "board-1#3".
        int n = ++seen[b.name];
        if (n > 1)
            b.name += "#" + std::to_string(n);
    }
}

} // namespace quorvel_report
