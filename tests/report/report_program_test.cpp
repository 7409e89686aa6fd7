// quorvel-report as a program: its outputs on handcrafted logs and on runs
// of quorvel-sim, its LAVA lines, and --live in a pipe behind a run.
#include "child_process.h"
#include "expected_log.h"
#include "report_support.h"
#include "sim_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

std::string log_path(const std::string &name)
{
    return std::string(QUORVEL_REPORT_LOGS) + "/" + name;
}

// The numbers of the summary's "sleeps:" and "errors:" lines.
std::vector<int> summary_numbers(const std::string &summary)
{
    std::smatch m;
    std::regex sleeps(R"(sleeps: (\d+) \((\d+) confirmed, (\d+) failed, (\d+) unknown\))");
    std::regex errors(R"(errors: (\d+))");
    std::regex unrecognised(R"(unrecognised lines: (\d+))");
    std::vector<int> out;
    if (!std::regex_search(summary, m, sleeps))
        return out;
    for (int i = 1; i <= 4; i++)
        out.push_back(std::stoi(m[i]));
    if (std::regex_search(summary, m, errors))
        out.push_back(std::stoi(m[1]));
    if (std::regex_search(summary, m, unrecognised))
        out.push_back(std::stoi(m[1]));
    return out;
}

struct OutputCase {
    const char *file;
    int status;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.file;
}

class Outputs : public ::testing::TestWithParam<OutputCase>
{
};

TEST_P(Outputs, SummaryJsonJunitAndSvgTellTheSameRun)
{
    ScratchDir dir;
    ReportResult r = run_report(
        {log_path(GetParam().file), "--json", dir.at("r.json"), "--junit", dir.at("r.xml"), "--svg", dir.at("r.svg")},
        dir);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;

    auto j = nlohmann::json::parse(dir.read("r.json"));
    const auto &s = j["summary"];
    std::vector<int> from_json = {s["sleeps"],  s["confirmed"], s["failed"],
                                  s["unknown"], s["errors"],    s["unrecognised_lines"]};
    EXPECT_EQ(summary_numbers(r.out), from_json) << r.out;
    EXPECT_EQ(s["exit_status"], r.status);
    EXPECT_EQ(json_verdicts(j).size(), s["sleeps"].get<size_t>());
    expect_junit_matches(dir.at("r.xml"), j);

    ASSERT_EQ(xmllint(dir.at("r.svg")), 0);
    pugi::xml_document svg;
    ASSERT_TRUE(svg.load_file(dir.at("r.svg").c_str()));
    auto row = svg.child("svg").child("g");
    auto count_rects = [&](const char *id) {
        int n = 0;
        for (auto rect : row.find_child_by_attribute("g", "id", id).children("rect"))
            n += !rect.empty();
        return n;
    };
    EXPECT_EQ(count_rects("failed"), s["failed"]);
    EXPECT_EQ(count_rects("unknown"), s["unknown"]);
    EXPECT_EQ(count_rects("cycles"), s["sleeps"]);
}

