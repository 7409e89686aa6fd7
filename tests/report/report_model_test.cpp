// quorvel-report's model of a run, rebuilt from handcrafted logs: the
// verdict of every sleep phase, how the run ended, where its errors fell,
// and the pieces the model is made of.
#include "outputs.h"
#include "platform_probe.h"
#include "run_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel_report;

namespace
{

std::string read_log(const std::string &name)
{
    std::ifstream in(std::string(QUORVEL_REPORT_LOGS) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in)
        throw std::runtime_error("cannot read log " + name);
    return out.str();
}

// The verdicts of the sleep phases in order, one letter each: P, F, U.
std::string verdicts(const quorvel_report::Run &run)
{
    std::string out;
    for (const Phase *p : run.sleeps())
        out += verdict_name(p->verdict)[0];
    return out;
}

struct LogCase {
    const char *file;
    const char *verdicts;
    Ending ending;
    int exit_status;
    int errors;
    size_t unrecognised;
};

void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.file;
}

class HandcraftedLog : public ::testing::TestWithParam<LogCase>
{
};

TEST_P(HandcraftedLog, GivesEachSleepItsVerdictAndTheRunItsEnding)
{
    const LogCase &c = GetParam();
    quorvel_report::Run run = parse_log(read_log(c.file));
    EXPECT_EQ(verdicts(run), c.verdicts);
    EXPECT_EQ(run.ending, c.ending) << ending_name(run.ending);
    EXPECT_EQ(run.exit_status(), c.exit_status);
    EXPECT_EQ(run.error_count(), c.errors);
    EXPECT_EQ(run.unrecognised.size(), c.unrecognised);
}

INSTANTIATE_TEST_SUITE_P(Logs, HandcraftedLog,
                         ::testing::Values(LogCase{"missed_sleep.log", "UPFPU", Ending::finished, 1, 0, 0},
                                           LogCase{"interrupted.log", "UU", Ending::interrupted, 1, 0, 0},
                                           LogCase{"startup_failure.log", "", Ending::startup_failed, 1, 1, 0},
                                           LogCase{"cut_off_in_sleep.log", "UPF", Ending::cut_off, 1, 0, 0},
                                           LogCase{"multiline_buf.log", "UPPU", Ending::finished, 0, 0, 1},
                                           LogCase{"bus_failures.log", "UUUPU", Ending::finished, 0, 6, 0},
                                           LogCase{"not_quorvel.log", "", Ending::cut_off, 2, 0, 6}),
                         [](const auto &test_info) {
                             std::string name = test_info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(Verdicts, AMissedSleepFailsWithTheCounterValueAndItsTimes)
{
    quorvel_report::Run run = parse_log(read_log("missed_sleep.log"));
    const Phase &missed = *run.sleeps()[2];
    EXPECT_EQ(missed.number, 3);
    EXPECT_EQ(missed.reason, "counter stayed at 2");
    EXPECT_EQ(missed.start_stamp, "2026-03-02 10:00:51");
    EXPECT_EQ(missed.end_stamp, "2026-03-02 10:01:01");
    EXPECT_EQ(missed.seconds(), 10);
    EXPECT_EQ(missed.counter_before, 2);
    EXPECT_EQ(missed.counter_after, 2);
    EXPECT_EQ(run.sleeps()[1]->reason, "counter grew from 1 to 2");
    EXPECT_EQ(run.sleeps()[0]->reason, "no counter reading before the first sleep");
    EXPECT_FALSE(run.sleeps()[4]->ended);
}

TEST(Verdicts, ACounterThatGrewByMoreThanOnePassesWithANote)
{
    quorvel_report::Run run = parse_log(read_log("multiline_buf.log"));
    const Phase &s = *run.sleeps()[2];
    EXPECT_EQ(s.verdict, Verdict::pass);
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "counter grew by 2");
}

TEST(Verdicts, APhaseFarLongerThanAskedGetsANoteWithItsLength)
{
    quorvel_report::Run run = parse_log(read_log("cut_off_in_sleep.log"));
    const Phase &s = *run.sleeps()[1];
    EXPECT_EQ(s.verdict, Verdict::pass);
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "lasted 25 s, asked 10 s");
    // Whole-second stamps: two seconds over is still on time.
    EXPECT_TRUE(run.sleeps()[0]->notes.empty());
}

