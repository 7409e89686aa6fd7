// quorvel-report on the logs that serial consoles and device farms really
// produce: several runs in one file, runs cut off by a power cycle, lines
// far too long, bytes that are not text, clocks that jump, other line ends.
// Each log has its verdicts per run and its exit status, and every output
// must stay well-formed.
#include "child_process.h"
#include "expected_log.h"
#include "parse_log.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

// Builds awkward logs in memory, hands each to quorvel-report through run_report and compares what
// comes back. A table entry holds the maker of a log, the expected verdicts and exit status, and
// an optional check of its own. One parameterised test writes the log to a scratch directory, asks
// for all four outputs at once and takes the verdicts from the JSON, against which the JUnit file
// is then matched. The plain tests after it cover the command line, inputs and outputs that fail,
// and a LAVA helper that fails.
struct HostileLog {
    const char *name;
    std::function<std::string()> log;
    const char *verdicts; // per run, "/" between runs
    int status;
    std::function<void(const nlohmann::json &, const std::vector<std::string> &lava)> check;
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of HostileLog; a failed case then shows its name instead of the bytes of the
// struct.
void PrintTo(const HostileLog &c, std::ostream *os)
{
    *os << c.name;
}

// A run whose wall clock goes back two hours in sleep 1 (an RTC reset) and
// ten years ahead in sleep 2 (NTP after a boot without a clock).
std::string clock_jump_log()
{
    // The counter reads 5 and then 6, so the second sleep passes whatever the clock did. Each jump
    // lies between going to sleep and waking, where it falsifies the measured time; the later one
    // is 10 * 365 * 86400 = 315360000 s, the number its note must show.
    QuorvelLog log;
    log.startup(10, 10, 3);
    log.sleep(10, 2).advance(-7206).wake(5, 10);
    log.sleep(10, 1).advance(10LL * 365 * 86400).wake(6, 10);
    return log.sleep(10, 0).finish().text();
}

std::string keyword_without_value_log()
{
    // The printed counter goes 4, 4, 6, 7, but at the second wake-up the file has no
    // total_slp_cnt. The expected UUUPU leaves the second sleep open, and the third as well
    // although 6 follows 4; the fourth, from 6 to 7, is the one that passes.
    QuorvelLog log;
    log.startup(10, 10, 5, QuorvelLog::kKeywordCounterFile);
    log.sleep(10, 4).wake_keyword("total_slp_cnt 4\n", 4, 10);
    // The file lost its keyword: quorvel keeps 4 and prints it again.
    log.sleep(10, 3).wake_keyword("suspend_cnt 5\nresume_cnt 5\n", 4, 10);
    log.sleep(10, 2).wake_keyword("total_slp_cnt 6\n", 6, 10);
    log.sleep(10, 1).wake_keyword("total_slp_cnt 7\n", 7, 10);
    return log.sleep(10, 0).finish().text();
}

std::string long_lines_log()
{
    // Each of the five long lines starts like one of quorvel's but carries 30000 characters of
    // value. They must be counted as unrecognised and change nothing: the sleep time stays the 10
    // from startup, and the interruption line must not end the run before its three sleeps.
    const std::string big(30000, '7');
    QuorvelLog log;
    log.startup(10, 10, 3);
    log.line("-D- s_sleep_cnt= " + big);
    log.line("-E- screen_on fail: " + big);
    log.line("-D- s_sleep_time =(" + big + "), s_wakeup_time =(1), loop_n = (1)");
    log.line("-D- get_wake_lock:" + big + " from powermanagerservice");
    log.line("-D- run interrupted by SIG" + std::string(30000, 'A') + ", 1 sleep entries left");
    log.sleep(10, 2).wake(1, 10).sleep(10, 1).wake(2, 10).sleep(10, 0);
    return log.finish().text();
}

std::string garbage(size_t size)
{
    std::string out;
    // The fixed seed gives the same bytes every time, so a failure can be repeated. The
    // multiplication wraps modulo 2^32, which is defined for an unsigned type, and the top byte is
    // taken because the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        out += static_cast<char>(x >> 24);
    }
    return out;
}