INSTANTIATE_TEST_SUITE_P(Logs, Outputs,
                         ::testing::Values(OutputCase{"missed_sleep.log", 1}, OutputCase{"interrupted.log", 1},
                                           OutputCase{"startup_failure.log", 1}, OutputCase{"cut_off_in_sleep.log", 1},
                                           OutputCase{"multiline_buf.log", 0}, OutputCase{"bus_failures.log", 0}),
                         [](const auto &test_info) {
                             std::string name = test_info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(Program, NotAQuorvelLogExitsWithTwoAndSaysSo)
{
    ScratchDir dir;
    ReportResult r = run_report({log_path("not_quorvel.log"), "--lava"}, dir, {{"PATH", dir.path()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvel-report: not a quorvel log: none of its 6 lines is a line quorvel prints\n");
}

TEST(Program, SummaryNamesTheFailedPhaseWithItsTimes)
{
    ScratchDir dir;
    ReportResult r = run_report({log_path("missed_sleep.log")}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ending: finished at line 71: sleep/wakeup test is finish !\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sleeps: 5 (2 confirmed, 1 failed, 2 unknown)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed phases:\n  sleep 3 from 2026-03-02 10:00:51 to 2026-03-02 10:01:01 (10 s): "
                         "counter stayed at 2\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("result: FAIL\n"), std::string::npos);
}

TEST(Lava, SignalLinesWhenLavaTestCaseIsNotThere)
{
    ScratchDir dir;
    ReportResult r = run_report({log_path("missed_sleep.log"), "--lava"}, dir, {{"PATH", dir.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lava_lines(r.out),
              (std::vector<std::string>{
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-1 RESULT=unknown MEASUREMENT=10 UNITS=seconds>",
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-2 RESULT=pass MEASUREMENT=10 UNITS=seconds>",
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-3 RESULT=fail MEASUREMENT=10 UNITS=seconds>",
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-4 RESULT=pass MEASUREMENT=10 UNITS=seconds>",
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-5 RESULT=unknown>",
                  "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-end RESULT=pass>",
              }));
}

TEST(Lava, OneLavaTestCaseCallPerPhaseWhenItIsThere)
{
    ScratchDir dir;
    dir.write("bin/lava-test-case", "#!/bin/sh\necho \"$*\" >> '" + dir.at("calls") + "'\n");
    std::filesystem::permissions(dir.at("bin/lava-test-case"), std::filesystem::perms::owner_all);
    ReportResult r =
        run_report({log_path("cut_off_in_sleep.log"), "--lava"}, dir, {{"PATH", dir.at("bin") + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(lava_lines(r.out).empty()) << r.out;
    EXPECT_EQ(split_lines(dir.read("calls")), (std::vector<std::string>{
                                                  "sleep-1 --result unknown --measurement 10 --units seconds",
                                                  // 25 s of 10: the alarm did not wake it.
                                                  "sleep-2 --result fail --measurement 25 --units seconds",
                                                  "sleep-3 --result fail",
                                                  "run-end --result fail",
                                              }));
}

std::vector<std::string> sim_args(int sleep, int wake, int count)
{
    return {"-s", std::to_string(sleep), "-w", std::to_string(wake), "-n", std::to_string(count)};
}

TEST(SimulatedRun, ACompleteRunConfirmsEverySleepTheLogCanTell)
{
    SimRun run;
    run.start_service(kKeywordCounter);
    run.configure_counter(kKeywordCounter);
    run.start(sim_args(1, 1, 4));
    ASSERT_EQ(run.wait(run_bound(1, 1, 4)), 0) << run.output();
    ReportResult r = run_report({run.root.at("/quorvel.log"), "--json", run.root.at("/r.json")}, run.root);
    EXPECT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(run.root.read("/r.json"));
    EXPECT_EQ(json_verdicts(j), "UPPU");
    EXPECT_EQ(j["summary"]["errors"], 0);
    EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
    EXPECT_EQ(j["runs"][0]["parameters"]["counter_file"], kKeywordCounter);
}

TEST(SimulatedRun, ACounterThatDoesNotMoveFailsTheSleepsBetweenReadings)
{
    SimRun run;
    // A service that does not simulate sleeps: the counter stays where it is.
    run.bus.start_service();
    run.root.write(kLineCounter, "7\n");
    run.start(sim_args(1, 1, 4));
    ASSERT_EQ(run.wait(run_bound(1, 1, 4)), 0) << run.output();
    ReportResult r = run_report({run.root.at("/quorvel.log")}, run.root);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("sleeps: 4 (0 confirmed, 2 failed, 2 unknown)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  sleep 2 from "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("counter stayed at 7\n"), std::string::npos) << r.out;
}

TEST(SimulatedRun, LiveBehindTheRunGivesTheFirstAndLastSleepsVerdictsToo)
{
    SimRun run;
    run.start_service(kLineCounter);
    const std::string cmd = std::string("'") + QUORVEL_SIM_PATH + "' -s 1 -w 1 -n 3 | '" + QUORVEL_REPORT_PATH +
                            "' --live --lava --final-wait 0 --root '" + run.root.path() + "' --json '" +
                            run.root.at("/r.json") + "'";
    ChildProcess::Options o;
    o.argv = {"/bin/sh", "-c", cmd};
    o.env = {{"PATH", run.hwclock.bin_dir() + ":/usr/bin:/bin"}};
    o.stdout_path = run.root.at("/live.out");
    o.stderr_path = run.root.at("/live.err");
    ChildProcess pipeline(o);
    auto status = pipeline.wait(run_bound(1, 1, 3));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << run.root.read("/live.err");

    // Each sleep's LAVA line right after the line that ends it.
    auto lines = split_lines(run.root.read("/live.out"));
    std::vector<std::string> before_lava;
    for (size_t i = 1; i < lines.size(); i++)
        if (lines[i].rfind("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-", 0) == 0)
            before_lava.push_back(lines[i - 1].substr(lines[i - 1].find("-D- ") + 4));
    EXPECT_EQ(before_lava,
              (std::vector<std::string>{"status:(wakeup)", "status:(wakeup)", "sleep/wakeup test is finish !"}));
    auto j = nlohmann::json::parse(run.root.read("/r.json"));
    EXPECT_EQ(j["summary"]["confirmed"], 3) << j.dump(2);
    // This machine has no suspend_stats: reported once, in the summary and the JSON.
    EXPECT_FALSE(j["runs"][0]["live"]["unavailable"].empty());
    EXPECT_NE(run.root.read("/live.err").find("result: PASS"), std::string::npos);
}

// A line as quorvel prints it, at a fixed time.
std::string q(const std::string &text, int second = 0)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[2026-03-02 10:%02d:%02d] ", second / 60, second % 60);
    return stamp + text + "\n";
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A saved console: each failed or unknown sleep keeps its kernel lines (the
// awake phase's before it on, as the console writes them ahead of quorvel's
// lines), every one of them in its file and the first and last in its JSON
// record with the count cut between them; a passed sleep keeps none.
TEST(KeptKernelLines, ASavedLogsFailedAndUnknownSleepsKeepTheirLines)
{
    ScratchDir dir;
    dir.mkdir("/kernel");
    const int many = 130;
    std::vector<std::string> third = {"[   50.000000] usb 1-1: before sleep 3"};
    for (int i = 0; i < many; i++)
        third.push_back("[   60." + std::to_string(100000 + i) + "] qelt_slp: line " + std::to_string(i));
    QuorvelLog log;
    log.startup(10, 10, 4).sleep(10, 3).raw("[   12.000000] usb 1-1: in sleep 1").wake(1, 10);
    log.raw("[   30.000000] usb 1-1: before sleep 2").sleep(10, 2).wake(2, 10);
    log.raw(third[0]).sleep(10, 1);
    for (size_t i = 1; i < third.size(); i++)
        log.raw(third[i]);
    log.wake(2, 10).sleep(10, 0).finish();
    dir.write("/run.log", log.text());
    ReportResult r =
        run_report({dir.at("/run.log"), "--json", dir.at("/r.json"), "--keep-kernel", dir.at("/kernel")}, dir);
    ASSERT_EQ(r.status, 1) << r.err;
    auto j = nlohmann::json::parse(dir.read("/r.json"));
    ASSERT_EQ(json_verdicts(j), "UPFU");
    // No file for the passed sleep 2 nor for sleep 4, which has no kernel
    // line; no temporary file left.
    EXPECT_EQ(names_in(dir.at("/kernel")), (std::vector<std::string>{"sleep-000001.log", "sleep-000003.log"}));
    EXPECT_EQ(dir.read("/kernel/sleep-000001.log"), "[   12.000000] usb 1-1: in sleep 1\n");
    std::string every;
    for (const auto &line : third)
        every += line + "\n";
    EXPECT_EQ(dir.read("/kernel/sleep-000003.log"), every);

    const auto &run = j["runs"][0];
    const auto &kept = run["kernel_lines"]["kept"];
    ASSERT_EQ(kept["first"], 50);
    ASSERT_EQ(kept["last"], 50);
    EXPECT_EQ(kept["sleeps_past_run_bytes"], 0);
    const auto &failed = reported(run, 3);
    std::vector<std::string> want(third.begin(), third.begin() + 50);
    want.insert(want.end(), third.end() - 50, third.end());
    EXPECT_EQ(failed["kernel_lines"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(failed["kernel_lines_cut"], third.size() - 100);
    EXPECT_EQ(failed["kernel_lines_cut_at"], 50);
    EXPECT_EQ(reported(run, 1)["kernel_lines"], nlohmann::json::array({"[   12.000000] usb 1-1: in sleep 1"}));
    EXPECT_EQ(reported(run, 1)["kernel_lines_cut"], 0);
    EXPECT_TRUE(reported(run, 4)["kernel_lines"].empty());
}

TEST(KeptKernelLines, ADirectoryThatIsNoneIsRefused)
{
    ScratchDir dir;
    dir.write("/file", "");
    dir.write("/run.log", QuorvelLog().run(2, 1).text());
    for (const auto &[path, why] :
         {std::pair{dir.at("/file"), "Not a directory"}, std::pair{dir.at("/none"), "No such file or directory"}}) {
        ReportResult r = run_report({dir.at("/run.log"), "--keep-kernel", path}, dir);
        EXPECT_EQ(r.status, 3) << path;
        EXPECT_EQ(r.err, "quorvel-report: cannot keep the kernel's lines in " + path + ": " + why + "\n");
    }
}

// quorvel-report --live with pipes on both ends, as behind quorvel.
ChildProcess::Options live_report(const std::vector<std::string> &args, const std::string &stderr_path)
{
    ChildProcess::Options options;
    options.argv = {QUORVEL_REPORT_PATH, "--live", "--final-wait", "0"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stderr_path = stderr_path;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    return options;
}

TEST(Live, PassesEveryByteThroughAndAtOnce)
{
    ScratchDir root;
    root.write("/sys/power/wakeup_count", "1\n"); // no counter: the first and last sleeps stay unknown
    ChildProcess report(live_report({"--root", root.path()}, root.at("/err")));
    const std::string first = q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)");
    report.write_input(first);
    // The writer keeps the pipe open: the line must come through without more input.
    ASSERT_TRUE(report.read_until(first, 10s)) << report.output();
    EXPECT_EQ(report.output(), first);

    // A line in two writes, carriage returns, bytes that are no text, and an
    // unfinished last line.
    const std::string rest = q("-D- status:(sl") + std::string("eep)\r\n\x01\xff\x00 junk\n\n", 13) + "no line end";
    report.write_input(rest.substr(0, 30));
    ASSERT_TRUE(report.read_until(first + rest.substr(0, 30), 10s));
    report.write_input(rest.substr(30));
    report.close_input();
    ASSERT_TRUE(report.read_to_end(10s));
    EXPECT_EQ(report.output(), first + rest);
    EXPECT_EQ(report.wait(10s), 1); // cut off
}

TEST(Live, ALineFarTooLongPassesThroughAndIsCountedNotFatal)
{
    ScratchDir root;
    root.write("/sys/power/wakeup_count", "1\n"); // no counter: the first and last sleeps stay unknown
    ChildProcess report(live_report({"--root", root.path(), "--json", root.at("/r.json")}, root.at("/err")));
    const std::string log = QuorvelLog().run(3, 0).text("\r\n");
    // Less than the pipes hold, as the test reads only after it wrote.
    const std::string huge = "[2026-03-02 10:00:00] -D- s_sleep_cnt= " + std::string(30000, '9') + "\n";
    const size_t middle = log.find("\r\n", log.size() / 2) + 2;
    report.write_input(log.substr(0, middle) + huge + log.substr(middle));
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    EXPECT_EQ(report.output(), log.substr(0, middle) + huge + log.substr(middle));
    EXPECT_EQ(report.wait(10s), 0) << root.read("/err");
    auto j = nlohmann::json::parse(root.read("/r.json"));
    EXPECT_EQ(j["summary"]["unrecognised_lines"], 1);
    EXPECT_EQ(json_verdicts(j), "UPU");
}

void set_stats(const ScratchDir &root, int success, int counter)
{
    root.write("/sys/power/suspend_stats/success", std::to_string(success) + "\n");
    root.write("/proc/qelt-debugstat/slp_cnt", std::to_string(counter) + "\n");
}

std::string wake_lines(int counter, int second)
{
    return q("-D- get_wake_lock start", second) + q("-D- get_wake_lock end", second) +
           q("-D- read_sleep_cnt_1", second) + q("-D- s_sleep_cnt= " + std::to_string(counter), second) +
           q("-D- status:(wakeup)", second);
}

TEST(Live, SuspendStatsAndTheCounterMustAgree)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json")}, root.at("/err")));
    auto lava_for = [&](int sleep) {
        std::string prefix = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-" + std::to_string(sleep) + " RESULT=";
        EXPECT_TRUE(report.read_until(prefix, 10s)) << report.output();
        size_t at = report.output().find(prefix) + prefix.size();
        return report.output().substr(at, report.output().find_first_of(" >", at) - at);
    };
    report.write_input(q("-D- s_sleep_time =(4), s_wakeup_time =(4), loop_n = (4)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end") + q("-D- status:(sleep)", 4));
    // Once the lines come back, the readings before the first sleep are taken.
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    // Both grew: a sleep.
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_for(1), "pass");
    // The counter grew but the kernel did not suspend. (The reading before a
    // sleep is taken before its status line is passed on.)
    report.write_input(q("-D- status:(sleep)", 12));
    ASSERT_TRUE(report.read_until(q("-D- status:(sleep)", 12), 10s));
    set_stats(root, 11, 7);
    report.write_input(wake_lines(7, 16));
    EXPECT_EQ(lava_for(2), "fail");
    // The kernel suspended but the counter did not move.
    report.write_input(q("-D- status:(sleep)", 20));
    ASSERT_TRUE(report.read_until(q("-D- status:(sleep)", 20), 10s));
    set_stats(root, 12, 7);
    report.write_input(wake_lines(7, 24));
    EXPECT_EQ(lava_for(3), "fail");
    // The last sleep outlives the run: its verdict comes from the readings after it.
    report.write_input(q("-D- status:(sleep)", 28));
    ASSERT_TRUE(report.read_until(q("-D- status:(sleep)", 28), 10s));
    set_stats(root, 13, 8);
    report.write_input(q("-D- sleep/wakeup test is finish !", 28));
    report.close_input();
    EXPECT_EQ(lava_for(4), "pass");
    ASSERT_TRUE(report.read_to_end(10s));
    EXPECT_EQ(report.wait(10s), 1);
    EXPECT_NE(report.output().find("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-end RESULT=pass>"), std::string::npos);

    auto j = nlohmann::json::parse(root.read("/r.json"));
    std::vector<std::string> reasons;
    for (const auto &p : j["runs"][0]["reported_sleeps"])
        if (p["verdict"] != "PASS")
            reasons.push_back(p["reason"]);
    ASSERT_EQ(reasons.size(), 2u) << j.dump(2);
    EXPECT_EQ(reasons[0], "suspend_stats success stayed at 11, although counter grew from 6 to 7: the two must agree");
    EXPECT_EQ(reasons[1], "counter stayed at 7, although suspend_stats success grew from 11 to 12: the two must agree");

    // Files this root lacks are reported once each, not at every transition.
    const std::string err = root.read("/err");
    size_t mentions = 0;
    for (size_t at = err.find("quorvel-report: unavailable: /sys/power/wakeup_count"); at != std::string::npos;
         at = err.find("quorvel-report: unavailable: /sys/power/wakeup_count", at + 1))
        mentions++;
    EXPECT_EQ(mentions, 1u) << err;
    EXPECT_NE(err.find("sleeps: 4 (2 confirmed, 2 failed, 0 unknown)"), std::string::npos) << err;
}

TEST(Live, TheFinalWaitsAlarmEndsTheLastSleep)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess::Options options = live_report(
        {"--lava", "--root", root.path(), "--json", root.at("/r.json"), "--junit", root.at("/r.xml")}, root.at("/err"));
    options.argv[3] = "1"; // --final-wait 1: the alarm that wakes the device from the last sleep
    ChildProcess report(options);
    report.write_input(q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end") + q("-D- status:(sleep)", 1));
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 2));
    ASSERT_TRUE(report.read_until("TEST_CASE_ID=sleep-1 ", 10s)) << report.output();
    report.write_input(q("-D- status:(sleep)", 3) + q("-D- sleep/wakeup test is finish !", 3));
    ASSERT_TRUE(report.read_until("sleep/wakeup test is finish !", 10s));
    set_stats(root, 12, 7);
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    EXPECT_EQ(report.wait(10s), 0) << root.read("/err");

    // The last sleep lasts from its entry to the end of the final wait, at least that wait.
    std::smatch m;
    const std::string out = report.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("TEST_CASE_ID=sleep-2 RESULT=pass MEASUREMENT=([0-9.]+) ")))
        << out;
    EXPECT_GE(std::stod(m[1]), 1.0) << out;
    auto j = nlohmann::json::parse(root.read("/r.json"));
    EXPECT_EQ(j["runs"][0]["summary"]["timed_sleeps"], 2) << j.dump(2);
    EXPECT_GE(j["runs"][0]["summary"]["sleep_seconds"].get<double>(), 1.0);
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(root.at("/r.xml").c_str()));
    EXPECT_GE(junit.select_node("//testcase[@name='sleep-2']").node().attribute("time").as_double(), 1.0)
        << root.read("/r.xml");
}

// The end readings wait a quarter of a second after the final wait's alarm,
// for the kernel to count the last suspend (it does so only once it has
// thawed the tasks): the report cannot end sooner. A lower bound, which load
// cannot break.
TEST(Live, TheEndReadingsLeaveTheKernelAMomentAfterTheFinalWait)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess::Options options = live_report({"--root", root.path()}, root.at("/err"));
    options.argv[3] = "0.01"; // --final-wait 0.01
    ChildProcess report(options);
    report.write_input(QuorvelLog().run(1, 5).text());
    ASSERT_TRUE(report.read_until("sleep/wakeup test is finish !", 10s));
    const auto finished = std::chrono::steady_clock::now();
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    ASSERT_TRUE(report.wait(10s)) << root.read("/err");
    EXPECT_GE(std::chrono::steady_clock::now() - finished, 250ms);
}

// A power manager that suspends at once freezes the report before it reads
// the finish line: the alarm that wakes the device from the last sleep is
// armed as that sleep's status line arrives, and due --final-wait after it
// however late the finish line comes (here 2.5 s, the device asleep).
TEST(Live, TheFinalWaitsAlarmIsArmedAsTheLastSleepIsEntered)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess::Options options = live_report({"--lava", "--root", root.path()}, root.at("/err"));
    options.argv[3] = "2"; // --final-wait 2
    ChildProcess report(options);
    report.write_input(q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (1)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end") + q("-D- status:(sleep)", 1));
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    std::this_thread::sleep_for(2500ms);
    set_stats(root, 11, 6);
    report.write_input(q("-D- sleep/wakeup test is finish !", 1));
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    EXPECT_EQ(report.wait(10s), 0) << root.read("/err");
    // The sleep ends when the finish line is read, the alarm long due: a
    // wait begun at the finish line would have made it 4.5 s at least.
    std::smatch m;
    const std::string out = report.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("TEST_CASE_ID=sleep-1 RESULT=pass MEASUREMENT=([0-9.]+) ")))
        << out;
    EXPECT_GE(std::stod(m[1]), 2.5) << out;
    EXPECT_LT(std::stod(m[1]), 4.5) << out;
}

// A wake-up far beyond the alarm is late under --live, timed on
// CLOCK_BOOTTIME, and in the offline report of the same capture, from its
// whole-second stamps.
TEST(Live, ALateWakeUpIsLateOfflineToo)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess report(live_report({"--root", root.path(), "--json", root.at("/live.json")}, root.at("/err")));
    report.write_input(q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end") + q("-D- status:(sleep)", 1));
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    std::this_thread::sleep_for(3500ms);
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 5) + q("-D- status:(sleep)", 6) + q("-D- sleep/wakeup test is finish !", 6));
    // The last sleep's entry reading is taken before the finish line passes.
    ASSERT_TRUE(report.read_until("sleep/wakeup test is finish !", 10s)) << report.output();
    set_stats(root, 12, 7);
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    EXPECT_EQ(report.wait(10s), 1) << root.read("/err");
    auto live = nlohmann::json::parse(root.read("/live.json"));
    const std::string live_reason = live["runs"][0]["reported_sleeps"][0]["reason"];
    EXPECT_TRUE(std::regex_search(live_reason, std::regex(R"(^woke [0-9.]+ s late \([0-9.]+ s from its entry)")))
        << live_reason;

    root.write("/capture.log", report.output());
    ReportResult offline = run_report({root.at("/capture.log"), "--json", root.at("/offline.json")}, root);
    EXPECT_EQ(offline.status, 1) << offline.out;
    auto j = nlohmann::json::parse(root.read("/offline.json"));
    // The first sleep fails in both; offline, the last has no reading after it.
    EXPECT_EQ(json_verdicts(live), "FP");
    EXPECT_EQ(json_verdicts(j), "FU");
    EXPECT_EQ(j["runs"][0]["reported_sleeps"][0]["reason"],
              "woke 3 s late (4 s by its whole-second stamps, asked 1 s) (no counter reading before the first sleep)");
}

// A device's root for --live whose readings the test can follow: each
// reading of the kernel opens /proc/interrupts once, and the test waits for
// it before it changes what the next reading is to see.
class ReadingRoot : public ScratchDir
{
  public:
    ReadingRoot()
    {
        set_stats(*this, 10, 5);
        write("/sys/power/suspend_stats/fail", "0\n");
        write("/proc/interrupts", "           CPU0\n 14:          5     GIC-0  34 Level     rtc-pl031\n");
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(watch_, at("/proc/interrupts").c_str(), IN_CLOSE_NOWRITE);
    }
    ~ReadingRoot()
    {
        close(watch_);
    }
    // Forgets the readings so far.
    void forget_readings()
    {
        char buf[4096];
        while (::read(watch_, buf, sizeof buf) > 0) {
        }
    }
    // Whether a reading came within 10 s.
    bool wait_reading()
    {
        struct pollfd pfd = {watch_, POLLIN, 0};
        char buf[4096];
        return poll(&pfd, 1, 10000) == 1 && ::read(watch_, buf, sizeof buf) > 0;
    }
    // quorvel's status:(sleep) at second: whether the report took its reading.
    bool enter_sleep(ChildProcess &report, int second)
    {
        forget_readings();
        report.write_input(q("-D- status:(sleep)", second));
        return wait_reading();
    }

  private:
    int watch_ = -1;
};

// A farm's hard timeout kills the report in the middle of a long run: the
// files it leaves are whole and hold every sleep decided before the kill.
TEST(Live, AKilledReportLeavesWholeFilesWithEverySleepSoFar)
{
    ReadingRoot root;
    ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json"), "--junit",
                                     root.at("/r.xml"), "--svg", root.at("/r.svg")},
                                    root.at("/err")));
    report.write_input(q("-D- s_sleep_time =(4), s_wakeup_time =(4), loop_n = (10)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end"));
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s)); // after the reading at the start
    ASSERT_TRUE(root.enter_sleep(report, 4));
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    ASSERT_TRUE(root.enter_sleep(report, 12));
    ASSERT_TRUE(report.read_until("TEST_CASE_ID=sleep-1 ", 10s)) << report.output();
    report.write_input(wake_lines(6, 16));
    ASSERT_TRUE(root.enter_sleep(report, 20));
    ASSERT_TRUE(report.read_until("TEST_CASE_ID=sleep-2 ", 10s)) << report.output();
    // A rewrite may be put off while the last one's cost asks (a slow
    // device); it is made once the input has been quiet that long, and each
    // of its temporary files is renamed over its file. (A kill in the middle
    // of a rewrite leaves that rewrite's temporary file, never a torn file.)
    auto temporary_files = [&root] {
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(root.path()))
            if (e.path().filename().string()[0] == '.')
                left.push_back(e.path().filename());
        return left;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool rewritten = false;
    while (!rewritten && std::chrono::steady_clock::now() < deadline) {
        rewritten = json_verdicts(nlohmann::json::parse(root.read("/r.json"))) == "PF" && temporary_files().empty();
        if (!rewritten)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(rewritten) << "no whole rewrite after sleep 2; temporary files: " << temporary_files().size();
    kill(report.pid(), SIGKILL);
    ASSERT_EQ(report.wait(10s), 128 + SIGKILL);

    auto j = nlohmann::json::parse(root.read("/r.json"));
    EXPECT_EQ(json_verdicts(j), "PF");
    EXPECT_EQ(j["runs"][0]["in_progress"], true);
    const auto &reported = j["runs"][0]["reported_sleeps"];
    const auto second = std::find_if(reported.begin(), reported.end(), [](const auto &s) { return s["number"] == 2; });
    ASSERT_NE(second, reported.end());
    EXPECT_EQ((*second)["reason"], "counter stayed at 6; suspend_stats success stayed at 11");
    expect_junit_matches(root.at("/r.xml"), j);
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(root.at("/r.xml").c_str()));
    EXPECT_STREQ(junit.select_node("//testcase[@name='run-end']/failure").node().attribute("type").value(),
                 "in progress");
    EXPECT_EQ(xmllint(root.at("/r.svg")), 0);
}

