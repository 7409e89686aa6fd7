// What every output says beside each sleep, the result of a run that
// verified nothing, the cause named in the summary, and the result files:
// on standard output, rewritten during a --live run, streamed.
#include "child_process.h"
#include "expected_log.h"
#include "model/failure_class.h"
#include "report_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

// Finds a sleep by its "number" field, not by its place in the array, so the lookup doesn't depend
// on which sleeps the record lists or in what order. The reference points into `run`, so the
// parsed JSON must outlive it; passing a temporary would leave it dangling.
const nlohmann::json &json_sleep(const nlohmann::json &run, int number)
{
    for (const auto &s : run["reported_sleeps"])
        if (s["number"] == number)
            return s;
    // GoogleTest reports an exception that leaves a test body as that test's failure and goes on
    // with the next test, so a missing sleep shows up with its number.
    throw std::runtime_error("sleep " + std::to_string(number) + " is not in reported_sleeps");
}

// Six sleeps of 10 s asked: the third lasts 25 s and the fifth 70 s; in the
// fourth the counter grows by 3 and a bus call fails.
std::string noted_log()
{
    // The second argument of sleep() counts down the sleeps still to come (5, 4, 3, then 1 and 0),
    // and the first argument of wake() is the counter's reading. The lengths fix the times the
    // test expects: starting at 10:00:00 with 10 s awake before each sleep, sleep 3 runs from
    // 10:00:50 to 10:01:15.
    QuorvelLog log;
    log.startup(10, 10, 6).sleep(10, 5).wake(1, 10).sleep(10, 4).wake(2, 10).sleep(25, 3).wake(3, 10);
    // The fourth sleep is spelled out line by line because the error has to stand between the
    // start and the end of release_wake_lock. Its (2) continues the countdown, advance(10) is the
    // time asleep, and the reading goes from 3 to 6.
    log.line("-D- status:(sleep)").line("-D- test:s_run_counts = (2)").line("-D- release_wake_lock start");
    log.line("-E- release_lock fail: timeout").line("-D- release_wake_lock end").advance(10).wake(6, 10);
    return log.sleep(70, 1).wake(7, 10).sleep(10, 0).finish().text();
}