TEST(Verdicts, AFailedReadMakesBothSleepsAroundItUnknown)
{
    quorvel_report::Run run = parse_log(read_log("bus_failures.log"));
    EXPECT_EQ(run.sleeps()[1]->reason, "the counter read at its wake-up failed");
    EXPECT_EQ(run.sleeps()[2]->reason, "the counter read at the wake-up before it failed");
    EXPECT_EQ(run.sleeps()[3]->reason, "counter grew from 7 to 8");
}

TEST(Ending, ACutOffLogFailsWithTheLastLineSeenAndItsSleepNeverWoke)
{
    quorvel_report::Run run = parse_log(read_log("cut_off_in_sleep.log"));
    EXPECT_EQ(run.ending_detail, "[2026-03-02 10:01:06] -D- release_wake_lock end");
    EXPECT_EQ(run.ending_line, static_cast<int>(run.lines.size()));
    EXPECT_EQ(run.sleeps().back()->verdict, Verdict::fail);
    EXPECT_EQ(run.sleeps().back()->reason.rfind("no wake-up: the log ends in this sleep phase", 0), 0u);
}

TEST(Ending, InterruptionAndStartUpFailureSayWhat)
{
    quorvel_report::Run interrupted = parse_log(read_log("interrupted.log"));
    EXPECT_EQ(interrupted.signal, "SIGTERM");
    EXPECT_EQ(interrupted.entries_left, 2);
    EXPECT_TRUE(interrupted.sleeps().back()->interrupted);

    quorvel_report::Run failed = parse_log(read_log("startup_failure.log"));
    EXPECT_EQ(failed.ending_detail, "error open wakeup_count.");
    ASSERT_EQ(failed.startup_errors.size(), 1u);
    // The message's second line belongs to it.
    EXPECT_EQ(failed.messages[failed.startup_errors[0]].text, "error open wakeup_count.\n !");
    EXPECT_EQ(failed.params.count, 10);
}

TEST(Ending, AFinishLineWithoutTheRunBeforeItIsNoPass)
{
    // A log that starts mid-run (a console attached late) still ends well,
    // but a log of only a finish line has nothing to confirm.
    quorvel_report::Run run = parse_log("[2026-03-02 10:00:00] -D- sleep/wakeup test is finish !\n");
    EXPECT_EQ(run.ending, Ending::finished);
    EXPECT_EQ(run.sleeps().size(), 0u);
    EXPECT_EQ(run.exit_status(), 0);
}

TEST(Parsing, LinesWithoutATimeStampBelongToTheMessageBefore)
{
    quorvel_report::Run run = parse_log(read_log("multiline_buf.log"));
    auto buf = std::find_if(run.messages.begin(), run.messages.end(),
                            [](const Message &m) { return m.kind == MessageKind::buf; });
    ASSERT_NE(buf, run.messages.end());
    EXPECT_EQ(buf->text, "buf:suspend_cnt 11\ntotal_slp_cnt 11\nresume_cnt 11\n\nlast_wakeup rtc\n");
    EXPECT_EQ(buf->last_line - buf->line, 5);
    // The kernel's line on the console is kept and counted, not taken for the log.
    ASSERT_EQ(run.unrecognised.size(), 1u);
    EXPECT_EQ(run.unrecognised[0].text, "[  123.456789] PM: suspend entry (s2idle)");
}

TEST(Parsing, ErrorsFallInThePhaseWhereTheyWerePrinted)
{
    quorvel_report::Run run = parse_log(read_log("bus_failures.log"));
    auto kinds_of = [&](const Phase &p) {
        std::vector<std::string> kinds;
        for (size_t i : p.errors)
            kinds.push_back(run.messages[i].error_kind);
        return kinds;
    };
    ASSERT_GE(run.phases.size(), 5u);
    EXPECT_EQ(kinds_of(run.phases[0]), (std::vector<std::string>{"aquire_lock fail", "screen_on fail"}));
    EXPECT_EQ(kinds_of(run.phases[1]), (std::vector<std::string>{"release_lock fail"}));
    // The wake transition begins the awake phase: its errors are that phase's.
    EXPECT_EQ(kinds_of(run.phases[4]),
              (std::vector<std::string>{"aquire_lock fail", "counter file open error", "read s_sleep_cnt fail"}));
    auto by_kind = run.errors_by_kind();
    EXPECT_EQ(by_kind["aquire_lock fail"], 2);
    EXPECT_EQ(by_kind["release_lock fail"], 1);
}