std::string lava_result(ChildProcess &report, int sleep)
{
    const std::string prefix = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-" + std::to_string(sleep) + " RESULT=";
    if (!report.read_until(prefix, 10s))
        return "none in: " + report.output();
    size_t at = report.output().find(prefix) + prefix.size();
    return report.output().substr(at, report.output().find_first_of(" >", at) - at);
}

const std::string kStartLines = q("-D- s_sleep_time =(4), s_wakeup_time =(4), loop_n = (3)") +
                                q("-D- get_wake_lock start") + q("-D- get_wake_lock end");

// /dev/kmsg as a FIFO the test writes records into; the kernel hands out one
// record per read, the FIFO what has come.
class FakeKmsg
{
  public:
    explicit FakeKmsg(const ScratchDir &root)
    {
        root.mkdir("/dev");
        if (mkfifo(root.at("/dev/kmsg").c_str(), 0600) == 0)
            fd_ = open(root.at("/dev/kmsg").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~FakeKmsg()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const
    {
        return fd_ >= 0;
    }
    void record(int64_t usec, const std::string &text) const
    {
        const std::string r = "6,1," + std::to_string(usec) + ",-;" + text + "\n";
        ASSERT_EQ(write(fd_, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    }

  private:
    int fd_ = -1;
};

TEST(Live, TheAwakePhasesKernelRecordsAreNotTheSleeps)
{
    ReadingRoot root;
    FakeKmsg kmsg(root);
    ASSERT_TRUE(kmsg.ok());
    ChildProcess report(live_report({"--lava", "--root", root.path()}, root.at("/err")));
    report.write_input(kStartLines);
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
    // A suspend forced in the awake phase, whose resume failed.
    kmsg.record(5'000'000, "PM: suspend entry (s2idle)");
    kmsg.record(5'100'000, "qelt_slp qelt_slp: PM: failed to resume: error -5");
    kmsg.record(5'200'000, "PM: suspend exit");
    ASSERT_TRUE(root.enter_sleep(report, 4));
    // The sleep's own suspend: clean.
    kmsg.record(8'000'000, "PM: suspend entry (s2idle)");
    kmsg.record(11'010'000, "PM: suspend exit");
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_result(report, 1), "pass") << root.read("/err");
    report.close_input();
    EXPECT_TRUE(report.read_to_end(10s));
}

// Under --live a sleep's kernel lines are /dev/kmsg's records from the
// wake-up before it on, kept as a saved log's are: the failed sleep's in
// its JSON record and its file, the passed sleep's nowhere.
TEST(KeptKernelLines, LiveKeepsAFailedSleepsRecords)
{
    ReadingRoot root;
    FakeKmsg kmsg(root);
    ASSERT_TRUE(kmsg.ok());
    root.mkdir("/kernel");
    ChildProcess report(live_report(
        {"--lava", "--root", root.path(), "--json", root.at("/r.json"), "--keep-kernel", root.at("/kernel")},
        root.at("/err")));
    report.write_input(kStartLines);
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
    kmsg.record(3'000'000, "usb 1-1: before sleep 1");
    ASSERT_TRUE(root.enter_sleep(report, 4));
    kmsg.record(8'000'000, "PM: suspend entry (s2idle)");
    kmsg.record(11'010'000, "PM: suspend exit");
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    ASSERT_EQ(lava_result(report, 1), "pass") << root.read("/err");
    const std::vector<std::string> second = {
        "[   13.000000] usb 1-1: before sleep 2", "[   16.000000] PM: suspend entry (s2idle)",
        "[   16.100000] qelt_slp qelt_slp: PM: failed to suspend: error -16", "[   16.200000] PM: suspend exit"};
    kmsg.record(13'000'000, "usb 1-1: before sleep 2");
    ASSERT_TRUE(root.enter_sleep(report, 12));
    kmsg.record(16'000'000, "PM: suspend entry (s2idle)");
    kmsg.record(16'100'000, "qelt_slp qelt_slp: PM: failed to suspend: error -16");
    kmsg.record(16'200'000, "PM: suspend exit");
    report.write_input(wake_lines(6, 16));
    ASSERT_EQ(lava_result(report, 2), "fail");
    report.close_input();
    EXPECT_TRUE(report.read_to_end(10s));

    EXPECT_EQ(names_in(root.at("/kernel")), std::vector<std::string>{"sleep-000002.log"});
    std::string every;
    for (const auto &line : second)
        every += line + "\n";
    EXPECT_EQ(root.read("/kernel/sleep-000002.log"), every);
    auto j = nlohmann::json::parse(root.read("/r.json"));
    const auto &failed = reported(j["runs"][0], 2);
    EXPECT_EQ(failed["kernel_lines"].get<std::vector<std::string>>(), second);
    EXPECT_EQ(failed["kernel_lines_cut"], 0);
}

// --after-wake checks the board after each wake-up's readings: a check that
// does not exit 0 in time fails the sleep, class "after wake", with its
// first line of output. Its standard input is /dev/null, not quorvel's log.
TEST(Live, AfterWakeFailsTheSleepWhoseCheckFails)
{
    struct Case {
        const char *command, *timeout, *result;
        const char *reason; // the start of the failed sleep's reason
        const char *end;    // of the check, in its JSON record
    };
    const Case cases[] = {
        {"test \"$(readlink /proc/self/fd/0)\" = /dev/null", "30", "pass", nullptr, nullptr},
        {"echo 1d6b:0002 gone; echo more; exit 3", "30", "fail",
         "after wake: `echo 1d6b:0002 gone; echo more; exit 3` exited 3: 1d6b:0002 gone (", "exited"},
        {"sleep 5", "1", "fail", "after wake: `sleep 5` timed out after 1 s (", "timed out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ReadingRoot root;
        ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json"), "--after-wake",
                                         c.command, "--after-wake-timeout", c.timeout},
                                        root.at("/err")));
        report.write_input(kStartLines);
        ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
        ASSERT_TRUE(root.enter_sleep(report, 4));
        set_stats(root, 11, 6);
        report.write_input(wake_lines(6, 8));
        EXPECT_EQ(lava_result(report, 1), c.result) << root.read("/err");
        report.close_input();
        EXPECT_TRUE(report.read_to_end(10s));
        auto j = nlohmann::json::parse(root.read("/r.json"));
        const auto &run = j["runs"][0];
        if (c.reason == nullptr) {
            EXPECT_EQ(run["summary"]["classes"]["after wake"], 0);
            continue;
        }
        const auto &failed = reported(run, 1);
        EXPECT_EQ(json_class(failed), "after wake");
        EXPECT_EQ(failed["reason"].get<std::string>().rfind(c.reason, 0), 0u) << failed["reason"];
        EXPECT_EQ(failed["after_wake"]["end"], c.end);
        EXPECT_EQ(run["summary"]["classes"]["after wake"], 1);
    }
}

// A power manager that suspends the moment quorvel releases its lock, right
// after the status line: the report reads the kernel before it passes
// anything of the line's input on, here to a console that takes no more.
TEST(Live, TheReadingBeforeASleepIsTakenAsItsStatusLineArrives)
{
    ReadingRoot root;
    ASSERT_EQ(mkfifo(root.at("/console").c_str(), 0600), 0);
    const int console = open(root.at("/console").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(console, 0);
    ASSERT_GT(fcntl(console, F_SETPIPE_SZ, 4096), 0);
    ChildProcess::Options options = live_report({"--root", root.path()}, root.at("/err"));
    options.pipe_stdout = false;
    options.stdout_path = root.at("/console");
    ChildProcess report(options);
    std::string passed;
    auto drain = [&] {
        char buf[65536];
        for (ssize_t n; (n = read(console, buf, sizeof buf)) > 0;)
            passed.append(buf, static_cast<size_t>(n));
    };
    report.write_input(kStartLines);
    for (int i = 0; i < 1000 && passed.find("get_wake_lock end") == std::string::npos; i++) {
        std::this_thread::sleep_for(10ms);
        drain();
    }
    ASSERT_NE(passed.find("get_wake_lock end"), std::string::npos); // after the reading at the start
    root.forget_readings();
    std::string awake;
    while (awake.size() < 6000)
        awake += q("-D- turn on screen from powermanagerservice", 3);
    report.write_input(awake + q("-D- status:(sleep)", 4));
    EXPECT_TRUE(root.wait_reading()) << "no reading while the console is full";
    drain();
    report.close_input();
    for (int i = 0; i < 1000 && !report.wait(10ms); i++)
        drain();
    close(console);
}

TEST(Live, ADuplicatedStatusLineLeavesTheKernelsVerdictsOnTheirSleeps)
{
    ReadingRoot root;
    ChildProcess report(live_report({"--lava", "--root", root.path()}, root.at("/err")));
    report.write_input(kStartLines);
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
    ASSERT_TRUE(root.enter_sleep(report, 4));
    const std::string twice = q("-D- status:(sleep)", 4) + q("-D- status:(sleep)", 5);
    report.write_input(q("-D- status:(sleep)", 5));
    ASSERT_TRUE(report.read_until(twice, 10s));
    // In the first sleep an attempt failed before one succeeded: the kernel fails it.
    root.write("/sys/power/suspend_stats/fail", "1\n");
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_result(report, 1), "fail");
    ASSERT_TRUE(root.enter_sleep(report, 12));
    set_stats(root, 12, 7);
    report.write_input(wake_lines(7, 16));
    EXPECT_EQ(lava_result(report, 2), "pass") << root.read("/err");
    report.close_input();
    EXPECT_TRUE(report.read_to_end(10s));
}

// The stop signals reach the report only in its waits; one that is pending
// before a wait ends it.
TEST(Live, AStopSignalThatCameBeforeTheFinalWaitEndsIt)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess::Options options = live_report({"--root", root.path()}, root.at("/err"));
    options.argv[3] = "60"; // --final-wait 60
    // Pending from the start, as one that came between a test of the stop flag and a wait.
    options.blocked_signals = {SIGTERM};
    ChildProcess report(options);
    const std::string log = QuorvelLog().run(2, 0).text();
    const size_t first_line = log.find('\n') + 1;
    report.write_input(log.substr(0, first_line));
    ASSERT_TRUE(report.read_until(log.substr(0, first_line), 10s)); // its handlers are in place
    report.signal(SIGTERM);
    report.write_input(log.substr(first_line));
    report.close_input();
    EXPECT_TRUE(report.read_to_end(20s));
    // Its 60 s wait ended at once, and the report ended itself with a verdict.
    const auto status = report.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the final wait did not end";
    EXPECT_EQ(*status, 1) << root.read("/err"); // the counter never moved
}