// Runs the report once with its outputs side by side, then looks for the same reason, note and
// error text in the summary, the JSON, the LAVA lines and the JUnit file. A change of wording in
// one output has to be made in the others too.
TEST(Notes, EveryOutputShowsThemBesideTheirSleep)
{
    ScratchDir dir;
    dir.write("log", noted_log());
    // PATH is set to the scratch directory, which holds just the log at this point, so a program
    // looked up by name is not found there.
    ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json"), "--junit", dir.at("r.xml"), "--lava"}, dir,
                                {{"PATH", dir.path()}});
    EXPECT_EQ(r.status, 1) << r.out;
    auto j = nlohmann::json::parse(dir.read("r.json"));
    // One letter for each sleep in order: the first and the last are unknown, 2 and 4 pass, 3 and
    // 5 fail. Sleep 4 passes although its counter jumped by 3 and a bus call failed; those become
    // notes.
    EXPECT_EQ(json_verdicts(j), "UPFPFU");
    // Lateness is the measured length less the length asked: 25 - 10 = 15 s here and 70 - 10 = 60
    // s for sleep 5. The counter grew by one in both, so being late is the whole reason for the
    // failure.
    const std::string late3 = "woke 15 s late (25 s by its whole-second stamps, asked 10 s) (counter grew from 2 to 3)";
    const std::string late5 = "woke 60 s late (70 s by its whole-second stamps, asked 10 s) (counter grew from 6 to 7)";
    // The text searched for runs on to "sleep 5", which proves that sleep 4 is not listed between
    // the two failures.
    EXPECT_NE(r.out.find("failed phases:\n"
                         "  sleep 3 from 2026-03-02 10:00:50 to 2026-03-02 10:01:15 (25 s): " +
                         late3 + "\n  sleep 5 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(late5), std::string::npos) << r.out;
    // The passed sleep with notes, its own error beside it.
    const auto &fourth = json_sleep(j["runs"][0], 4);
    EXPECT_EQ(fourth["verdict"], "PASS");
    EXPECT_EQ(fourth["notes"], nlohmann::json::array({"counter grew by 3"}));
    // ASSERT, not EXPECT, because the next line reads element 0, which is undefined on a const
    // array that is empty.
    ASSERT_EQ(fourth["errors"].size(), 1u);
    // The line number comes from the JSON record and is then expected in the text outputs, so the
    // test ties the outputs to each other without fixing how many lines the log helper writes.
    const int error_line = fourth["errors"][0]["line"];
    const std::string error = "error at line " + std::to_string(error_line) + ": release_lock fail: timeout";
    EXPECT_NE(r.out.find("confirmed with notes:\n"
                         "  sleep 4 from 2026-03-02 10:01:25 to 2026-03-02 10:01:35 (10 s): counter grew from 3 to 6\n"
                         "    - counter grew by 3\n    - " +
                         error + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(json_sleep(j["runs"][0], 3)["reason"], late3);
    // LAVA: each sleep's reason and remarks follow its case.
    EXPECT_NE(r.out.find("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-4 RESULT=pass MEASUREMENT=10 UNITS=seconds>\n"
                         "quorvel-report: sleep-4 pass: counter grew from 3 to 6; counter grew by 3; " +
                         error + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("quorvel-report: sleep-3 fail: " + late3 + "\n"), std::string::npos) << r.out;
    // JUnit: in the case's message; a passed case without its log lines.
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(dir.at("r.xml").c_str()));
    // When nothing matches, pugixml returns an empty node whose values are empty strings, so a
    // missing test case fails the comparison below instead of crashing.
    const auto fourth_case = junit.select_node("//testcase[@name='sleep-4']").node();
    // Compares the whole element, not a part of it, so a log line added to a passed case would
    // fail here.
    EXPECT_EQ(std::string(fourth_case.child_value("system-out")),
              "counter grew from 3 to 6; counter grew by 3; " + error + "\n");
    EXPECT_EQ(std::string(junit.select_node("//testcase[@name='sleep-3']/failure").node().attribute("message").value()),
              late3);
}

// One log and the verdict expected of it. The log is held by value because it is built while the
// suite is instantiated; the two pointers refer to string literals.
struct VerifiedCase {
    const char *name;
    std::string log;
    int status;
    const char *result;
};

// GoogleTest finds this through the type's namespace and uses it to print the parameter; without
// it a failure would show the struct's raw bytes.
void PrintTo(const VerifiedCase &c, std::ostream *os)
{
    *os << c.name;
}

class NothingVerified : public ::testing::TestWithParam<VerifiedCase>
{
};

// Checks the verdict in three places that have to agree: the process's exit status, the result
// line of the summary, and exit_status in the JSON.
TEST_P(NothingVerified, IsNeverAPlainPass)
{
    ScratchDir dir;
    dir.write("log", GetParam().log);
    ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    // The newlines on both sides make this match a whole line. Without the last one, an expected
    // "PASS" would also accept a result that merely begins with that word.
    EXPECT_NE(r.out.find(std::string("\nresult: ") + GetParam().result + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(nlohmann::json::parse(dir.read("r.json"))["summary"]["exit_status"], GetParam().status);
}

// Three sleeps with std::nullopt for each reading, so the middle sleep, the one that could have
// been confirmed, has no counter value on either side.
QuorvelLog unreadable_counter_run()
{
    QuorvelLog log;
    log.startup(10, 10, 3).sleep(10, 2).wake(std::nullopt, 10).sleep(10, 1).wake(std::nullopt, 10);
    return log.sleep(10, 0).finish();
}

// A run of 40 sleeps whose counter could not be read after sleeps 3 to 36,
// more lost readings than the counter's account holds: the sleeps between
// stay unknown, those around them are confirmed.
QuorvelLog readings_lost_between_confirmed_sleeps(int64_t start = 1772445600)
{
    QuorvelLog log(start);
    log.startup(10, 10, 40).sleep(10, 39).wake(1, 10).sleep(10, 38).wake(2, 10);
    // The countdown goes on from 37 left at sleep 3 to 4 left at sleep 36: 34 wake-ups in a row
    // without a reading.
    for (int n = 3; n <= 36; n++)
        log.sleep(10, 40 - n).wake(std::nullopt, 10);
    // Readings resume at the sleep's own number, as if no sleep in the gap was missed. The 34 lost
    // readings leave 35 sleeps untold, 3 to 37, because sleep 37 has a reading after it but none
    // before it.
    for (int n = 37; n <= 39; n++)
        log.sleep(10, 40 - n).wake(n, 10);
    return log.sleep(10, 0).finish();
}

// Exit statuses expected here: 0 for a pass, 1 for a failure, 4 when a run confirmed nothing and 5
// when sleeps between the first and the last stay untold. With several runs in one log the worse
// result stands: a failure outranks a run that verified nothing, and that outranks a pass. Where
// two runs are joined, the second starts at 1772449200, an hour after 1772445600, so its stamps
// come after those of the first. The case's name becomes part of the test's name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Runs, NothingVerified,
    ::testing::Values(
        VerifiedCase{"OneSleep", QuorvelLog().run(1, 0).text(), 4, "NOTHING VERIFIED: no sleep was confirmed"},
        VerifiedCase{"EveryCounterUnreadable", unreadable_counter_run().text(), 4,
                     "NOTHING VERIFIED: no sleep was confirmed"},
        VerifiedCase{"OneRunOfTwoVerifiedNothing",
                     QuorvelLog().run(3, 0).text() + QuorvelLog(1772449200).run(1, 0).text(), 4,
                     "NOTHING VERIFIED: no sleep was confirmed"},
        VerifiedCase{"AFailureIsWorse", QuorvelLog().run(3, 0, {2}).text() + QuorvelLog(1772449200).run(1, 0).text(), 1,
                     "FAIL"},
        VerifiedCase{"ConfirmedSleeps", QuorvelLog().run(3, 0).text(), 0, "PASS"},
        // The first and the last sleep are unknown in every saved log; one
        // between them could have been told.
        VerifiedCase{"SleepsBetweenTheFirstAndTheLastUntold", readings_lost_between_confirmed_sleeps().text(), 5,
                     "VERIFIED EXCEPT WHERE UNTOLD: no sleep failed, but the log cannot tell 35 sleeps between the "
                     "first and the last"},
        VerifiedCase{"ARunWithSleepsUntoldAndARunThatPassed",
                     QuorvelLog().run(3, 0).text() + readings_lost_between_confirmed_sleeps(1772449200).text(), 5,
                     "VERIFIED EXCEPT WHERE UNTOLD: no sleep failed, but the log cannot tell 35 sleeps between "
                     "the first and the last"}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// The log is written by hand because each call on the bus has to fail with the same error, from
// the first lock to the last release. The summary should then name the one cause behind them.
TEST(Cause, NoPowerManagerOnTheBusIsNamed)
{
    const std::string unknown = " fail: org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                "com.quorvel.powermanagerservice was not provided by any .service files";
    QuorvelLog log;
    log.line("-D- rtc init is ok").line("-D- sleep cnt file:(/proc/qelt-debugstat/slp_cnt)");
    log.line("-D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (2)").line("-D- get_wake_lock start");
    log.line("-E- aquire_lock" + unknown).line("-E- screen_on" + unknown).line("-D- get_wake_lock end").advance(10);
    log.line("-D- status:(sleep)").line("-D- test:s_run_counts = (1)").line("-E- release_lock" + unknown);
    log.line("-E- screen_off" + unknown).advance(10).line("-D- get_wake_lock start").line("-E- aquire_lock" + unknown);
    log.line("-D- read_sleep_cnt_1").line("-D- s_sleep_cnt= 0").line("-D- status:(wakeup)").advance(10);
    log.line("-D- status:(sleep)").line("-E- release_lock" + unknown).finish();
    ScratchDir dir;
    dir.write("log", log.text());
    ReportResult r = run_report({dir.at("log")}, dir);
    // Matched from newline to newline, so the cause has to be a line of its own with nothing after
    // the line number.
    EXPECT_NE(r.out.find("\ncause: no service owns com.quorvel.powermanagerservice on the bus "
                         "(org.freedesktop.DBus.Error.ServiceUnknown, first at line 5)\n"),
              std::string::npos)
        << r.out;
    // A timeout names no cause.
    ReportResult plain = run_report({std::string(QUORVEL_REPORT_LOGS) + "/missed_sleep.log"}, dir);
    EXPECT_EQ(plain.out.find("cause:"), std::string::npos) << plain.out;
}

// Each failed sleep's class in the JSON record, the run's and the log's
// counts by class, and JUnit's failure type: a counter that stayed in
// sleep 2 and a run cut off in sleep 5.
TEST(Classes, AreInTheJsonAndTypeJunitsFailures)
{
    ScratchDir dir;
    // Sleep 2 is listed as missed, so its counter stays where it was. The final false leaves the
    // run without its normal end.
    dir.write("log", QuorvelLog().run(5, 0, {2}, false).text());
    ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json"), "--junit", dir.at("r.xml")}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    const auto &run = j["runs"][0];
    // The last letter is F where a finished run would have U: a run that stops while asleep counts
    // as a failed wake-up. ASSERT, since the classes checked below make sense only with these
    // verdicts.
    ASSERT_EQ(run["verdicts"], "UFPPF") << r.out;
    EXPECT_EQ(json_sleep(run, 2)["class"], "counter");
    EXPECT_EQ(json_sleep(run, 5)["class"], "no wake-up");
    EXPECT_TRUE(json_sleep(run, 1)["class"].is_null()) << "an unknown sleep has no class";
    // With a single run in the log, the run's counts and the whole log's counts must be equal, so
    // the same expectations serve for both.
    for (const auto *summary : {&run["summary"], &j["summary"]}) {
        // Compares with the constant from the model's header, so a class added there must also
        // appear in the JSON, with a count of zero where no sleep has it.
        EXPECT_EQ((*summary)["classes"].size(), quorvel_report::kFailureClasses) << "every class, counted or not";
        EXPECT_EQ((*summary)["classes"]["counter"], 1);
        EXPECT_EQ((*summary)["classes"]["no wake-up"], 1);
        EXPECT_EQ((*summary)["classes"]["refused"], 0);
    }
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(dir.at("r.xml").c_str()));
    EXPECT_STREQ(junit.select_node("//testcase[@name='sleep-2']/failure").node().attribute("type").value(), "counter");
    EXPECT_STREQ(junit.select_node("//testcase[@name='sleep-5']/failure").node().attribute("type").value(),
                 "no wake-up");
    expect_junit_matches(dir.at("r.xml"), j);
}

// A result file on standard output, the summary then on standard error.
TEST(StandardOutput, TakesOneResultFileAndTheSummaryMovesToStandardError)
{
    ScratchDir dir;
    const std::string log = std::string(QUORVEL_REPORT_LOGS) + "/missed_sleep.log";
    ReportResult json = run_report({log, "--json", "-"}, dir);
    EXPECT_EQ(json.status, 1);
    // Parses the whole of standard output: a single summary line mixed into it would make the
    // parser throw and the test fail.
    EXPECT_EQ(nlohmann::json::parse(json.out)["summary"]["failed"], 1);
    EXPECT_NE(json.err.find("result: FAIL\n"), std::string::npos) << json.err;
    // One run writes both forms, JUnit to standard output and JSON to a file, so the two describe
    // the same result and can be compared.
    ReportResult junit = run_report({log, "--junit", "-", "--json", dir.at("r.json")}, dir);
    // The comparison helper takes a path, so the captured output is saved as a file first.
    dir.write("from-stdout.xml", junit.out);
    expect_junit_matches(dir.at("from-stdout.xml"), nlohmann::json::parse(dir.read("r.json")));
    ReportResult svg = run_report({log, "--svg", "-"}, dir);
    // rfind with position 0 can match only at the start, so this tests for a prefix: nothing may
    // come before the XML declaration.
    EXPECT_EQ(svg.out.rfind("<?xml", 0), 0u);
    // Taking "-" for an ordinary file name would have left a file of that name.
    EXPECT_FALSE(std::filesystem::exists(dir.at("-")));
}

// A command line that must be refused. LOG and ROOT in the arguments and in the message stand for
// paths known only once the test has its scratch directory.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message; // the whole of standard error's first line
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<UsageCase>
{
};

// Puts the real paths in place of the placeholders, runs the report, and expects status 3, the
// exact reason on the first line of standard error, and nothing on standard output.
TEST_P(Usage, IsRefusedWithItsReason)
{
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(3, 0).text());
    std::vector<std::string> args = GetParam().args;
    // Replaces an argument only when it is the placeholder as a whole, so options such as "--root"
    // pass through unchanged.
    for (auto &a : args)
        if (a == "LOG")
            a = dir.at("log");
        else if (a == "ROOT")
            a = dir.path();
    std::string message = GetParam().message;
    // Replaces the first occurrence of each placeholder, so a message must not use one twice. "a
    // log file (LOG)" is filled in too: the report is expected to name the file it was given.
    for (const auto &[name, path] : {std::pair<std::string, std::string>{"LOG", dir.at("log")}, {"ROOT", dir.path()}})
        if (const size_t at = message.find(name); at != std::string::npos)
            message.replace(at, name.size(), path);
    ReportResult r = run_report(args, dir);
    EXPECT_EQ(r.status, 3);
    // Lines after the first are left unchecked. If there is no newline, find gives npos and substr
    // takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), message) << r.err;
    EXPECT_EQ(r.out, "");
}

// The placeholders serve as wrong values too: LOG is a regular file, so "--root LOG" is not a
// directory, and ROOT is the scratch directory, which holds just the log and so none of the
// platform's files. Negative numbers are given both as a separate argument and after "=", since
// the first form could be mistaken for an option.
INSTANTIATE_TEST_SUITE_P(
    Options, Usage,
    ::testing::Values(
        UsageCase{"NegativeFinalWait",
                  {"--live", "--final-wait", "-1"},
                  "quorvel-report: --final-wait: must be at least 0, not -1"},
        UsageCase{"NegativeMinSleep",
                  {"LOG", "--min-sleep", "-0.5"},
                  "quorvel-report: --min-sleep: must be at least 0, not -0.5"},
        UsageCase{"NegativeLate", {"LOG", "--late=-1"}, "quorvel-report: --late: must be at least 0, not -1"},
        UsageCase{"NotANumber",
                  {"--live", "--early", "soon"},
                  "quorvel-report: --early: must be a number of seconds, not soon"},
        UsageCase{
            "RootWithoutLive", {"LOG", "--root", "ROOT"}, "quorvel-report: --root works only with --live or --check"},
        UsageCase{
            "UnknownOption", {"LOG", "--bogus"}, "quorvel-report: the following argument was not expected: --bogus"},
        UsageCase{"OptionWithoutItsValue", {"LOG", "--json"}, "quorvel-report: --json: 1 required FILE missing"},
        UsageCase{"CheckWithLive", {"--check", "--live"}, "quorvel-report: --live works only without --check"},
        UsageCase{
            "CheckWithAThreshold", {"--check", "--late", "2"}, "quorvel-report: --late works only without --check"},
        UsageCase{"CheckWithALog",
                  {"--check", "LOG"},
                  "quorvel-report: a log file (LOG) works only without --check, which reads the board"},
        UsageCase{"CheckOnAFileForRoot", {"--check", "--root", "LOG"}, "quorvel-report: --root LOG is not a directory"},
        UsageCase{"FinalWaitWithoutLive",
                  {"LOG", "--final-wait", "2"},
                  "quorvel-report: --final-wait works only with --live"},
        UsageCase{"EarlyWithoutLive", {"LOG", "--early", "2"}, "quorvel-report: --early works only with --live"},
        UsageCase{
            "MinStateWithoutLive", {"LOG", "--min-state", "S1"}, "quorvel-report: --min-state works only with --live"},
        UsageCase{"LogWithLive",
                  {"--live", "LOG"},
                  "quorvel-report: a log file (LOG) works only without --live, which reads standard input"},
        UsageCase{"StandardOutputWithLive",
                  {"--live", "--json", "-"},
                  "quorvel-report: --json - works only without --live, whose standard output is quorvel's log"},
        UsageCase{"StandardOutputWithLava",
                  {"LOG", "--lava", "--svg", "-"},
                  "quorvel-report: --svg - works only without --lava, whose signal lines go to standard output"},
        UsageCase{"TwoOnStandardOutput",
                  {"LOG", "--json", "-", "--junit", "-"},
                  "quorvel-report: only one of --json, --junit and --svg can go to standard output (-)"},
        UsageCase{"RootWithoutThePlatformsFiles",
                  {"--live", "--root", "ROOT"},
                  "quorvel-report: --root ROOT holds none of the files --live reads (/sys/power/suspend_stats, "
                  "/sys/power/wakeup_count, /proc/qelt-debugstat/slp_cnt)"}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// A plain TEST in the suite "Usage"; the parameterised cases run as "Options/Usage", so the two
// don't clash although they share a name.
TEST(Usage, NoInputOnATerminalShowsTheUsage)
{
    ScratchDir dir;
    // script(1) gives the report a terminal for its standard input.
    ChildProcess::Options o;
    // The -e option makes script(1) exit with the status of its command, which is how the 3
    // expected below gets through. Standard error is redirected inside the command because the
    // terminal would otherwise merge it with standard output. The single quotes keep paths with
    // spaces whole, and script's own record goes to /dev/null.
    o.argv = {"script", "-qec", std::string("'") + QUORVEL_REPORT_PATH + "' 2> '" + dir.at("err") + "'", "/dev/null"};
    o.stdout_path = dir.at("out");
    ChildProcess child(o);
    // The time limit matters here: a report that waited for input on the terminal would otherwise
    // hang the test.
    EXPECT_EQ(child.wait(20s), 3);
    EXPECT_EQ(dir.read("err").rfind("Usage: quorvel-report [OPTION]... [LOG]\n", 0), 0u) << dir.read("err");
    EXPECT_NE(dir.read("err").find("--json FILE"), std::string::npos);
}

// The help in the GNU programs' form: the usage first, each option with its
// value, lines that fit a terminal, nothing of the parser's own notation.
TEST(Usage, HelpListsEveryOptionWithItsValue)
{
    ScratchDir dir;
    ReportResult r = run_report({"--help"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: quorvel-report [OPTION]... [LOG]\n"
                          "  or:  quorvel [OPTION]... | quorvel-report --live [OPTION]...\n",
                          0),
              0u)
        << r.out;
    // The two leading spaces and the space after each entry pin the option's column and its
    // value's name, so "--json FILE" can't be satisfied by a mention in running text.
    // "--slow-device SECONDS" ends in a newline because its description starts on the next line.
    for (const char *entry : {"  -h, --help ",
                              "  --version ",
                              "  --json FILE ",
                              "  --junit FILE ",
                              "  --svg FILE ",
                              "  --html FILE ",
                              "  --lava ",
                              "  --live ",
                              "  --no-kernel-times ",
                              "  --root DIR ",
                              "  --final-wait SECONDS ",
                              "  --min-sleep SECONDS ",
                              "  --early SECONDS ",
                              "  --late SECONDS ",
                              "  --min-state NAME ",
                              "  --slow-device SECONDS\n",
                              "  --fleet FILE... ",
                              "  --name NAME ",
                              "  --compare BASE NEW ",
                              "  --check ",
                              "\nExit status:\n  0  "})
        EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
    // These must appear nowhere in the help, so a description that uses a brace or one of these
    // words in capitals fails the test as well.
    for (const char *artefact : {"{", "}", "[Option Group", " x 2", "TEXT", "Positionals", ">= 0", "OPTIONS"})
        EXPECT_EQ(r.out.find(artefact), std::string::npos) << artefact;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

// A long run with few failures: its bars show each bin's share of them, its
// numbers never overlap, its reasons are there as text.
TEST(Svg, BinsShowTheirShareOfFailuresAndLabelsNeverOverlap)
{
    std::vector<int> missed;
    // Misses are sparse at first and dense later: sleeps 7, 507, 1007 and 1507, then every 7th up
    // to 2998. That gives bins with one failure among many sleeps as well as bins with several.
    for (int n = 7; n < 3000; n += n < 1500 ? 500 : 7)
        missed.push_back(n);
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(3000, 0, missed).text());
    ReportResult r = run_report({dir.at("log"), "--svg", dir.at("r.svg")}, dir);
    ASSERT_EQ(r.status, 1) << r.err;
    pugi::xml_document svg;
    ASSERT_TRUE(svg.load_file(dir.at("r.svg").c_str()));
    auto row = svg.child("svg").child("g");
    int bins_with_failures = 0;
    // The bars keep one colour whether or not they hold failures; the separate "shares" group
    // shows those. The title tells which bins have any: ", 0 failed" can't match ", 10 failed",
    // because the comma and space must come right before the zero.
    for (auto bar : row.find_child_by_attribute("g", "id", "cycles").children("rect")) {
        EXPECT_STREQ(bar.attribute("fill").value(), "#2f4b7c") << bar.child_value("title");
        bins_with_failures += std::string(bar.child_value("title")).find(", 0 failed") == std::string::npos;
    }
    int shares = 0;
    for (auto share : row.find_child_by_attribute("g", "id", "shares").children("rect")) {
        // The first and last sleeps are unknown: grey shares of their own.
        if (std::string(share.attribute("fill").value()) != "#d1495b")
            continue;
        shares++;
        // The upper bound holds because no bin consists of failures alone; the lower one keeps a
        // bin with a single failure visible.
        EXPECT_LT(share.attribute("height").as_double(), 40.0);
        EXPECT_GE(share.attribute("height").as_double(), 2.0);
    }
    EXPECT_EQ(shares, bins_with_failures);
    // Without this the equality above would also hold for a drawing with no shares and no failures
    // in its titles.
    EXPECT_GT(shares, 10);

    // Labels in a row: their digits (6.5 px each at size 10) never meet.
    std::map<std::string, std::vector<std::pair<double, size_t>>> rows;
    // Groups the labels by their y attribute, keeping each one's x and its number of characters.
    for (auto label : row.find_child_by_attribute("g", "id", "labels").children("text"))
        rows[label.attribute("y").value()].emplace_back(label.attribute("x").as_double(),
                                                        std::string(label.child_value()).size());
    ASSERT_FALSE(rows.empty());
    // Treats x as the label's centre, so two neighbours need half of each one's width between
    // them: two labels of 4 digits need 6.5 * 8 / 2 = 26 px. Labels must also come from left to
    // right, since a negative distance fails.
    for (const auto &[y, labels] : rows)
        for (size_t i = 1; i < labels.size(); i++)
            EXPECT_GE(labels[i].first - labels[i - 1].first,
                      6.5 * static_cast<double>(labels[i].second + labels[i - 1].second) / 2)
                << "y " << y << ", label " << i;
    std::vector<std::string> reasons;
    for (auto line : row.find_child_by_attribute("g", "id", "reasons").children("text"))
        reasons.push_back(line.child_value());
    // The third line isn't read by itself, but element 1 is, so the size has to be certain before
    // going on.
    ASSERT_GE(reasons.size(), 3u);
    // Sleep 7 is the first miss: the six sleeps before it each raised the counter, so it stays at
    // 6.
    EXPECT_EQ(reasons[1], "sleep 7 FAIL: counter stayed at 6");
    // A line that starts with "... and " shows that the list of reasons was cut and says so.
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [](const std::string &l) {
        return l.rfind("... and ", 0) == 0;
    })) << ::testing::PrintToString(reasons);
}

// A long run with more failures than the lists keep (a failure every 10th
// sleep, 300 of them): every bar that holds a failure has its marker, past
// the 100th failure too, and the row says where the list of numbered
// failures was cut.
TEST(Svg, EveryBinWithAFailureIsMarkedBeyondTheListedFailures)
{
    std::vector<int> missed;
    // Sleeps 10, 20 and so on up to 2990, evenly spread, so the failures past the 100th reach to
    // the end of the row.
    for (int n = 10; n < 3000; n += 10)
        missed.push_back(n);
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(3000, 0, missed).text());
    ReportResult r = run_report({dir.at("log"), "--svg", dir.at("r.svg")}, dir);
    ASSERT_EQ(r.status, 1) << r.err;
    pugi::xml_document svg;
    ASSERT_TRUE(svg.load_file(dir.at("r.svg").c_str()));
    auto row = svg.child("svg").child("g");
    std::vector<std::pair<double, double>> marked; // each failed marker's x range
    for (auto marker : row.find_child_by_attribute("g", "id", "failed").children("rect"))
        marked.emplace_back(marker.attribute("x").as_double(),
                            marker.attribute("x").as_double() + marker.attribute("width").as_double());
    int bins_with_failures = 0;
    for (auto bar : row.find_child_by_attribute("g", "id", "cycles").children("rect")) {
        const std::string title = bar.child_value("title");
        if (title.find(", 0 failed") != std::string::npos)
            continue;
        bins_with_failures++;
        const double x = bar.attribute("x").as_double(), end = x + bar.attribute("width").as_double();
        // Two ranges overlap when each starts before the other ends. The strict signs mean that a
        // marker which only touches the bar's edge, as a neighbour's may, doesn't count as marking
        // it.
        EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), [&](const auto &m) {
            return m.first < end && m.second > x;
        })) << title;
    }
    // The 100 numbered failures can lie in at most 100 bars, so with more than 150 failing bars
    // some are sure to lie beyond the list.
    EXPECT_GT(bins_with_failures, 150);
    std::vector<std::string> reasons;
    for (auto line : row.find_child_by_attribute("g", "id", "reasons").children("text"))
        reasons.push_back(line.child_value());
    // Compares the entire line. With a miss every 10 sleeps, the 100th failure is sleep 1000, the
    // number expected in the text.
    EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                        "failed sleeps numbered up to sleep 1000, the first 100; after it each bar that holds one is "
                        "marked without a number (every one in --json)"),
              reasons.end())
        << ::testing::PrintToString(reasons);
}

} // namespace

