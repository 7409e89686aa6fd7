// The fleet view as a program: a set of logs and the JSON reports made of
// them give the same rows, each board named as the command line says (or by
// its file, or by its folder where files share a name) and with its file,
// its unfinished runs and what its log cannot show.
#include "expected_log.h"
#include "report_support.h"

#include <gtest/gtest.h>

namespace
{

// A run whose sleep 2 the kernel's lines show refused.
std::string refused_run()
{
    // The third argument of run names sleep 2, as it names sleep 3 for the "missed" board. There
    // the verdict is a counter that stayed put; here the added kernel lines must turn it into a
    // refusal.
    std::string out;
    int entries = 0;
    for (const auto &l : split_lines(QuorvelLog().run(4, 0, {2}).text())) {
        out += l + "\n";
        // entries goes up only on a sleep line, as && stops before it on other lines. The second
        // one found is sleep 2, so the kernel's lines land right after it, inside that sleep.
        if (l.find("-D- status:(sleep)") != std::string::npos && ++entries == 2)
            out += "[   70.200000] PM: suspend entry (s2idle)\n"
                   "[   70.250000] qelt_slp qelt_slp: PM: failed to suspend: error -16\n"
                   "[   70.300000] PM: suspend exit\n";
    }
    return out;
}

struct Board {
    const char *name;
    std::string log;
};

// Board rows without the file they came from.
nlohmann::json rows(const nlohmann::json &fleet)
{
    // A copy, so that the caller can still check "file" in its own JSON.
    nlohmann::json out = fleet["boards"];
    for (auto &b : out)
        b.erase("file");
    return out;
}

TEST(FleetView, LogsAndTheirReportsGiveTheSameRows)
{
    ScratchDir dir;
    // The order matters: the checks below look boards up by index, 0 for "refused" and 2 for
    // "cut".
    const Board boards[] = {
        {"refused", refused_run()},
        {"missed", QuorvelLog().run(4, 0, {3}).text()},
        // Cut off in its last sleep, after a line with bytes that are no UTF-8.
        {"cut", QuorvelLog().run(3, 0, {}, false).line("-D- \xff\xfe stray bytes").text()},
        {"nothing", QuorvelLog().run(1, 0).text()},
    };
    // One --fleet takes all the files appended after it, so it has to stay last here.
    std::vector<std::string> logs = {"--json", dir.at("from-logs.json"), "--fleet"};
    std::vector<std::string> reports = {"--json", dir.at("from-reports.json"), "--fleet"};
    for (const auto &b : boards) {
        dir.write(std::string(b.name) + ".log", b.log);
        logs.push_back(dir.at(std::string(b.name) + ".log"));
        // The report keeps the log's name but for the extension, so both fleets derive the same
        // board names. The status is not checked.
        run_report({logs.back(), "--json", dir.at(std::string(b.name) + ".json")}, dir);
        reports.push_back(dir.at(std::string(b.name) + ".json"));
    }
    const ReportResult from_logs = run_report(logs, dir), from_reports = run_report(reports, dir);
    EXPECT_EQ(from_logs.status, 1);
    // The whole printed text is compared, so it cannot depend on whether a board came from a .log
    // or a .json.
    EXPECT_EQ(from_logs.out, from_reports.out);
    // The parser throws on malformed UTF-8, so this also requires the stray bytes to have been
    // replaced in the JSON.
    const auto j = nlohmann::json::parse(dir.read("from-logs.json"));
    EXPECT_EQ(rows(j), rows(nlohmann::json::parse(dir.read("from-reports.json"))));

    const std::string &table = from_logs.out;
    // The percentage leaves undecided sleeps out: 4 sleeps are 1 confirmed, 1 failed and 2
    // undecided, which gives 1 of 2, or 50 %, and not 1 of 4.
    EXPECT_NE(
        table.find("| refused | 4 | 1 | 1 | refused 1 | 2 | 50.0 % (1 of 4 confirmed) | - | sleep 2: suspend refused "
                   "by qelt_slp"),
        std::string::npos)
        << table;
    EXPECT_NE(
        table.find("| missed | 4 | 1 | 1 | counter 1 | 2 | 50.0 % (1 of 4 confirmed) | - | sleep 3: counter stayed "
                   "at 2 | no kernel lines: "),
        std::string::npos)
        << table;
    EXPECT_NE(table.find("| cut | 3 | 1 | 1 | no wake-up 1 | 1 | 50.0 % (1 of 3 confirmed) |"), std::string::npos)
        << table;
    EXPECT_NE(table.find("did not finish: cut off"), std::string::npos) << table;
    EXPECT_NE(table.find("\xef\xbf\xbd\xef\xbf\xbd stray bytes"), std::string::npos) << "U+FFFD for each byte\n"
                                                                                     << table;
    // 0xff occurs in no valid UTF-8, so finding one would mean a raw byte got through.
    EXPECT_EQ(table.find('\xff'), std::string::npos);
    // With its single sleep undecided there is nothing to divide by, so the share is "-" and not 0
    // %.
    EXPECT_NE(table.find("| nothing | 1 | 0 | 0 | - | 1 | - |"), std::string::npos) << table;
    EXPECT_EQ(j["boards"][0]["file"], dir.at("refused.log"));
    EXPECT_EQ(j["boards"][2]["finished"], false);
    EXPECT_EQ(j["boards"][0]["notes"], nlohmann::json::array());
}

TEST(FleetView, ANameNamesTheFileAfterIt)
{
    ScratchDir dir;
    dir.write("a.log", QuorvelLog().run(2, 0).text());
    dir.write("b.log", QuorvelLog().run(2, 0).text());
    dir.write("c.log", QuorvelLog().run(2, 0).text());
    // The name C must survive the --fleet between it and its file, and --json must still be
    // understood after the files.
    ReportResult r = run_report({"--fleet", dir.at("a.log"), "--name", "B", dir.at("b.log"), "--name", "C", "--fleet",
                                 dir.at("c.log"), "--json", dir.at("f.json")},
                                dir);
    ASSERT_EQ(r.status, 1) << r.err; // nothing verified on any board
    const auto j = nlohmann::json::parse(dir.read("f.json"));
    ASSERT_EQ(j["boards"].size(), 3u);
    EXPECT_EQ(j["boards"][0]["name"], "a");
    EXPECT_EQ(j["boards"][1]["name"], "B");
    EXPECT_EQ(j["boards"][1]["file"], dir.at("b.log"));
    EXPECT_EQ(j["boards"][2]["name"], "C");
    // The status kept in the JSON's total differs from the one the program returned: 4 here, 1
    // above.
    EXPECT_EQ(j["total"]["exit_status"], 4);

    r = run_report({"--fleet", dir.at("a.log"), "--name", "B"}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel-report: --name B names no file: none follows it\n");
    r = run_report({dir.at("a.log"), dir.at("b.log")}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel-report: one log at a time (" + dir.at("b.log") +
                         " is a second); several boards' with "
                         "--fleet\n");
}

// Boards named by their files, and by their folders where the files' names clash.
struct NamingCase {
    // Becomes the test's name, so it must be unique and hold only letters, digits or underscores.
    const char *what;
    // The command line's files (a leading '=' gives the next one its --name).
    std::vector<std::string> files;
    // One for each file, in command line order; the "=" entries add none.
    std::vector<std::string> names;
};

class FleetNaming : public ::testing::TestWithParam<NamingCase>
{
};

TEST_P(FleetNaming, NamesEachBoard)
{
    ScratchDir dir;
    std::vector<std::string> args = {"--json", dir.at("f.json")};
    for (const auto &file : GetParam().files) {
        if (file[0] == '=') {
            args.insert(args.end(), {"--name", file.substr(1)});
            continue;
        }
        // Each file gets the text of a log, even one called .json, so those cases also need the
        // input to be told by its content and not its extension.
        dir.write(file, QuorvelLog().run(2, 0).text());
        args.insert(args.end(), {"--fleet", dir.at(file)});
    }
    ReportResult r = run_report(args, dir);
    // An ASSERT, since without a successful run there may be no f.json to parse.
    ASSERT_EQ(r.status, 1) << r.err; // nothing verified on any board
    const auto fleet = nlohmann::json::parse(dir.read("f.json"));
    std::vector<std::string> names;
    for (const auto &b : fleet["boards"])
        names.push_back(b["name"]);
    EXPECT_EQ(names, GetParam().names);
}

// In OnlyTheClashingByFolder, serial.log and serial.json both come down to "serial" and take their
// folders' names, while other.log keeps its own. In FoldersNamedAlike the folders give a, a and b,
// so the second a becomes "a#2". ANameBesideThem shows that a file with a --name still counts in
// the clash: the first board is "a", not "serial". Names given twice on the command line are
// numbered in the same way.
INSTANTIATE_TEST_SUITE_P(
    FleetView, FleetNaming,
    ::testing::Values(
        NamingCase{"FilesNamedAlike",
                   {"lab/a/serial.log", "lab/b/serial.log", "lab/c/serial.log", "lab/d/serial.log"},
                   {"a", "b", "c", "d"}},
        NamingCase{"FilesNamedApart", {"lab/a/board-1.log", "lab/a/board-2.report.json"}, {"board-1", "board-2"}},
        NamingCase{"OnlyTheClashingByFolder",
                   {"lab/a/serial.log", "lab/b/serial.json", "lab/b/other.log"},
                   {"a", "b", "other"}},
        NamingCase{"FolderAfterItsDots", {"lab/a/../b/serial.log", "lab/c/./serial.log"}, {"b", "c"}},
        NamingCase{"FoldersNamedAlike", {"x/a/serial.log", "y/a/serial.log", "z/b/serial.log"}, {"a", "a#2", "b"}},
        NamingCase{"ANameBesideThem", {"lab/a/serial.log", "=B", "lab/b/serial.log"}, {"a", "B"}},
        NamingCase{"NamesAlike", {"=B", "lab/a/x.log", "=B", "lab/b/y.log"}, {"B", "B#2"}}),
    [](const ::testing::TestParamInfo<NamingCase> &c) { return std::string(c.param.what); });

} // namespace