TEST(Live, AFinalWaitThatCannotWakeTheDeviceSaysSoOnce)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess::Options options = live_report({"--root", root.path()}, root.at("/err"));
    options.argv[3] = "0.1";
    // Without CAP_WAKE_ALARM: root drops it from its bounding set.
    if (geteuid() == 0)
        options.argv.insert(options.argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-wake_alarm"});
    ChildProcess report(options);
    report.write_input(QuorvelLog().run(2, 0).text());
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
    ASSERT_TRUE(report.wait(20s));
    const std::string err = root.read("/err");
    const std::regex said("quorvel-report: the final wait cannot use CLOCK_BOOTTIME_ALARM \\(Operation not "
                          "permitted: no CAP_WAKE_ALARM\\): it waits on CLOCK_BOOTTIME, which does not wake a "
                          "suspended device\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), said), std::sregex_iterator()), 1) << err;
}

TEST(Live, TheHelpNamesEveryFileItReads)
{
    ScratchDir dir;
    const ReportResult r = run_report({"--help"}, dir);
    std::string help = std::regex_replace(r.out, std::regex("\\s+"), " ");
    for (const char *file : {"/sys/power/suspend_stats", "/sys/power/wakeup_count", "/proc/interrupts",
                             "/sys/power/pm_wakeup_irq", "/dev/kmsg", "/etc/quorveltest/quorveltest.ini"})
        EXPECT_NE(help.find(file), std::string::npos) << file << " in " << r.out;
}

} // namespace