namespace
{

std::string real_capture(const std::string &name)
{
    return std::string(QUORVEL_REPORT_CAPTURES) + "/real/" + name + "/serial.log";
}

// The page's data, as its script reads it.
nlohmann::json page_data(const std::string &page)
{
    const std::string open = "<script type=\"application/json\" id=\"data\">";
    const size_t begin = page.find(open);
    // A page without the data element gives JSON null, which the callers' is_object() check turns
    // into a test failure.
    if (begin == std::string::npos)
        return nullptr;
    // Stops at the first closing tag, as a browser does, so a closing tag left unescaped inside
    // the data would cut it short.
    const size_t end = page.find("</script>", begin);
    // The final false turns exceptions off: broken JSON gives a discarded value, which is not an
    // object either.
    return nlohmann::json::parse(page.substr(begin + open.size(), end - begin - open.size()), nullptr, false);
}

// A file that can't be opened gives an empty string and no error, so callers have to check what
// they find in the text.
std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The SVG of a real capture with a resume error, a late wake-up and a
// refusal: on the run's time axis the late sleep (6 s) is drawn longer than
// the refusal's (4 s), the title names the board, kernel and parameters, and
// a kernel that timed only its freezer gets no phase bars.
TEST(Svg, DrawsTheRunOnItsTimeAxisWithTheBoardInItsTitle)
{
    ScratchDir dir;
    ReportResult r = run_report({real_capture("generic_classes_ll7"), "--svg", dir.at("r.svg")}, dir);
    ASSERT_EQ(r.status, 1) << r.err;
    pugi::xml_document svg;
    ASSERT_TRUE(svg.load_file(dir.at("r.svg").c_str()));
    auto row = svg.child("svg").child("g");
    EXPECT_EQ(std::string(row.child("text").child_value())
                  .rfind("quorvel run on linux,dummy-virt (kernel 6.1.0-61-arm64), -s 4 -w 1 -n 5: ", 0),
              0u)
        << row.child("text").child_value();
    // Keyed by sleep number, counting the bars from 1. This run is short enough for one bar per
    // sleep, which the size check confirms before widths 3 and 4 are compared.
    std::map<int, double> width;
    int n = 1;
    for (auto bar : row.find_child_by_attribute("g", "id", "cycles").children("rect"))
        width[n++] = bar.attribute("width").as_double();
    ASSERT_EQ(width.size(), 5u);
    // 6 s against 4 s is a ratio of 1.5; asking for 1.3 leaves room for rounding, while bars of
    // equal width still fail.
    EXPECT_GT(width[3], width[4] * 1.3) << "the late sleep is drawn longer";
    EXPECT_FALSE(row.find_child_by_attribute("g", "id", "time-axis").empty());
    // Looking up an absent group gives an empty node, so this holds exactly when no group with
    // that id was drawn.
    EXPECT_TRUE(row.find_child_by_attribute("g", "id", "phases").empty()) << "the freezer's time alone draws none";
}

// The page of a long run of many failures stays bounded (its time axis in
// bins, its table cut and saying so), and a text of the log that would end
// the page's script (a console line "</script>") stays data.
TEST(Html, StaysBoundedAndKeepsTheLogsTextAsData)
{
    std::vector<int> missed;
    // Each even sleep from 2 to 11998 is missed, which makes 5999 failures, far more than the
    // table's 2000 rows.
    for (int n = 2; n < 12000; n += 2)
        missed.push_back(n);
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(12000, 0, missed).text());
    ReportResult r = run_report({dir.at("log"), "--html", dir.at("r.html")}, dir);
    ASSERT_EQ(r.status, 1) << r.err;
    const nlohmann::json data = page_data(file_text(dir.at("r.html")));
    ASSERT_TRUE(data.is_object());
    const auto &run = data["runs"][0];
    EXPECT_LE(run["bins"].size(), 4096u);
    // 12000 sleeps don't fit in 4096 bins one by one, so a bin has to hold several.
    EXPECT_GT(run["per_bin"].get<int>(), 1);
    int cycles = 0, failed = 0;
    // Element 1 of a bin is its number of sleeps and element 3 its failures. The sums must match
    // the run's totals, so binning neither drops a sleep nor counts one twice.
    for (const auto &b : run["bins"]) {
        cycles += b[1].get<int>();
        failed += b[3].get<int>();
    }
    EXPECT_EQ(cycles, 12000);
    EXPECT_EQ(failed, run["failed"].get<int>());
    EXPECT_EQ(run["rows"].size(), 2000u);
    // The table lists failed and unknown sleeps together, so the rows shown and the rows cut must
    // add up to both counts.
    EXPECT_EQ(run["rows_cut"].get<int>() + 2000, run["failed"].get<int>() + run["unknown"].get<int>());

