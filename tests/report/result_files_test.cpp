// The result files under --live: after every sleep the JSON and JUnit files
// hold every sleep decided so far, whole, updated in place; once the report
// is over they are what a saved log of the same lines gives.
#include "judgement/judge.h"
#include "program.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <sys/stat.h>

using namespace quorvel_report;

namespace
{

std::string q(const std::string &text, int second)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[2026-03-02 10:%02d:%02d] ", second / 60, second % 60);
    return stamp + text;
}

// A run of quorvel's in lines: its start, then each sleep with its wake-up;
// the counter stays at sleeps in stuck_from and after, which fails them.
std::vector<std::string> run_lines(int loop_n, int sleeps, int stuck_from, int &second)
{
    std::vector<std::string> lines = {
        q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (" + std::to_string(loop_n) + ")", second),
        q("-D- get_wake_lock start", second), q("-D- get_wake_lock end", second)};
    for (int n = 1; n <= sleeps; n++) {
        lines.push_back(q("-D- status:(sleep)", ++second));
        second++;
        for (const char *text : {"-D- get_wake_lock start", "-D- get_wake_lock end", "-D- read_sleep_cnt_1"})
            lines.push_back(q(text, second));
        lines.push_back(q("-D- s_sleep_cnt= " + std::to_string(std::min(n, stuck_from)), second));
        lines.push_back(q("-D- status:(wakeup)", second));
    }
    return lines;
}

ino_t inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The sleeps decided in each file as it stands, over all its runs.
size_t json_sleeps(const ScratchDir &dir)
{
    size_t n = 0;
    const auto j = nlohmann::json::parse(dir.read("/r.json"));
    for (const auto &run : j["runs"]) {
        EXPECT_EQ(run["verdicts"].get<std::string>().size(), run["summary"]["sleeps"].get<size_t>());
        n += run["verdicts"].get<std::string>().size();
    }
    return n;
}

size_t junit_sleeps(const ScratchDir &dir)
{
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(dir.read("/r.xml").c_str()));
    size_t n = 0;
    for (auto suite : doc.child("testsuites").children("testsuite"))
        for (auto c : suite.children("testcase"))
            n += std::string(c.attribute("classname").value()) == "quorvel.sleep";
    EXPECT_EQ(doc.child("testsuites").attribute("tests").as_uint(), n + doc.select_nodes("//testsuite").size());
    return n;
}

struct Shape {
    const char *what;
    std::vector<int> loop_n, sleeps; // per run
};

class LiveUpdates : public ::testing::TestWithParam<Shape>
{
};

TEST_P(LiveUpdates, HoldEverySleepSoFarAndEndAsTheSavedLogsFiles)
{
    const Shape &shape = GetParam();
    ScratchDir dir;
    Options o;
    o.live = true;
    o.json = dir.at("/r.json");
    o.junit = dir.at("/r.xml");
    ResultFiles files(o);
    LogParser parser(judge, files.events(nullptr, [] {}), {}, true);
    files.follow(parser);
    std::vector<std::string> log;
    int second = 0;
    for (size_t r = 0; r < shape.sleeps.size(); r++)
        for (auto &line : run_lines(shape.loop_n[r], shape.sleeps[r], 3, second))
            log.push_back(std::move(line));
    size_t decided = 0;
    ino_t json_inode = 0, junit_inode = 0;
    for (const std::string &line : log) {
        parser.add_line(line);
        if (line.find("status:(wakeup)") == std::string::npos)
            continue;
        // The sleep this wake-up ends is decided, and in the files with every one before it.
        EXPECT_EQ(json_sleeps(dir), ++decided);
        EXPECT_EQ(junit_sleeps(dir), json_sleeps(dir));
        if (json_inode == 0) {
            json_inode = inode(o.json);
            junit_inode = inode(o.junit);
        }
    }
    // A run that needs no new layout is updated in place throughout.
    if (shape.sleeps.size() == 1 && shape.loop_n[0] >= shape.sleeps[0]) {
        EXPECT_EQ(inode(o.json), json_inode);
        EXPECT_EQ(inode(o.junit), junit_inode);
    }
    Report &report = parser.finish();
    ASSERT_TRUE(files.write(report));
    EXPECT_EQ(dir.read("/r.json"), files.json_text(report));

    // The same lines read as a saved log.
    ScratchDir saved;
    Options file_mode;
    file_mode.json = saved.at("/r.json");
    file_mode.junit = saved.at("/r.xml");
    ResultFiles saved_files(file_mode);
    LogParser saved_parser(judge, saved_files.events(nullptr, [] {}));
    for (const std::string &line : log)
        saved_parser.add_line(line);
    ASSERT_TRUE(saved_files.write(saved_parser.finish()));
    auto without_live = [](nlohmann::json j) {
        for (auto &run : j["runs"]) {
            run.erase("live");
            for (auto &s : run["reported_sleeps"]) {
                s.erase("live_before");
                s.erase("live_after");
            }
        }
        return j;
    };
    EXPECT_EQ(without_live(nlohmann::json::parse(dir.read("/r.json"))),
              without_live(nlohmann::json::parse(saved.read("/r.json"))));
    EXPECT_EQ(dir.read("/r.xml"), saved.read("/r.xml"));
}

INSTANTIATE_TEST_SUITE_P(Runs, LiveUpdates,
                         ::testing::Values(Shape{"one run in its room", {6}, {6}},
                                           Shape{"more sleeps than loop_n", {1}, {9}},
                                           Shape{"two runs", {4, 5}, {4, 5}}),
                         [](const ::testing::TestParamInfo<Shape> &p) {
                             std::string name = p.param.what;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
