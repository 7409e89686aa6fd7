// The fleet view's model: a board's row from small reports, with the
// failure classes the reports give.
#include "fleet/fleet.h"
#include "model/run_model.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvel_report;

namespace
{

// A reported sleep as the report's JSON gives it; a sleep without a class
// is one of a report written before the JSON gave classes.
struct Reported {
    int number;
    std::string reason;
    std::optional<FailureClass> failure;
};

// A run of a report: its letters, its reported sleeps, and its summary with
// the counts by class of the reported sleeps that have one.
nlohmann::json run_json(int number, const std::string &verdicts, const std::vector<Reported> &reported = {})
{
    int pass = 0, fail = 0, unknown = 0;
    for (char v : verdicts)
        (v == 'P' ? pass : v == 'F' ? fail : unknown)++;
    nlohmann::json sleeps = nlohmann::json::array(), classes = nlohmann::json::object();
    for (const auto &r : reported) {
        sleeps.push_back({{"number", r.number}, {"reason", r.reason}});
        if (!r.failure)
            continue;
        const char *name = failure_class_name(*r.failure);
        sleeps.back()["class"] = name;
        classes[name] = classes.value(name, 0) + 1;
    }
    return {{"run", number},
            {"verdicts", verdicts},
            {"reported_sleeps", sleeps},
            {"summary",
             {{"sleeps", verdicts.size()},
              {"confirmed", pass},
              {"failed", fail},
              {"unknown", unknown},
              {"classes", classes},
              {"exit_status", fail ? 1 : 0}}}};
}

const auto kRefused = FailureClass::refused, kLate = FailureClass::woke_late;

// A reason's words say nothing of its class: a sleep decided refused whose
// reason reads as a late wake-up stays refused in the counts, the worst
// sleep, JUnit's type and the late device, and the other way round.
TEST(FleetClass, IsTheReportsNotTheReasonsWords)
{
    const std::string reads_late = "woke 2.00 s late: qelt_slp resume took 2000 ms";
    BoardRow row;
    ASSERT_TRUE(board_row(
        "b", {{"runs", {run_json(1, "FFP", {{1, reads_late, kRefused}, {2, "suspend refused by x", kLate}})}}}, row));
    std::array<int, kFailureClasses> want{};
    want[static_cast<size_t>(kRefused)] = want[static_cast<size_t>(kLate)] = 1;
    EXPECT_EQ(row.by_class, want);
    ASSERT_TRUE(row.worst);
    EXPECT_EQ(row.worst->number, 2) << "woke late is worse than refused";
    EXPECT_EQ(row.late_device, "") << "the only late wake-up names no device";
    const std::string junit = fleet_junit({row});
    EXPECT_NE(junit.find("name=\"sleep-1\"><failure message=\"" + reads_late + "\" type=\"refused\""),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("type=\"woke late\""), std::string::npos) << junit;
    EXPECT_EQ(nlohmann::json::parse(fleet_json({row}))["boards"][0]["worst"]["class"], "woke late");
}

// A run's counts by class cover its failed sleeps beyond the ones it
// reports; a report older than the classes in the JSON counts its failed
// sleeps as other, whatever their reasons read.
TEST(FleetClass, CountsTheRunsClassesAndOtherForAnOlderReport)
{
    auto counted = [](const nlohmann::json &run, FailureClass c) {
        BoardRow row;
        EXPECT_TRUE(board_row("b", {{"runs", {run}}}, row));
        return row.by_class[static_cast<size_t>(c)];
    };
    nlohmann::json beyond = run_json(1, "FFF", {{1, "suspend refused by x", kRefused}});
    beyond["summary"]["classes"]["refused"] = 3;
    EXPECT_EQ(counted(beyond, kRefused), 3);

    const nlohmann::json older = run_json(1, "FF", {{1, "suspend refused by x", {}}, {2, "woke 2 s late", {}}});
    nlohmann::json without_counts = older;
    without_counts["summary"].erase("classes");
    EXPECT_EQ(counted(without_counts, FailureClass::other), 2);
    EXPECT_EQ(counted(without_counts, kRefused), 0);
}

struct RowCase {
    const char *what;
    nlohmann::json report;
    int sleeps, confirmed, failed, unknown;
    std::vector<std::pair<FailureClass, int>> classes;
    int worst_sleep; // 0: none
    double rate;     // -1: none
    const char *rate_text;
};

TEST(FleetRow, CountsClassesAndWorstSleep)
{
    const RowCase cases[] = {
        {"clean", {{"runs", {run_json(1, "PPPP")}}}, 4, 4, 0, 0, {}, 0, 1.0, "100.0 %"},
        // The rate of one sleep is no 100 % of three: the confirmed stand beside it.
        {"one of three confirmed",
         {{"runs", {run_json(1, "UPU")}}},
         3,
         1,
         0,
         2,
         {},
         0,
         1.0,
         "100.0 % (1 of 3 confirmed)"},
        {"refused every 2nd",
         {{"runs",
           {run_json(1, "PFPF", {{2, "suspend refused by x", kRefused}, {4, "suspend refused by x", kRefused}})}}},
         4,
         2,
         2,
         0,
         {{FailureClass::refused, 2}},
         2,
         0.5,
         "50.0 %"},
        // A late wake-up is worse than a refusal, though it comes later.
        {"refused then late",
         {{"runs",
           {run_json(1, "FPFU",
                     {{1, "suspend refused by x", kRefused}, {3, "woke 1.5 s late", kLate}, {4, "no reading", {}}})}}},
         4,
         1,
         2,
         1,
         {{FailureClass::refused, 1}, {FailureClass::woke_late, 1}},
         3,
         1.0 / 3,
         "33.3 % (1 of 4 confirmed)"},
        {"only unknown", {{"runs", {run_json(1, "UU")}}}, 2, 0, 0, 2, {}, 0, -1, "-"},
        {"two runs add up",
         {{"runs", {run_json(1, "PF", {{2, "did not sleep: 9 ms", FailureClass::did_not_sleep}}), run_json(2, "PP")}}},
         4,
         3,
         1,
         0,
         {{FailureClass::did_not_sleep, 1}},
         2,
         0.75,
         "75.0 %"},
    };
    for (const auto &c : cases) {
        BoardRow row;
        ASSERT_TRUE(board_row("b", c.report, row)) << c.what;
        EXPECT_EQ(row.sleeps, c.sleeps) << c.what;
        EXPECT_EQ(row.confirmed, c.confirmed) << c.what;
        EXPECT_EQ(row.failed, c.failed) << c.what;
        EXPECT_EQ(row.unknown, c.unknown) << c.what;
        std::array<int, kFailureClasses> want{};
        for (const auto &[cls, n] : c.classes)
            want[static_cast<size_t>(cls)] = n;
        EXPECT_EQ(row.by_class, want) << c.what;
        EXPECT_EQ(row.worst ? row.worst->number : 0, c.worst_sleep) << c.what;
        if (c.rate < 0)
            EXPECT_FALSE(row.pass_rate()) << c.what;
        else
            EXPECT_DOUBLE_EQ(row.pass_rate().value_or(-1), c.rate) << c.what;
        EXPECT_EQ(rate_text(row), c.rate_text) << c.what;
    }
}

// "No kernel lines" is said of a log read without them: a run followed
// live, whose report holds --live's readings of the kernel, has the
// kernel's evidence whatever its console showed.
TEST(FleetRow, NotesNoKernelLinesOnlyOfALogThatHasNone)
{
    nlohmann::json offline = run_json(1, "PP"), with_lines = run_json(1, "PP"), live = run_json(1, "PP");
    with_lines["kernel_lines"] = {{"count", 12}};
    live["kernel_lines"] = {{"count", 0}};
    live["live"] = {{"start", nlohmann::json::object()},
                    {"end", nlohmann::json::object()},
                    {"unavailable", nlohmann::json::array()}};
    const struct {
        const char *what;
        nlohmann::json run;
        bool noted;
    } cases[] = {
        {"a log without kernel lines", offline, true},
        {"a log with kernel lines", with_lines, false},
        {"a run followed live, its console without kernel lines", live, false},
    };
    for (const auto &c : cases) {
        BoardRow row;
        ASSERT_TRUE(board_row("b", {{"runs", {c.run}}}, row)) << c.what;
        const std::vector<std::string> notes = row.notes();
        const bool noted = std::any_of(notes.begin(), notes.end(),
                                       [](const std::string &n) { return n.rfind("no kernel lines: ", 0) == 0; });
        EXPECT_EQ(noted, c.noted) << c.what;
    }
}

TEST(FleetRow, RefusesWhatIsNoReport)
{
    BoardRow row;
    EXPECT_FALSE(board_row("b", nlohmann::json::parse("[1]"), row));
    // A run that has a number but neither verdicts nor summary.
    EXPECT_FALSE(board_row("b", {{"runs", {{{"run", 1}}}}}, row));
}

TEST(FleetTotal, AddsBoardsAndNamesTheWorstBoard)
{
    std::vector<BoardRow> boards(3);
    board_row("a", {{"runs", {run_json(1, "PFP", {{2, "suspend refused by x", kRefused}})}}}, boards[0]);
    board_row("a", {{"runs", {run_json(1, "PPF", {{3, "no wake-up: the log ends", FailureClass::no_wakeup}})}}},
              boards[1]);
    board_row("c", {{"runs", {run_json(1, "PP")}}}, boards[2]);
    unique_names(boards);
    EXPECT_EQ(boards[1].name, "a#2");
    BoardRow total = fleet_total(boards);
    EXPECT_EQ(total.sleeps, 8);
    EXPECT_EQ(total.failed, 2);
    ASSERT_TRUE(total.worst);
    EXPECT_EQ(total.worst->board, "a#2");
    EXPECT_EQ(total.worst->number, 3);
    EXPECT_EQ(total.exit_status, 1);
    // JUnit: a suite per board under its unique name, a failure typed by class.
    const std::string junit = fleet_junit(boards);
    EXPECT_NE(junit.find("<testsuite name=\"a#2\""), std::string::npos);
    EXPECT_NE(junit.find("type=\"no wake-up\""), std::string::npos);
    EXPECT_NE(fleet_table(boards).find("| total | 8 | 6 | 2 | no wake-up 1, refused 1 | 0 | 75.0 % |"),
              std::string::npos);
}

// Statuses go by what they mean, not by their numbers: a failure outranks
// nothing verified (4), which outranks verified except where untold (5).
TEST(FleetTotal, RanksStatusesAsTheReportDoes)
{
    EXPECT_EQ(worse_status(kFailed, kNothingVerified), kFailed);
    EXPECT_EQ(worse_status(kVerifiedExceptUntold, kNothingVerified), kNothingVerified);
    EXPECT_EQ(worse_status(kPassed, kVerifiedExceptUntold), kVerifiedExceptUntold);
    EXPECT_EQ(worse_status(kNotQuorvel, kFailed), kNotQuorvel);
    auto status_run = [](int number, int status) {
        auto j = run_json(number, "PU");
        j["summary"]["exit_status"] = status;
        return j;
    };
    std::vector<BoardRow> boards(2);
    board_row("a", {{"runs", {status_run(1, kFailed), status_run(2, kNothingVerified)}}}, boards[0]);
    board_row("b", {{"runs", {status_run(1, kVerifiedExceptUntold)}}}, boards[1]);
    EXPECT_EQ(boards[0].exit_status, kFailed);
    EXPECT_EQ(boards[1].exit_status, kVerifiedExceptUntold);
    EXPECT_EQ(fleet_total(boards).exit_status, kFailed);
    boards[0].exit_status = kNothingVerified;
    EXPECT_EQ(fleet_total(boards).exit_status, kNothingVerified);
}

TEST(FleetLateDevice, IsTheDeviceNamedInMostOfABoardsLateWakeUps)
{
    EXPECT_EQ(late_device_of("woke 1.55 s late: qelt_slp resume took 1535 ms (counter grew from 1 to 2)"), "qelt_slp");
    EXPECT_EQ(late_device_of("woke 1.55 s late: resume of devices took 1537 ms"), "") << "a phase, no device";
    EXPECT_EQ(late_device_of("woke 1.53 s late (counter grew from 2 to 3)"), "");
    EXPECT_EQ(late_device_of("suspend refused by qelt_slp: error -16 in suspend"), "");

    const std::string slow = "woke 1.5 s late: qelt_slp resume took 1500 ms";
    const std::string other = "woke 0.9 s late: 9000000.pl011 resume took 900 ms";
    std::vector<BoardRow> boards(3);
    board_row("dominated", {{"runs", {run_json(1, "FFFP", {{1, slow, kLate}, {2, slow, kLate}, {3, other, kLate}})}}},
              boards[0]);
    board_row("split", {{"runs", {run_json(1, "FFP", {{1, slow, kLate}, {2, other, kLate}})}}}, boards[1]);
    board_row("clean", {{"runs", {run_json(1, "PP")}}}, boards[2]);
    EXPECT_EQ(boards[0].late_device, "qelt_slp");
    EXPECT_EQ(boards[1].late_device, "") << "one of two is no majority";
    EXPECT_EQ(boards[2].late_device, "");
    EXPECT_EQ(fleet_total(boards).late_device, "qelt_slp") << "3 of the fleet's 5 late wake-ups";
    const std::string table = fleet_table(boards);
    EXPECT_NE(table.find("| pass rate | late by | worst sleep |"), std::string::npos) << table;
    EXPECT_NE(table.find("| dominated | 4 | 1 | 3 | woke late 3 | 0 | 25.0 % | qelt_slp | sleep 1: "),
              std::string::npos)
        << table;
    EXPECT_EQ(nlohmann::json::parse(fleet_json(boards))["boards"][0]["late_device"], "qelt_slp");
}

} // namespace