    std::string log = file_text(real_capture("generic_classes_ll7"));
    const size_t sleep3 = log.find("[2027-01-05 03:08:26] -D- status:(sleep)\n");
    // Also catches a capture that could not be read, since its text would be empty; inserting at
    // npos would go wrong.
    ASSERT_NE(sleep3, std::string::npos);
    // Inserted right after the line that starts sleep 3, as a line of its own, so it belongs to
    // that sleep's part of the log. It closes the script element, opens another, and ends with
    // "<!--", which changes how an HTML parser reads a script.
    log.insert(log.find('\n', sleep3) + 1, "</script><script>document.title='x'</script><!--\n");
    dir.write("hostile", log);
    ASSERT_EQ(run_report({dir.at("hostile"), "--html", dir.at("h.html")}, dir).status, 1);
    const std::string page = file_text(dir.at("h.html"));
    size_t ends = 0;
    // Moving on by one character after a match is enough to avoid counting the same tag again.
    for (size_t at = 0; (at = page.find("</script>", at)) != std::string::npos; at++)
        ends++;
    EXPECT_EQ(ends, 2u) << "only the page's own two script elements end";
    const nlohmann::json hostile = page_data(page);
    ASSERT_TRUE(hostile.is_object());
    // After parsing, the text is back in full: the page has to escape it, and dropping it would
    // fail here.
    EXPECT_NE(hostile["runs"][0]["stories"]["3"]["lines"].get<std::string>().find("</script><script>"),
              std::string::npos);
}