namespace
{

// Every way out of --live puts back the kernel's PM times: the run's end, a
// stop signal, result files that cannot be written, and a kernel record
// whose number is out of range (which once ended the report in an
// exception that skipped the putting back).
TEST(Live, TurnsTheKernelsPmTimesOnForTheRunAndPutsBackWhatItFound)
{
    enum class Way { ended, interrupted, unwritable_results, number_out_of_range };
    struct WayOut {
        Way way;
        const char *name;
        int status;
    };
    for (const WayOut &w : {WayOut{Way::ended, "ended", 1}, WayOut{Way::interrupted, "interrupted", 1},
                            WayOut{Way::unwritable_results, "results that cannot be written", 3},
                            WayOut{Way::number_out_of_range, "a kernel number out of range", 1}}) {
        SCOPED_TRACE(w.name);
        ReadingRoot root;
        root.write("/sys/power/pm_print_times", "0\n");
        root.write("/sys/power/pm_debug_messages", "1\n");
        root.mkdir("/dev");
        ASSERT_EQ(mkfifo(root.at("/dev/kmsg").c_str(), 0600), 0);
        const int kmsg = open(root.at("/dev/kmsg").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(kmsg, 0);
        std::vector<std::string> args = {"--lava", "--root", root.path()};
        if (w.way == Way::unwritable_results)
            args.insert(args.end(), {"--json", root.at("/missing/r.json")});
        ChildProcess report(live_report(args, root.at("/err")));
        report.write_input(kStartLines);
        ASSERT_TRUE(report.read_until("get_wake_lock end", 10s)) << report.output();
        EXPECT_EQ(root.read("/sys/power/pm_print_times"), "1\n");
        if (w.way == Way::number_out_of_range) {
            ASSERT_TRUE(root.enter_sleep(report, 4));
            const std::string record = "3,1,9000000,-;qelt_slp qelt_slp: PM: failed to resume: error "
                                       "-99999999999999999999\n";
            ASSERT_EQ(write(kmsg, record.data(), record.size()), static_cast<ssize_t>(record.size()));
            set_stats(root, 11, 6);
            report.write_input(wake_lines(6, 8));
            EXPECT_EQ(lava_result(report, 1), "pass") << root.read("/err");
        }
        if (w.way == Way::interrupted)
            report.signal(SIGTERM);
        report.close_input();
        ASSERT_TRUE(report.read_to_end(20s));
        EXPECT_EQ(report.wait(10s), w.status) << root.read("/err");
        EXPECT_EQ(root.read("/sys/power/pm_print_times"), "0\n");
        EXPECT_EQ(root.read("/sys/power/pm_debug_messages"), "1\n") << "it was on: left alone";
        if (w.way == Way::number_out_of_range) {
            EXPECT_NE(root.read("/err").find("quorvel-report: unavailable: a record of /dev/kmsg (a number out of "
                                             "range: qelt_slp qelt_slp: PM: failed to resume: error "
                                             "-99999999999999999999)"),
                      std::string::npos)
                << root.read("/err");
        }
        close(kmsg);
    }
    ScratchDir root;
    set_stats(root, 10, 5);
    root.write("/sys/power/pm_print_times", "0\n");
    ChildProcess report(live_report({"--root", root.path(), "--no-kernel-times"}, root.at("/err")));
    const std::string first = q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)");
    report.write_input(first);
    ASSERT_TRUE(report.read_until(first, 10s)) << report.output();
    EXPECT_EQ(root.read("/sys/power/pm_print_times"), "0\n") << "--no-kernel-times";
    report.close_input();
    ASSERT_TRUE(report.read_to_end(20s));
}

TEST(Program, TheKernelsDeviceTimesOnTheConsoleAreRankedPerRun)
{
    // A run whose second sleep's console shows the kernel's lines of a
    // resume that qelt_slp delayed.
    std::ifstream in(log_path("kernel_slow_resume.txt"));
    std::string kernel((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QuorvelLog log;
    log.startup(4, 1, 3).sleep(4, 2).wake(1, 1).sleep(4, 1);
    for (const auto &line : split_lines(kernel))
        log.raw(line);
    log.wake(2, 1).sleep(4, 0).finish();
    ScratchDir dir;
    dir.write("/run.log", log.text());
    ReportResult r = run_report({dir.at("/run.log"), "--json", dir.at("/r.json"), "--svg", dir.at("/r.svg")}, dir);
    // The SVG draws the late sleep's phases as a bar, each phase titled with the kernel's total.
    const std::string svg = dir.read("/r.svg");
    EXPECT_NE(svg.find("<g id=\"phases\">"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>sleep 2: resume 1524.34 ms</title>"), std::string::npos) << svg;
    EXPECT_EQ(xmllint(dir.at("/r.svg")), 0);
    // The console's stamps show the sleep 1.5 s longer than asked: late, by the device that took the time.
    EXPECT_NE(r.out.find(": woke 1.54 s late: qelt_slp resume took 1520 ms (counter grew from 1 to 2)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("device times (ms), 1 sleep timed by the kernel:\n"
                   "  resume, worst: qelt_slp 1520.7 (sleep 2), 9000000.pl011 0.3 (sleep 2), 0000:00:00.0 0.2 "
                   "(sleep 2)\n"
                   "  resume, mean: qelt_slp 1520.7, 9000000.pl011 0.3, 0000:00:00.0 0.2\n"
                   "  suspend, worst: 9000000.pl011 0.2 (sleep 2), 0000:00:00.0 0.1 (sleep 2), alarmtimer.0.auto 0.1 "
                   "(sleep 2)\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  phases, worst / mean: freeze 2.0 / 2.0, suspend 2.4 / 2.4"), std::string::npos) << r.out;
    auto j = nlohmann::json::parse(dir.read("/r.json"));
    const auto &d = j["runs"][0]["device_times"];
    EXPECT_EQ(d["sleeps"], 1);
    EXPECT_EQ(d["resume"]["by_worst"][0]["device"], "qelt_slp");
    EXPECT_EQ(d["resume"]["by_worst"][0]["worst_usecs"], 28 + 4 + 1520676) << "its three resume callbacks";
    EXPECT_EQ(d["resume"]["by_mean"][0]["mean_usecs"], 28 + 4 + 1520676);
    EXPECT_EQ(d["suspend"]["by_worst"][0]["device"], "9000000.pl011");
    EXPECT_EQ(d["phases"].size(), 7u);
    EXPECT_EQ(json_verdicts(j), "UFU");
}

// A loop_n of two thousand million reserves no room for as many letters:
// the JSON is there, small, from the first sleep decided on.
TEST(Live, TheJsonsRoomForVerdictsIsBoundedNotSizedByLoopN)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json")}, root.at("/err")));
    report.write_input(q("-D- s_sleep_time =(4), s_wakeup_time =(4), loop_n = (2000000000)") +
                       q("-D- get_wake_lock start") + q("-D- get_wake_lock end") + q("-D- status:(sleep)", 4));
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_result(report, 1), "pass");
    struct stat st;
    ASSERT_EQ(stat(root.at("/r.json").c_str(), &st), 0) << "the JSON is there from the first sleep";
    EXPECT_LT(st.st_size, 1 << 20);
    const auto j = nlohmann::json::parse(root.read("/r.json"));
    EXPECT_TRUE(j["runs"][0]["in_progress"].get<bool>());
    EXPECT_EQ(json_verdicts(j), "P");
    report.close_input();
    ASSERT_TRUE(report.read_to_end(10s));
    report.wait(10s);
}

// The counter and suspend_stats moved between a wake-up and the next
// status:(sleep), while quorvel held its wake lock, and the sleep shows a
// suspend of its own after that: the device slept while awake, which a
// power manager's restart that dropped quorvel's lock does.
TEST(Live, ASuspendWhileAwakeIsNoted)
{
    ScratchDir root;
    set_stats(root, 10, 5);
    ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json")}, root.at("/err")));
    report.write_input(q("-D- s_sleep_time =(4), s_wakeup_time =(4), loop_n = (3)") + q("-D- get_wake_lock start") +
                       q("-D- get_wake_lock end") + q("-D- status:(sleep)", 4));
    ASSERT_TRUE(report.read_until("status:(sleep)", 10s));
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_result(report, 1), "pass");
    set_stats(root, 12, 7); // in awake 2
    report.write_input(q("-D- status:(sleep)", 12));
    ASSERT_TRUE(report.read_until(q("-D- status:(sleep)", 12), 10s));
    set_stats(root, 13, 8);
    report.write_input(wake_lines(8, 16));
    EXPECT_EQ(lava_result(report, 2), "pass");
    report.close_input();
    ASSERT_TRUE(report.read_to_end(10s));
    report.wait(10s);
    const auto j = nlohmann::json::parse(root.read("/r.json"));
    const std::string note = "slept while awake: the counter from 6 to 7, suspend_stats success from 11 to 12 between "
                             "the wake-up before sleep 2 and its status:(sleep), while quorvel held its wake lock (a "
                             "power manager that restarted drops quorvel's lock)";
    const auto &sleep2 = reported(j["runs"][0], 2);
    // suspend_stats counts the sleep's own suspend from the status line on;
    // quorvel's counter, read at its wake-ups only, counts both.
    EXPECT_EQ(sleep2["reason"], "counter grew from 6 to 8; suspend_stats success grew from 12 to 13");
    const auto &notes = sleep2["notes"];
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << notes;
    EXPECT_EQ(j["runs"][0]["notes"], nlohmann::json::array({"awake 2: " + note}));
}

} // namespace

namespace
{

// The cpuidle states of a fake board for --live: two CPUs, each with WFI
// (which s2idle does not enter), S0 and S1, as cpuidle-psci shows them.
// s2idle/usage counts the sleeps that entered a state.
class IdleBoard
{
  public:
    explicit IdleBoard(ReadingRoot &root) : root_(root)
    {
        for (int cpu : {0, 1}) {
            state(cpu, 0, "WFI", std::nullopt);
            state(cpu, 1, "S0", 10);
            state(cpu, 2, "S1", 20);
        }
    }
    void state(int cpu, int k, const std::string &name, std::optional<long long> usage)
    {
        const std::string dir = this->dir(cpu, k);
        root_.write(dir + "name", name + "\n");
        root_.write(dir + "disable", "0\n");
        if (usage)
            root_.write(dir + "s2idle/usage", std::to_string(*usage) + "\n");
    }
    // s2idle entered state k of the CPU that many times more.
    void entered(int cpu, int k, int times)
    {
        const std::string usage = dir(cpu, k) + "s2idle/usage";
        root_.write(usage, std::to_string(std::stoll(root_.read(usage)) + times) + "\n");
    }
    void disable(int k, bool disabled)
    {
        for (int cpu : {0, 1})
            root_.write(dir(cpu, k) + "disable", disabled ? "1\n" : "0\n");
    }

