// The fleet view: many boards' reports side by side, one row per board,
// with its failed sleeps counted by failure class.
#ifndef QUORVEL_REPORT_FLEET_H
#define QUORVEL_REPORT_FLEET_H

#include "model/failure_class.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

struct FleetSleep {
    int run = 1, number = 0;
    char verdict = 'P'; // P, F, U
    std::string reason;
    FailureClass failure = FailureClass::other; // of a failed sleep
    std::string board;                          // in the total row: the board it comes from
};

struct BoardRow {
    std::string name;
    std::string file; // the report or log it was read from
    int sleeps = 0, confirmed = 0, failed = 0, unknown = 0;
    int exit_status = 0; // the worst of its runs' (worse_status)
    // Its runs that did not finish ("run 2 cut off"): how many, and how.
    int unfinished = 0;
    std::string unfinished_text;
    // Whether the kernel's lines (or --live's readings) stood behind its
    // verdicts in every run; without them a failure shows only by its counter.
    bool kernel_evidence = true;
    std::array<int, kFailureClasses> by_class{};
    std::optional<FleetSleep> worst;
    std::vector<FleetSleep> sleeps_in_order; // every sleep, for JUnit and the SVG
    // The device whose resume the kernel named in more than half of the
    // board's late wake-ups ("woke 1.55 s late: qelt_slp resume took ..."),
    // empty when none dominates.
    std::string late_device;
    // Confirmed among the sleeps with a verdict; none when no sleep has one.
    std::optional<double> pass_rate() const;
    // What the row's figures do not show by themselves: the runs that did
    // not finish, and what a log without the kernel's lines cannot show.
    std::vector<std::string> notes() const;
};

// The first device a late wake-up's reason names: "qelt_slp" of "woke 1.55 s
// late: qelt_slp resume took 1535 ms"; empty when it names none. Only a
// sleep of the class woke late is asked.
std::string late_device_of(const std::string &reason);
// The row's pass rate as the table and the SVG show it: "75.0 %", with the
// confirmed sleeps beside it where some are unknown ("100.0 % (1 of 3
// confirmed)"), "-" for none.
std::string rate_text(const BoardRow &b);
// A board's row from quorvel-report's JSON; false when the JSON is not one.
bool board_row(const std::string &name, const nlohmann::json &report, BoardRow &row);
// The total row of the fleet.
BoardRow fleet_total(const std::vector<BoardRow> &boards);
// The boards' names made unique (a second "board-1" becomes "board-1#2").
void unique_names(std::vector<BoardRow> &boards);

std::string fleet_table(const std::vector<BoardRow> &boards);
std::string fleet_json(const std::vector<BoardRow> &boards);
std::string fleet_junit(const std::vector<BoardRow> &boards);
std::string fleet_svg(const std::vector<BoardRow> &boards);
// The fleet's page (html_page): a row per board, linked to its page where
// links[i] (relative to the fleet's page) is not empty, and the total.
std::string fleet_html(const std::vector<BoardRow> &boards, const std::vector<std::string> &links);

} // namespace quorvel_report

#endif