// A run of five sleeps whose counter read 99999999999 at sleep 3's wake-up,
// which quorvel prints in 32 bits: 1215752191.
std::string counter_jump_log()
{
    QuorvelLog log;
    log.startup(10, 10, 5);
    for (int n = 1; n <= 4; n++)
        log.sleep(10, 5 - n).wake(n < 3 ? n : 1215752188 + n, 10);
    return log.sleep(10, 0).finish().text();
}

// Eight sleeps, the counter stuck in sleep 3 and sleep 7, and a burst of
// 17 MiB without a line end in the awake phase after sleep 4.
std::string burst_log()
{
    QuorvelLog log;
    log.startup(10, 10, 8);
    for (int n = 1; n <= 7; n++) {
        log.sleep(10, 8 - n).wake(n - (n >= 3) - (n >= 7), 10);
        if (n == 4)
            log.raw(std::string(17 << 20, 'x'));
    }
    return log.sleep(10, 0).finish().text();
}

// Sleep 2's stamps an hour beyond what was asked, the awake phase after
// sleep 3 stretched to 40 s: nothing else in the log times them.
std::string stretched_log()
{
    QuorvelLog log;
    log.startup(10, 10, 4);
    log.sleep(10, 3).wake(1, 10);
    log.sleep(10, 2).advance(3600).wake(2, 10);
    log.sleep(10, 1).wake(3, 40);
    return log.sleep(10, 0).finish().text();
}