  private:
    static std::string dir(int cpu, int k)
    {
        return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(k) + "/";
    }
    ReadingRoot &root_;
};

// How deep each sleep went, from the fake board's cpuidle states around
// it: what the board does before the run and in its one sleep, and the
// verdict, class and reason that sleep gets.
struct ResidencyCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(ReadingRoot &, IdleBoard &)> before_run, in_sleep;
    const char *result, *failure, *reason;
};

void PrintTo(const ResidencyCase &c, std::ostream *os)
{
    *os << c.name;
}

class Residency : public ::testing::TestWithParam<ResidencyCase>
{
};

TEST_P(Residency, ASleepThatDidNotReachItsStateSleptShallow)
{
    const ResidencyCase &c = GetParam();
    ReadingRoot root;
    IdleBoard board(root);
    c.before_run(root, board);
    std::vector<std::string> args = {"--lava", "--root", root.path(), "--json", root.at("/r.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess report(live_report(args, root.at("/err")));
    report.write_input(kStartLines);
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s)); // after the reading at the start
    ASSERT_TRUE(root.enter_sleep(report, 4));
    c.in_sleep(root, board);
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    EXPECT_EQ(lava_result(report, 1), c.result) << root.read("/err");
    report.close_input();
    ASSERT_TRUE(report.read_to_end(10s));
    report.wait(10s);
    const auto j = nlohmann::json::parse(root.read("/r.json"));
    const auto &run = j["runs"][0];
    if (std::string(c.result) == "fail") {
        const auto &sleep = reported(run, 1);
        EXPECT_EQ(json_class(sleep), c.failure);
        EXPECT_EQ(sleep["reason"].get<std::string>().rfind(c.reason, 0), 0u) << sleep["reason"];
        EXPECT_EQ(sleep["residency"]["told"], true) << sleep.dump(2);
    }
    EXPECT_EQ(run["live"]["residency"]["note"], nullptr) << run["live"]["residency"].dump(2);
    EXPECT_EQ(run["live"]["residency"]["told"], 1);
}

const auto kNothing = [](ReadingRoot &, IdleBoard &) {};

INSTANTIATE_TEST_SUITE_P(
    FakeBoard, Residency,
    ::testing::Values(
        // Another CPU's count may grow by two: it woke in the sleep and went down again.
        ResidencyCase{"entered_on_every_cpu",
                      {},
                      kNothing,
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 2, 1);
                          b.entered(1, 2, 2);
                      },
                      "pass",
                      "",
                      ""},
        ResidencyCase{"shallow_on_one_cpu",
                      {},
                      kNothing,
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 2, 1);
                          b.entered(1, 1, 1);
                      },
                      "fail",
                      "slept shallow",
                      "slept shallow: the deepest state entered was state1 (S0) on cpu1, expected state2 (S1) ("},
        ResidencyCase{"no_state_on_one_cpu",
                      {},
                      kNothing,
                      [](ReadingRoot &, IdleBoard &b) { b.entered(1, 2, 1); },
                      "fail",
                      "slept shallow",
                      "slept shallow: no idle state was entered on cpu0, expected state2 (S1) ("},
        // Disabled for the sleep: still the state it must reach.
        ResidencyCase{"deepest_disabled_for_the_sleep",
                      {},
                      kNothing,
                      [](ReadingRoot &, IdleBoard &b) {
                          b.disable(2, true);
                          b.entered(0, 1, 1);
                          b.entered(1, 1, 1);
                      },
                      "fail",
                      "slept shallow",
                      "slept shallow: the deepest state entered was state1 (S0) on cpu0, expected state2 (S1), "
                      "which was disabled; 1 more CPU slept shallow ("},
        // Disabled before the run: the board's choice, the next one down is the deepest.
        ResidencyCase{"deepest_disabled_before_the_run",
                      {},
                      [](ReadingRoot &, IdleBoard &b) { b.disable(2, true); },
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 1, 1);
                          b.entered(1, 1, 1);
                      },
                      "pass",
                      "",
                      ""},
        ResidencyCase{"min_state_reached",
                      {"--min-state", "S0"},
                      kNothing,
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 1, 1);
                          b.entered(1, 2, 1);
                      },
                      "pass",
                      "",
                      ""},
        ResidencyCase{"min_state_missed",
                      {"--min-state", "S1"},
                      [](ReadingRoot &, IdleBoard &b) { b.disable(2, true); },
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 1, 1);
                          b.entered(1, 2, 1);
                      },
                      "fail",
                      "slept shallow",
                      "slept shallow: the deepest state entered was state1 (S0) on cpu0, expected state2 (S1), "
                      "which was disabled ("},
        // x86: every CPU went deep, the platform did not.
        ResidencyCase{"platform_residency_did_not_grow",
                      {},
                      [](ReadingRoot &r, IdleBoard &) {
                          r.write("/sys/devices/system/cpu/cpuidle/low_power_idle_system_residency_us", "5000\n");
                      },
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 2, 1);
                          b.entered(1, 2, 1);
                      },
                      "fail",
                      "slept shallow",
                      "slept shallow: the platform's low-power residency did not grow "
                      "(low_power_idle_system_residency_us stayed at 5000) ("},
        ResidencyCase{"platform_residency_grew",
                      {},
                      [](ReadingRoot &r, IdleBoard &) {
                          r.write("/sys/devices/system/cpu/cpuidle/low_power_idle_system_residency_us", "5000\n");
                      },
                      [](ReadingRoot &r, IdleBoard &b) {
                          b.entered(0, 2, 1);
                          b.entered(1, 2, 1);
                          r.write("/sys/devices/system/cpu/cpuidle/low_power_idle_system_residency_us", "3905000\n");
                      },
                      "pass",
                      "",
                      ""},
        ResidencyCase{"no_hardware_sleep",
                      {},
                      [](ReadingRoot &r, IdleBoard &) { r.write("/sys/power/suspend_stats/last_hw_sleep", "0\n"); },
                      [](ReadingRoot &, IdleBoard &b) {
                          b.entered(0, 2, 1);
                          b.entered(1, 2, 1);
                      },
                      "fail",
                      "slept shallow",
                      "slept shallow: no time in the hardware's sleep state (suspend_stats/last_hw_sleep is 0) ("}),
    [](const ::testing::TestParamInfo<ResidencyCase> &i) { return std::string(i.param.name); });

