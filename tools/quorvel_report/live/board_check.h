// The check of a board before a run (--check): each piece that a run needs
// to prove its sleeps, what was found of it and, for a piece missing or
// wrong, what to do. It reads the device as --live does, every path through
// platform_file() under the root, and the power manager on the system bus
// through quorvel's own bus call.
#ifndef QUORVEL_REPORT_BOARD_CHECK_H
#define QUORVEL_REPORT_BOARD_CHECK_H

#include <string>
#include <vector>

namespace quorvel_report
{

// fail: a run here cannot prove its sleeps; warn: it can, but something it
// could tell (a device's time, a saved log's kernel lines) is lost.
enum class CheckStatus { ok, warn, fail };

struct CheckLine {
    std::string item; // what is checked, as the board names it ("wakeup_count")
    CheckStatus status = CheckStatus::ok;
    std::string found;  // what was found
    std::string remedy; // what to do, for warn and fail
};

// Every check, in the order of a run's needs, on the device whose root
// directory is root; PATH is searched for hwclock under it too.
std::vector<CheckLine> check_board(const std::string &root);

// "ok", "warn" or "FAIL".
const char *status_word(CheckStatus status);

} // namespace quorvel_report

#endif
