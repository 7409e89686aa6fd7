// The fleet view's model: a row per board from its report's JSON.
#include "fleet/fleet.h"

#include <algorithm>
#include <map>

namespace quorvel_report
{

const char *failure_class_name(FailureClass c)
{
    static const char *const names[kFailureClasses] = {"no wake-up", "resume error", "did not sleep",
                                                       "woke late",  "woke early",   "aborted",
                                                       "refused",    "counter",      "other"};
    return names[static_cast<size_t>(c)];
}

FailureClass failure_class(const std::string &reason)
{
    auto starts = [&](const char *prefix) { return reason.rfind(prefix, 0) == 0; };
    auto has = [&](const char *text) { return reason.find(text) != std::string::npos; };
    if (starts("suspend refused"))
        return FailureClass::refused;
    if (starts("suspend aborted"))
        return FailureClass::aborted;
    if (starts("did not sleep"))
        return FailureClass::did_not_sleep;
    if (starts("woke ") && has(" early"))
        return FailureClass::woke_early;
    if (starts("woke ") && has(" late"))
        return FailureClass::woke_late;
    if (starts("a device failed to resume"))
        return FailureClass::resume_error;
    if (starts("no wake-up"))
        return FailureClass::no_wakeup;
    if (starts("counter"))
        return FailureClass::counter;
    return FailureClass::other;
}

std::string late_device_of(const std::string &reason)
{
    if (failure_class(reason) != FailureClass::woke_late)
        return "";
    const size_t from = reason.find(" late: ");
    if (from == std::string::npos)
        return "";
    const size_t start = from + 7, end = reason.find(" resume took ", start);
    if (end == std::string::npos)
        return "";
    const std::string device = reason.substr(start, end - start);
    return device.find_first_of(" ,") == std::string::npos ? device : "";
}

std::optional<double> BoardRow::pass_rate() const
{
    if (confirmed + failed == 0)
        return std::nullopt;
    return static_cast<double>(confirmed) / (confirmed + failed);
}

namespace
{

int count_of(const nlohmann::json &summary, const char *key)
{
    auto it = summary.find(key);
    return it != summary.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void add_sleep(BoardRow &row, const FleetSleep &s)
{
    row.sleeps_in_order.push_back(s);
    if (s.verdict != 'F')
        return;
    FailureClass c = failure_class(s.reason);
    row.by_class[static_cast<size_t>(c)]++;
    if (!row.worst || c < failure_class(row.worst->reason))
        row.worst = s;
}

// The device that took the time in more than half of the late wake-ups of
// these boards.
std::string dominant_late_device(const std::vector<const BoardRow *> &rows)
{
    std::map<std::string, int> named;
    int late = 0;
    for (const BoardRow *row : rows) {
        late += row->by_class[static_cast<size_t>(FailureClass::woke_late)];
        for (const auto &s : row->sleeps_in_order)
            if (s.verdict == 'F')
                named[late_device_of(s.reason)]++;
    }
    for (const auto &[device, n] : named)
        if (!device.empty() && 2 * n > late)
            return device;
    return "";
}

} // namespace

bool board_row(const std::string &name, const nlohmann::json &report, BoardRow &row)
{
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
        row.exit_status = std::max(row.exit_status, count_of(summary, "exit_status"));
        std::map<int, std::string> reasons;
        for (const auto &s : run.value("reported_sleeps", nlohmann::json::array()))
            reasons[s.value("number", 0)] = s.value("reason", "");
        const int run_number = run.value("run", 1);
        const std::string verdicts = run["verdicts"].is_string() ? run["verdicts"].get<std::string>() : "";
        for (size_t i = 0; i < verdicts.size(); i++) {
            const int number = static_cast<int>(i) + 1;
            add_sleep(row, {run_number, number, verdicts[i], reasons.count(number) ? reasons[number] : "", ""});
        }
    }
    row.late_device = dominant_late_device({&row});
    return true;
}

BoardRow fleet_total(const std::vector<BoardRow> &boards)
{
    BoardRow total;
    total.name = "total";
    for (const auto &b : boards) {
        total.sleeps += b.sleeps;
        total.confirmed += b.confirmed;
        total.failed += b.failed;
        total.unknown += b.unknown;
        total.exit_status = std::max(total.exit_status, b.exit_status);
        for (size_t c = 0; c < kFailureClasses; c++)
            total.by_class[c] += b.by_class[c];
        if (b.worst && (!total.worst || failure_class(b.worst->reason) < failure_class(total.worst->reason))) {
            total.worst = b.worst;
            total.worst->board = b.name;
        }
    }
    std::vector<const BoardRow *> rows;
    for (const auto &b : boards)
        rows.push_back(&b);
    total.late_device = dominant_late_device(rows);
    return total;
}

void unique_names(std::vector<BoardRow> &boards)
{
    std::map<std::string, int> seen;
    for (auto &b : boards) {
        int n = ++seen[b.name];
        if (n > 1)
            b.name += "#" + std::to_string(n);
    }
}

} // namespace quorvel_report