// The JSON gives each failed sleep's deepest state per CPU, and the run a
// count per CPU of the sleeps whose deepest each state was.
TEST(Residency, TheJsonGivesEachSleepsDeepestStatePerCpu)
{
    ReadingRoot root;
    IdleBoard board(root);
    ChildProcess report(live_report({"--lava", "--root", root.path(), "--json", root.at("/r.json")}, root.at("/err")));
    report.write_input(kStartLines);
    ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
    ASSERT_TRUE(root.enter_sleep(report, 4));
    board.entered(0, 2, 1);
    board.entered(1, 2, 1);
    set_stats(root, 11, 6);
    report.write_input(wake_lines(6, 8));
    // Decided: its reading after is taken, and the next one is sleep 2's.
    EXPECT_EQ(lava_result(report, 1), "pass");
    ASSERT_TRUE(root.enter_sleep(report, 12));
    board.entered(0, 1, 1);
    set_stats(root, 12, 7);
    report.write_input(wake_lines(7, 16));
    EXPECT_EQ(lava_result(report, 2), "fail");
    report.close_input();
    ASSERT_TRUE(report.read_to_end(10s));
    report.wait(10s);
    const auto j = nlohmann::json::parse(root.read("/r.json"));
    const auto &run = j["runs"][0];
    EXPECT_EQ(reported(run, 2)["residency"]["deepest_state"],
              nlohmann::json({{"cpu0", "state1 (S0)"}, {"cpu1", nullptr}}));
    EXPECT_EQ(run["live"]["residency"]["deepest_state"],
              nlohmann::json(
                  {{"cpu0", {{"state1 (S0)", 1}, {"state2 (S1)", 1}}}, {"cpu1", {{"none", 1}, {"state2 (S1)", 1}}}}));
    EXPECT_EQ(run["summary"]["classes"]["slept shallow"], 1);
    EXPECT_NE(root.read("/err").find("deepest idle state entered (sleeps): cpu0 state1 (S0) 1, state2 (S1) 1; cpu1 "
                                     "none 1, state2 (S1) 1\n"),
              std::string::npos)
        << root.read("/err");
}

