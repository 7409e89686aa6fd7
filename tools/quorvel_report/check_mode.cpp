// quorvel-report --check: on the board, before a run, whether a run there
// can prove its sleeps; a line per piece it needs, with what to do about
// each one missing, and the same as JSON for a farm.
#include "live/board_check.h"
#include "program.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quorvel_report
{

namespace
{

std::string check_text(const std::vector<CheckLine> &lines)
{
    size_t width = 0;
    for (const CheckLine &line : lines)
        width = std::max(width, line.item.size());
    std::string text;
    int problems = 0, warnings = 0;
    for (const CheckLine &line : lines) {
        std::string row = status_word(line.status);
        row.resize(6, ' ');
        row += line.item + std::string(width + 2 - line.item.size(), ' ') + line.found;
        if (!line.remedy.empty())
            row += "; to do: " + line.remedy;
        text += row + "\n";
        problems += line.status == CheckStatus::fail;
        warnings += line.status == CheckStatus::warn;
    }
    const std::string warned = warnings == 0 ? "" : " (" + std::to_string(warnings) + " warn)";
    if (problems == 0)
        return text + "result: a run here can prove its sleeps" + warned + "\n";
    return text + "result: a run here cannot prove its sleeps: " + std::to_string(problems) + " FAIL" + warned + "\n";
}

std::string check_json(const std::vector<CheckLine> &lines)
{
    // In the order the lines read: item, status, found, remedy.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const CheckLine &line : lines)
        out.push_back({{"item", line.item},
                       {"status", status_word(line.status)},
                       {"found", line.found},
                       {"remedy", line.remedy}});
    return out.dump(2) + "\n";
}

} // namespace

int run_check(const Options &o)
{
    struct stat st;
    if (stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::cerr << "quorvel-report: --root " << o.root << " is not a directory\n";
        return kUsageError;
    }
    const std::vector<CheckLine> lines = check_board(o.root);
    const bool proves = std::none_of(lines.begin(), lines.end(),
                                     [](const CheckLine &line) { return line.status == CheckStatus::fail; });
    if (o.json == "-") {
        std::cerr << check_text(lines);
    } else {
        std::cout << check_text(lines);
        if (!flush_stdout("the check"))
            return kUsageError;
    }
    if (!o.json.empty() && !write_file(o.json, check_json(lines)))
        return kUsageError;
    return proves ? 0 : 1;
}

} // namespace quorvel_report