TEST(Parsing, OddLinesAreKeptAndCountedNeverFatal)
{
    const std::string log = "[2026-03-02 10:00:00] -D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)\r\n"
                            "[2026-03-02 10:00:00] -D- something quorvel never says\n"
                            "[2026-03-02 10:00:00] -X- a level that does not exist\n"
                            "[2026-13-45 99:00:00] -D- status:(sleep)\n"
                            "\x01\xff\xfe garbage\n"
                            "[2026-03-02 10:00:00] -D- s_sleep_cnt= 99999999999999999999\n";
    quorvel_report::Run run = parse_log(log);
    EXPECT_TRUE(run.is_quorvel_log());
    EXPECT_EQ(run.params.sleep_time, 1); // the '\r' of a serial console is dropped
    EXPECT_EQ(run.unrecognised.size(), 5u);
    EXPECT_EQ(run.exit_status(), 1);
}

TEST(Parsing, MentionedLinesOfTheProgramAreRecognised)
{
    // Every line the program prints with a fixed text, one each.
    const char *lines[] = {
        "-D- sleep opt: 3",
        "-D- s_wakeup_time set default: 10",
        "-D- rtc init is ok",
        "-E- rtc init is fail!",
        "-E- iniparser_load fail",
        "-E- sleep_cnt_file is too long: 40 characters, at most 34",
        "-D- sleep cnt file:()",
        "-E- QUORVEL_PLATFORM_ROOT is not set: the simulated platform needs a root directory",
        "-E- timer_create, error",
        "-E- error: Operation not supported",
        "-E- timer_settime error",
        "-E- no alarm timer: the run cannot go on without it",
        "-D- get_wake_lock:QuorvelTest from powermanagerservice",
        "-E- screen_off fail: timeout",
        "-D- read_sleep_cnt_2",
        "-E- Error reading from /proc/qelt-debugstat/slp_cnt:fget Success",
        "-E- error not in wakeup state !",
        "-E- error not from sleep state !",
        "-D- read wakeup count success 12",
        "-E- write wakeup count failed.",
        "-D- enter suspend.",
        "-D- run interrupted by SIGINT, 3 sleep entries left",
    };
    for (const char *l : lines) {
        quorvel_report::Run run = parse_log(std::string("[2026-03-02 10:00:00] ") + l + "\n");
        EXPECT_TRUE(run.unrecognised.empty()) << l;
        EXPECT_TRUE(run.is_quorvel_log()) << l;
    }
}

TEST(CounterFile, ReadLikeQuorvelInBothLayouts)
{
    struct Case {
        const char *path;
        const char *text;
        std::optional<long long> count;
    } cases[] = {
        {"/proc/qelt-debugstat/slp_cnt", "42\n", 42},
        {"/proc/qelt-debugstat/slp_cnt", "  7 sleeps\nmore\n", 7},
        {"/proc/qelt-debugstat/slp_cnt", "", std::nullopt},
        {"/proc/qelt-debugstat/slp_cnt", "4294967301\n", 5},
        {"/proc/qelt_pdbg/slp_info/AP", "suspend_cnt 3 total_slp_cnt 17 resume_cnt 3", 17},
        {"/proc/qelt_pdbg/slp_info/AP", "total_slp_cnt_ap 9", 9},
        {"/proc/qelt_pdbg/slp_info/AP", "a total_slp_cnt", std::nullopt},
        {"/proc/qelt_pdbg/slp_info/AP", "total_slp_cnt\n5 6 x", 6},
        {"/proc/qelt_pdbg/slp_info/AP", "total_slp_cnt\n5 x 6", 0},
        {"/proc/qelt_pdbg/slp_info/AP", "total_slp_cnt abc", 0},
        {"/proc/qelt-debugstat/slp_cnt/", "42\n", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_counter_text(c.path, c.text), c.count) << c.path << " " << c.text;
}

TEST(Xml, TextIsMadeSafeForXml)
{
    EXPECT_EQ(xml_safe("plain\ttext\n"), "plain\ttext\n");
    EXPECT_EQ(xml_safe("bell\x07 nul"), "bell? nul");
    EXPECT_EQ(xml_safe("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(xml_safe("bad \xff\xfe utf8 \xc3"), "bad ?? utf8 ?");
    EXPECT_EQ(xml_safe("surrogate \xed\xa0\x80"), "surrogate ???");
}

} // namespace