// Where nothing shows the residency, the verdicts stand and the run says
// so once: a board without cpuidle states, a --min-state no state is
// named, and a deep sleep, which goes below every idle state.
TEST(Residency, WhereItCannotBeToldTheRunSaysSoOnce)
{
    struct Untold {
        const char *name;
        bool idle_states;
        std::vector<std::string> args;
        const char *why;
    };
    for (const Untold &u :
         {Untold{"no cpuidle states",
                 false,
                 {},
                 "no cpuidle state counts s2idle's entries (/sys/devices/system/cpu/cpuN/cpuidle/stateK/s2idle/usage) "
                 "and no low-power residency counter can be read"},
          Untold{"no state of that name",
                 true,
                 {"--min-state", "C10"},
                 "no CPU has a cpuidle state named C10 (--min-state)"},
          Untold{"deep sleep",
                 true,
                 {},
                 "a deep sleep (suspend to RAM) goes below every cpuidle state, which tell nothing of it"}}) {
        SCOPED_TRACE(u.name);
        ReadingRoot root;
        std::optional<IdleBoard> board;
        if (u.idle_states)
            board.emplace(root);
        if (std::string(u.name) == "deep sleep")
            root.write("/sys/power/mem_sleep", "s2idle [deep]\n");
        std::vector<std::string> args = {"--lava", "--root", root.path(), "--json", root.at("/r.json")};
        args.insert(args.end(), u.args.begin(), u.args.end());
        ChildProcess report(live_report(args, root.at("/err")));
        report.write_input(kStartLines);
        ASSERT_TRUE(report.read_until("get_wake_lock end", 10s));
        for (int sleep = 1; sleep <= 2; sleep++) {
            ASSERT_TRUE(root.enter_sleep(report, 8 * sleep - 4));
            set_stats(root, 10 + sleep, 5 + sleep);
            report.write_input(wake_lines(5 + sleep, 8 * sleep));
            EXPECT_EQ(lava_result(report, sleep), "pass");
        }
        report.close_input();
        ASSERT_TRUE(report.read_to_end(10s));
        report.wait(10s);
        const std::string note = std::string("residency cannot be told: ") + u.why + "; their verdicts do not weigh it";
        const std::string err = root.read("/err");
        size_t said = 0;
        for (size_t at = err.find(note); at != std::string::npos; at = err.find(note, at + 1))
            said++;
        EXPECT_EQ(said, 1u) << err;
        const auto j = nlohmann::json::parse(root.read("/r.json"));
        EXPECT_EQ(j["runs"][0]["live"]["residency"]["note"], note);
        EXPECT_EQ(j["runs"][0]["live"]["residency"]["told"], 0);
    }
}

} // namespace
