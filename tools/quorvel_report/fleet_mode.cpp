// quorvel-report --fleet: several boards' JSON reports or logs, a row per board.
#include "fleet/fleet.h"
#include "program.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace quorvel_report
{

namespace
{

// The file's name up to its first dot: board-1.report.json is board-1.
std::string file_stem(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    return base.substr(0, base.find('.'));
}

// The name of the folder that holds the file: lab/a/serial.log is in a, and
// a file given without one is in the current directory; empty for /.
std::string folder_name(const std::string &path)
{
    std::error_code error;
    const auto file = std::filesystem::absolute(path, error);
    return error ? "" : file.lexically_normal().parent_path().filename().string();
}

// The boards' names: the one given with --name, else the file's stem; files
// whose stems clash (lab/a/serial.log, lab/b/serial.log) are named by their
// folders (a, b) instead, and unique_names numbers the names that clash still.
std::vector<std::string> board_names(const Options &o)
{
    std::map<std::string, int> stems;
    for (const auto &path : o.fleet)
        stems[file_stem(path)]++;
    std::vector<std::string> names;
    for (size_t i = 0; i < o.fleet.size(); i++) {
        const std::string stem = file_stem(o.fleet[i]);
        const std::string folder = stems[stem] > 1 ? folder_name(o.fleet[i]) : "";
        if (i < o.names.size() && !o.names[i].empty())
            names.push_back(o.names[i]);
        else
            names.push_back(folder.empty() ? stem : folder);
    }
    return names;
}

// The file's text; false with errno set when it cannot be read.
bool read_text(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    errno = in.bad() ? EIO : 0;
    return !in.bad();
}

// A JSON report as it is; anything else is read as a quorvel log, and
// with --html its page made (page).
int load_board(const Options &o, size_t i, const std::string &name, BoardRow &row, std::string &page)
{
    const std::string &path = o.fleet[i];
    std::string text;
    if (!read_text(path, text)) {
        cannot("read", path);
        return kUsageError;
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    if ((first == std::string::npos || text[first] != '{') &&
        !log_json(path, o.thresholds, text, o.html.empty() ? nullptr : &page, name)) {
        cannot("read", path);
        return kUsageError;
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    const bool is_row = board_row(name, json, row);
    row.file = path;
    if (!is_row) {
        std::cerr << "quorvel-report: " << path << ": not a quorvel-report JSON report\n";
        return 2;
    }
    if (row.sleeps == 0 && row.exit_status == 2) {
        std::cerr << "quorvel-report: " << path << ": not a quorvel log\n";
        return 2;
    }
    return 0;
}

// The boards' pages beside the fleet's page (fleet.html): a board read from
// a log gets one of its own, fleet.NAME.html (its name's characters other
// than letters, digits, '-', '_' and '.' as '_'); a board read from a JSON
// report links to the page beside that report (board-1.report.html for
// board-1.report.json, written by the run's own --html), where there is one.
// The links, relative to the fleet's page; false when a page cannot be
// written (said).
bool board_pages(const Options &o, const std::vector<BoardRow> &boards, const std::vector<std::string> &pages,
                 std::vector<std::string> &links)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path fleet_page = fs::absolute(o.html, error);
    const fs::path dir = fleet_page.parent_path();
    bool ok = true;
    for (size_t i = 0; i < boards.size(); i++) {
        if (!pages[i].empty()) {
            std::string name = boards[i].name;
            for (char &c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
                    c = '_';
            const std::string file = fleet_page.stem().string() + "." + name + ".html";
            ok &= write_file((dir / file).string(), pages[i]);
            links.push_back(file);
            continue;
        }
        fs::path beside = fs::absolute(boards[i].file, error);
        beside.replace_extension(".html");
        links.push_back(fs::is_regular_file(beside, error) ? fs::relative(beside, dir, error).string() : "");
    }
    return ok;
}

} // namespace

int run_fleet(const Options &o)
{
    std::vector<BoardRow> boards(o.fleet.size());
    std::vector<std::string> pages(o.fleet.size());
    const std::vector<std::string> names = board_names(o);
    for (size_t i = 0; i < o.fleet.size(); i++)
        if (int status = load_board(o, i, names[i], boards[i], pages[i]))
            return status;
    unique_names(boards);
    // A result file on standard output has it to itself.
    if (o.json == "-" || o.junit == "-" || o.svg == "-" || o.html == "-") {
        std::cerr << fleet_table(boards);
    } else {
        std::cout << fleet_table(boards);
        if (!flush_stdout("the fleet table"))
            return kUsageError;
    }
    bool ok = true;
    if (!o.json.empty())
        ok &= write_file(o.json, fleet_json(boards));
    if (!o.junit.empty())
        ok &= write_file(o.junit, fleet_junit(boards));
    if (!o.svg.empty())
        ok &= write_file(o.svg, fleet_svg(boards));
    if (!o.html.empty()) {
        std::vector<std::string> links;
        if (o.html != "-")
            ok &= board_pages(o, boards, pages, links);
        ok &= write_file(o.html, fleet_html(boards, links));
    }
    if (!ok)
        return kUsageError;
    return fleet_total(boards).exit_status == kPassed ? 0 : 1;
}

} // namespace quorvel_report