const HostileLog kHostileLogs[] = {
    {"TwoRunsInOneFile", [] { return QuorvelLog().run(4, 0).text() + QuorvelLog(1772450000).run(4, 10, {2}).text(); },
     "UPPU/UFPU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &lava) {
         EXPECT_EQ(j["runs"][1]["first_line"], j["runs"][0]["last_line"].get<int>() + 1);
         EXPECT_EQ(reported(j["runs"][1], 2)["reason"], "counter stayed at 11");
         EXPECT_NE(std::find(lava.begin(), lava.end(),
                             "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-2-sleep-2 RESULT=fail "
                             "MEASUREMENT=10 UNITS=seconds>"),
                   lava.end());
         EXPECT_EQ(lava.back(), "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-2-end RESULT=pass>");
     }},
    {"CutOffInASleepThenARerunAppended",
     [] { return QuorvelLog().run(5, 0, {}, false).text() + QuorvelLog(1772450000).run(3, 0).text(); }, "UPPPF/UPU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["runs"][0]["parameters"]["count"], 5);
         EXPECT_EQ(j["runs"][1]["parameters"]["count"], 3);
         EXPECT_EQ(j["runs"][0]["ending"]["kind"], "cut off");
         const std::string reason = reported(j["runs"][0], 5)["reason"];
         EXPECT_EQ(reason.rfind("no wake-up: a new run starts in this sleep phase", 0), 0u) << reason;
         EXPECT_NE(reason.find("; the last line seen, line "), std::string::npos) << reason;
         EXPECT_NE(reason.find("release_wake_lock end"), std::string::npos) << reason;
     }},
    {"ClassifiedLinesTooLongToBeQuorvels", long_lines_log, "UPU", 0,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 5);
         EXPECT_EQ(j["runs"][0]["parameters"]["sleep_time"], 10);
     }},
    {"AConsoleThatLostItsLineEnds", [] { return QuorvelLog().run(3, 0).text(" "); }, "", 2, nullptr},
    {"BytesThatAreNotUtf8",
     [] {
         return QuorvelLog().startup(10, 10, 2).raw("\xff\x01 noise").line("-E- screen_on fail: \xff\xfe\xc3").text() +
                QuorvelLog(1772445610).sleep(10, 1).wake(1, 10).sleep(10, 0).finish().text();
     },
     "UU", 4,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["runs"][0]["errors"][0]["text"], "screen_on fail: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 1);
     }},
    {"BinaryGarbage", [] { return garbage(8192); }, "", 2, nullptr},
    {"TheClockJumps", clock_jump_log, "UPU", 0,
     [](const nlohmann::json &j, const std::vector<std::string> &lava) {
         const auto &first = reported(j["runs"][0], 1);
         EXPECT_TRUE(first["seconds"].is_null());
         EXPECT_EQ(first["notes"], nlohmann::json::array({"clock jumped by about -7206 s"}));
         for (const auto &l : lava)
             EXPECT_EQ(l.find("MEASUREMENT=-"), std::string::npos) << l;
         ASSERT_GE(lava.size(), 2u);
         EXPECT_EQ(lava[0], "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-1 RESULT=unknown>");
         EXPECT_EQ(lava[1], "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-2 RESULT=pass>");
         // The run notes every jump, also a passed sleep's, which is not kept whole.
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "sleep 1", "seconds": -7206, "against": "the phase asked for"},
             {"where": "sleep 2", "seconds": 315360000, "against": "the phase asked for"}])"));
         EXPECT_GE(j["runs"][0]["summary"]["sleep_seconds"].get<double>(), 0);
     }},
    // The reading quorvel kept is lost, and the counter's account across it
    // passes the two sleeps around it.
    {"AKeywordFileWithoutItsCount", keyword_without_value_log, "UPPPU", 0,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
     }},
    {"CarriageReturnsOnly", [] { return QuorvelLog().run(4, 0, {3}).text("\r"); }, "UPFU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
     }},
    {"CarriageReturnLineFeeds", [] { return QuorvelLog().run(4, 0).text("\r\n"); }, "UPPU", 0,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
         EXPECT_EQ(j["summary"]["lines"], j["runs"][0]["last_line"]);
     }},
    {"ASecondInstance",
     [] { return QuorvelLog().line("-D- rtc init is ok").line("-E- another quorvel is running: pid 4242").text(); }, "",
     1,
     [](const nlohmann::json &j, const std::vector<std::string> &lava) {
         EXPECT_EQ(j["runs"][0]["ending"]["kind"], "start-up failed");
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
         EXPECT_EQ(lava, std::vector<std::string>{"<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-end RESULT=fail>"});
     }},
    // A growth no phase holds is no proof of a sleep, and the run says so.
    {"ACounterThatJumpsBeyondWhatAPhaseHolds", counter_jump_log, "UPUPU", 5,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         const std::string jump = "counter jumped from 2 to 1215752191: more than its phase can hold (21 suspends at "
                                  "one a second; quorvel prints the count in 32 bits, so a larger one wraps)";
         EXPECT_EQ(reported(j["runs"][0], 3)["reason"], jump + ": no proof of a sleep");
         EXPECT_EQ(j["runs"][0]["notes"], nlohmann::json::array({"sleep 3: " + jump}));
     }},
    // A burst without a line end inside the log is damage, not its end: the
    // sleeps before and after it are judged, and the burst is listed.
    {"ABurstWithoutALineEndAfterGoodLines", burst_log, "UPFPUPFU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         ASSERT_EQ(j["runs"][0]["damaged_lines"].size(), 1u);
         EXPECT_EQ(j["runs"][0]["damaged_lines"][0]["sleeps"], nlohmann::json::array({5}));
         const std::string reason = reported(j["runs"][0], 5)["reason"];
         EXPECT_NE(reason.find("is 16 MiB or more without a line end: lines of quorvel's may be lost in it"),
                   std::string::npos)
             << reason;
     }},
    // Whole hours of lateness may be the local clock's step; an awake phase
    // far longer than asked is noted with its length.
    {"AnHourLateAndALongAwakePhaseWithNothingElseToTell", stretched_log, "UFPU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(reported(j["runs"][0], 2)["reason"],
                   "woke 3600 s late (3610 s by its whole-second stamps, asked 10 s); 1 hour may be a step of the "
                   "local clock (a DST or time-zone change: quorvel stamps its lines in local time) (counter grew "
                   "from 1 to 2)");
         EXPECT_EQ(j["runs"][0]["notes"],
                   nlohmann::json::array({"awake 4 lasted 40 s, asked 10 s: something held quorvel between its "
                                          "sleeps (a stopped process, a stalled console)"}));
     }},
    {"AStartUpFailureThenARerun",
     [] {
         return QuorvelLog()
                    .line("-D- rtc init is ok")
                    .line("-E- instance lock /run/quorvel.lock fail: Permission denied")
                    .text() +
                QuorvelLog(1772450000)
                    .line("-E- hwclock -w failed: exit status 1")
                    .line("-E- rtc init is fail!")
                    .run(3, 0)
                    .text();
     },
     "/UPU", 1,
     [](const nlohmann::json &j, const std::vector<std::string> &) {
         EXPECT_EQ(j["runs"][0]["ending"]["kind"], "start-up failed");
         EXPECT_EQ(j["runs"][1]["summary"]["errors_by_kind"]["hwclock -w failed"], 1);
         EXPECT_EQ(j["runs"][1]["summary"]["exit_status"], 0);
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
     }},
};

class Hostile : public ::testing::TestWithParam<HostileLog>
{
};

TEST_P(Hostile, EveryRunGetsItsVerdictsAndEveryOutputStaysWellFormed)
{
    const HostileLog &c = GetParam();
    ScratchDir dir;
    dir.write("log", c.log());
    // PATH holds only the scratch directory, which has no lava-test-case, so the signal lines come
    // on standard output whatever is installed on the machine that runs the test.
    ReportResult r = run_report(
        {dir.at("log"), "--lava", "--json", dir.at("r.json"), "--junit", dir.at("r.xml"), "--svg", dir.at("r.svg")},
        dir, {{"PATH", dir.path()}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    EXPECT_EQ(json_verdicts(j), c.verdicts) << r.out;
    EXPECT_EQ(j["summary"]["exit_status"], c.status);
    expect_junit_matches(dir.at("r.xml"), j);
    EXPECT_EQ(xmllint(dir.at("r.svg")), 0);
    if (c.check)
        c.check(j, lava_lines(r.out));
}

// googletest accepts only letters, digits and underscores in these names and wants each to be
// unique, which binds the names in the table.
INSTANTIATE_TEST_SUITE_P(Logs, Hostile, ::testing::ValuesIn(kHostileLogs),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(Program, TellsItsVersion)
{
    ScratchDir dir;
    ReportResult r = run_report({"--version"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("quorvel-report ", 0), 0u) << r.out;
}

TEST(Program, HelpOrVersionThatCannotBeWrittenIsAnErrorWithItsCause)
{
    ScratchDir dir;
    for (const char *what : {"version", "help"}) {
        // On Linux a write to /dev/full fails with ENOSPC. Buffered output may show that only when
        // it is flushed, so the flush has to be checked too before the exit status is chosen.
        ReportResult r = run_report({std::string("--") + what}, dir, {}, "/dev/full");
        EXPECT_EQ(r.status, 3) << what;
        EXPECT_EQ(r.err, std::string("quorvel-report: cannot write the ") + what +
                             " to standard output: No space left on device\n");
    }
}

TEST(Program, InputsThatCannotBeReadAreUsageErrorsWithTheirCause)
{
    ScratchDir dir;
    dir.mkdir("/a-directory");
    // Opening a directory for reading succeeds on Linux and only the read fails, with EISDIR; the
    // missing file below already fails at the open.
    ReportResult r = run_report({dir.at("/a-directory")}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel-report: cannot read " + dir.at("/a-directory") + ": Is a directory\n");
    EXPECT_EQ(r.out, "");
    r = run_report({dir.at("/missing.log")}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(Program, ASummaryThatCannotBeWrittenIsAnErrorWithItsCause)
{
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(3, 0).text());
    ReportResult r = run_report({dir.at("log")}, dir, {}, "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel-report: cannot write the summary to standard output: No space left on device\n");
    r = run_report({dir.at("log"), "--json", dir.at("no-such-dir/r.json")}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel-report: cannot write " + dir.at("no-such-dir/r.json") + ": No such file or directory\n");
}

// Result files that would destroy a file or follow one are refused before
// anything is read: what is there stays as it was, and nothing waits on a
// FIFO (a loose bound catches a hang).
struct RefusedOutput {
    const char *name;
    std::function<void(const ScratchDir &)> plant; // what is there before the run
    std::function<std::vector<std::string>(const ScratchDir &)> args;
    std::function<std::string(const ScratchDir &)> error;
};

void PrintTo(const RefusedOutput &c, std::ostream *os)
{
    *os << c.name;
}

const RefusedOutput kRefusedOutputs[] = {
    {"TheLogItself", [](const ScratchDir &) {},
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--json", d.at("log")};
     },
     [](const ScratchDir &d) {
         return "quorvel-report: --json " + d.at("log") + " is a file the report reads (" + d.at("log") +
                "): it would be lost\n";
     }},
    {"TheLogByAnotherName", [](const ScratchDir &d) { ASSERT_EQ(link(d.at("log").c_str(), d.at("same").c_str()), 0); },
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--svg", d.at("same")};
     },
     [](const ScratchDir &d) {
         return "quorvel-report: --svg " + d.at("same") + " is a file the report reads (" + d.at("log") +
                "): it would be lost\n";
     }},
    {"TwoOutputsOnOnePath", [](const ScratchDir &) {},
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--json", d.at("r"), "--junit", d.path() + "/./r"};
     },
     [](const ScratchDir &d) {
         return "quorvel-report: --json and --junit both write " + d.path() + "/./r: one would replace the other\n";
     }},
    {"ASymbolicLink",
     [](const ScratchDir &d) {
         d.write("victim", "not the report's\n");
         ASSERT_EQ(symlink(d.at("victim").c_str(), d.at("r.json").c_str()), 0);
     },
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--json", d.at("r.json")};
     },
     [](const ScratchDir &d) {
         return "quorvel-report: --json " + d.at("r.json") +
                " is a symbolic link: a result file replaces only a regular file or none\n";
     }},
    {"AFifo", [](const ScratchDir &d) { ASSERT_EQ(mkfifo(d.at("r.xml").c_str(), 0644), 0); },
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--junit", d.at("r.xml")};
     },
     [](const ScratchDir &d) {
         return "quorvel-report: --junit " + d.at("r.xml") +
                " is a FIFO: a result file replaces only a regular file or none\n";
     }},
    {"ADevice", [](const ScratchDir &) {},
     [](const ScratchDir &d) {
         return std::vector<std::string>{d.at("log"), "--json", "/dev/null"};
     },
     [](const ScratchDir &) {
         return std::string(
             "quorvel-report: --json /dev/null is a device: a result file replaces only a regular file or none\n");
     }},
};

class RefusedOutputs : public ::testing::TestWithParam<RefusedOutput>
{
};

TEST_P(RefusedOutputs, AreRefusedBeforeAnythingIsReadAndLeaveWhatIsThere)
{
    const RefusedOutput &c = GetParam();
    ScratchDir dir;
    const std::string log = QuorvelLog().run(3, 0).text();
    dir.write("log", log);
    c.plant(dir);
    ChildProcess::Options o;
    o.argv = {QUORVEL_REPORT_PATH};
    for (const std::string &a : c.args(dir))
        o.argv.push_back(a);
    o.stdout_path = dir.at("out");
    o.stderr_path = dir.at("err");
    ChildProcess child(o);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status) << "the report hangs";
    EXPECT_EQ(*status, 3);
    EXPECT_EQ(dir.read("err"), c.error(dir));
    EXPECT_EQ(dir.read("out"), "") << "nothing is read, so nothing is said of the log";
    EXPECT_EQ(dir.read("log"), log);
    std::error_code ec;
    if (std::filesystem::exists(dir.at("victim"), ec)) {
        EXPECT_EQ(dir.read("victim"), "not the report's\n");
        EXPECT_TRUE(std::filesystem::is_symlink(dir.at("r.json")));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedOutputs, ::testing::ValuesIn(kRefusedOutputs),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A result file is a new file, made with the umask, renamed over a regular
// file that was there: a hard link to the old one keeps the old text.
TEST(Program, AResultFileReplacesTheOldOneAndHonoursTheUmask)
{
    ScratchDir dir;
    dir.write("log", QuorvelLog().run(3, 0).text());
    dir.write("r.json", "old\n");
    ASSERT_EQ(link(dir.at("r.json").c_str(), dir.at("kept").c_str()), 0);
    const mode_t was = umask(027);
    ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
    umask(was);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("kept"), "old\n");
    EXPECT_EQ(json_verdicts(nlohmann::json::parse(dir.read("r.json"))), "UPU");
    struct stat st;
    ASSERT_EQ(stat(dir.at("r.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Whether the process catches sig (its handler is installed).
bool catches(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// A FIFO as the log, with no writer: the stop signal ends the report's wait
// for one, as it ends any read.
TEST(Program, AStopSignalEndsTheWaitForAFifosWriter)
{
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.at("log").c_str(), 0600), 0);
    ChildProcess::Options o;
    o.argv = {QUORVEL_REPORT_PATH, dir.at("log"), "--json", dir.at("r.json")};
    o.stdout_path = dir.at("out");
    o.stderr_path = dir.at("err");
    ChildProcess child(o);
    // Caught for 50 ms in a row: under an emulator (qemu-user) the handlers
    // the process shows change while it starts.
    int steady = 0;
    for (int i = 0; i < 10000 && steady < 50; i++) {
        steady = catches(child.pid(), SIGTERM) ? steady + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(catches(child.pid(), SIGTERM));
    std::this_thread::sleep_for(100ms); // into the open, or the wait after it
    ASSERT_TRUE(child.running()) << "it waits for a writer";
    child.signal(SIGTERM);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status) << "SIGTERM did not end the wait for a writer";
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(dir.read("err"), "quorvel-report: not a quorvel log: none of its 0 lines is a line quorvel prints (the "
                               "reading ended early: interrupted by SIGTERM)\n");
}

TEST(Lava, AFailingLavaTestCaseFallsBackToTheSignalLine)
{
    ScratchDir dir;
    dir.write("bin/lava-test-case", "#!/bin/sh\nexit 4\n");
    // Without the execute bit the search along PATH would pass this file over, and the failing
    // helper would never run.
    std::filesystem::permissions(dir.at("bin/lava-test-case"), std::filesystem::perms::owner_all);
    dir.write("log", QuorvelLog().run(2, 0).text());
    ReportResult r = run_report({dir.at("log"), "--lava"}, dir, {{"PATH", dir.at("bin") + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 4); // nothing verified
    EXPECT_EQ(lava_lines(r.out), (std::vector<std::string>{
                                     "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-1 RESULT=unknown MEASUREMENT=10 "
                                     "UNITS=seconds>",
                                     "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=sleep-2 RESULT=unknown>",
                                     "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run-end RESULT=pass>",
                                 }));
    EXPECT_NE(r.err.find("quorvel-report: lava-test-case sleep-1 failed (it exited with status 4); its signal line "
                         "follows on standard output\n"),
              std::string::npos)
        << r.err;
}

// Offline, a stop signal ends the reading of a pipe that never ends, not the
// report: the lines that came before it are judged and written, and the
// summary says why the rest is missing.
// A sleep entry logged at the error level is no sleep entry of quorvel's,
// though it reads like one: in an awake phase it is damage, taken once (it
// once took itself for the piece of an entry, again and again, until the
// stack ran out).
TEST(Parsing, ASleepEntryAtTheErrorLevelIsDamageTakenOnce)
{
    QuorvelLog log;
    log.startup(10, 10, 2).wake(1, 10).line("-E- status:(sleep)").sleep(10, 1).wake(2, 10).sleep(10, 0).finish();
    const quorvel_report::Report report = quorvel_report::parse_log(log.text());
    ASSERT_EQ(report.runs.size(), 1u);
    EXPECT_EQ(report.runs[0].damaged_lines.size(), 1u);
}

TEST(Program, AStopSignalEndsTheReadingNotTheReport)
{
    for (const auto &[signo, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        ChildProcess::Options o;
        o.argv = {QUORVEL_REPORT_PATH, "--json", dir.at("r.json")};
        o.pipe_stdin = true;
        o.stdout_path = dir.at("out");
        o.stderr_path = dir.at("err");
        o.blocked_signals = {signo}; // pending until the report waits for input
        ChildProcess child(o);
        child.write_input(QuorvelLog().run(3, 0, {}, false).text());
        child.signal(signo);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status) << "the signal did not end the reading";
        EXPECT_EQ(*status, 1) << "the run is cut off";
        const std::string out = dir.read("out");
        EXPECT_NE(out.find(std::string("read: interrupted by ") + name + " after line 38;"), std::string::npos)
            << out << dir.read("err");
        const auto j = nlohmann::json::parse(dir.read("r.json"));
        // The sleep the reading stopped in is not known to have failed.
        EXPECT_EQ(json_verdicts(j), "UPU");
        EXPECT_NE(out.find(std::string("the reading stopped in this phase (interrupted by ") + name + ")"),
                  std::string::npos)
            << out;
        EXPECT_EQ(j["summary"]["read_short"], std::string("interrupted by ") + name);
    }
}

TEST(Program, InputWithoutLineEndsIsNoTextLog)
{
    ScratchDir dir;
    const ReportResult r = run_report({"/dev/zero"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel-report: not a text log: /dev/zero has no line end in 16 MiB\n");
    EXPECT_EQ(r.out, "");
}

// Whether the process has path open and has read some of it.
bool reading(pid_t pid, const std::string &path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec) != path)
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        long long pos = 0;
        return info >> key >> pos && key == "pos:" && pos > 0;
    }
    return false;
}

TEST(Program, AFileThatShrinksWhileItIsReadIsSaid)
{
    ScratchDir dir;
    const std::string log = QuorvelLog().run(3, 0).text();
    {
        // The run, then lines enough that the report is still reading them
        // when the file is cut back to the run.
        std::ofstream f(dir.at("log"), std::ios::binary);
        std::string block(1 << 20, 'x');
        for (size_t i = 63; i < block.size(); i += 64)
            block[i] = '\n';
        f << log;
        for (int i = 0; i < 48; i++)
            f << block;
    }
    ChildProcess::Options o;
    o.argv = {QUORVEL_REPORT_PATH, dir.at("log"), "--json", dir.at("r.json")};
    o.stdout_path = dir.at("out");
    o.stderr_path = dir.at("err");
    ChildProcess child(o);
    for (int i = 0; i < 10000 && !reading(child.pid(), dir.at("log")); i++)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(truncate(dir.at("log").c_str(), static_cast<off_t>(log.size())), 0) << std::strerror(errno);
    ASSERT_TRUE(child.wait(60s));
    const std::string out = dir.read("out");
    EXPECT_NE(out.find("read: the file shrank while it was read: " + std::to_string(log.size() + (48 << 20)) +
                       " bytes at the start, " + std::to_string(log.size()) + " at the end, "),
              std::string::npos)
        << out;
    EXPECT_EQ(nlohmann::json::parse(dir.read("r.json"))["summary"]["read_short"].get<std::string>().rfind(
                  "the file shrank while it was read: ", 0),
              0u);
}

} // namespace
