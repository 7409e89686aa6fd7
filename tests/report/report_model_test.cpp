// quorvel-report's model of a run, rebuilt from handcrafted logs: the
// verdict of every sleep phase, how the run ended, where its errors fell,
// and the pieces the model is made of.
#include "expected_log.h"
#include "judgement/judge.h"
#include "judgement/verdict.h"
#include "keyword_counter_cases.h"
#include "live/platform_probe.h"
#include "model/phase_length.h"
#include "model/run_model.h"
#include "outputs/outputs.h"
#include "parse_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel_report;

namespace
{

// Reads a whole handcrafted log into one string. Binary mode keeps its line ends and odd bytes as
// they stand in the file, so the parser sees what a saved log holds.
std::string read_log(const std::string &name)
{
    std::ifstream in(std::string(QUORVEL_REPORT_LOGS) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // Inserting the buffer into the string stream does not change the state of the file stream, so
    // this test reports a file that could not be opened. An empty file passes it and gives an
    // empty text.
    if (!in)
        throw std::runtime_error("cannot read log " + name);
    return out.str();
}

// The only run of a log.
const quorvel_report::Run &only_run(const Report &report)
{
    // The result refers into the report, so callers must hold the report in a variable: with a
    // temporary one the reference would dangle. No run at all throws just as two runs do, which
    // fails the test with the number found.
    if (report.runs.size() != 1)
        throw std::runtime_error("the log has " + std::to_string(report.runs.size()) + " runs");
    return report.runs.front();
}

// A reported (failed or unknown) sleep by its number.
const Sleep &reported(const quorvel_report::Run &run, int number)
{
    // Looks through the kept sleeps alone, so asking for a passed sleep throws although the run
    // counted it. The result refers into the run and lives no longer than its report.
    for (const Sleep &s : run.reported)
        if (s.number == number)
            return s;
    throw std::runtime_error("sleep " + std::to_string(number) + " is not reported");
}

// Every sleep as it is decided, passed ones included.
std::vector<Sleep> decided_sleeps(const std::string &text)
{
    std::vector<Sleep> out;
    // The run does not keep passed sleeps, so they have to be caught as they are decided. Each is
    // copied, since the parser goes on working on the run after the callback returns.
    ParserEvents events;
    events.sleep_decided = [&](const quorvel_report::Run &, const Sleep &s) { out.push_back(s); };
    LogParser parser(judge, events);
    for (const auto &line : split_lines(text))
        parser.add_line(line);
    // A sleep that the log ends in has no later line to decide it, so it reaches the list through
    // this call. It must come before the list is returned: the third sleep of cut_off_in_sleep.log
    // would be absent otherwise.
    parser.finish();
    return out;
}

// One log and what its report must say. The verdicts are one letter per sleep in order, P, F or U:
// "UPFPU" is five sleeps of which the third failed, and an empty text is a run without a sleep.
struct LogCase {
    const char *file;
    const char *verdicts;
    Ending ending;
    int exit_status;
    int errors;
    size_t unrecognised;
    int kernel_lines; // the kernel's and the boot loader's
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of the struct, pointers
// included.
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
    const Report report = parse_log(read_log(c.file));
    const quorvel_report::Run &run = only_run(report);
    EXPECT_EQ(run.verdicts.text(), c.verdicts);
    // The name is added to the message because an enumerator without a printer of its own shows up
    // in a failure as a bare value.
    EXPECT_EQ(run.ending, c.ending) << ending_name(run.ending);
    EXPECT_EQ(report.exit_status(), c.exit_status);
    EXPECT_EQ(run.errors, c.errors);
    // The run counts these lines in another integer type than the table uses; the cast keeps the
    // comparison from mixing signedness.
    EXPECT_EQ(static_cast<size_t>(run.unrecognised), c.unrecognised);
    EXPECT_EQ(run.kernel_lines, c.kernel_lines);
}

// Unknown sleeps at the two ends of a finished run still give exit status 0, as in "UPPU", and so
// do the six errors of bus_failures.log, which are counted but fail nothing there. An interrupted,
// cut off or failed run gives 1. A log with nothing of quorvel's in it gives 2, although its
// ending is also the cut off one.
INSTANTIATE_TEST_SUITE_P(Logs, HandcraftedLog,
                         ::testing::Values(LogCase{"missed_sleep.log", "UPFPU", Ending::finished, 1, 0, 0, 0},
                                           LogCase{"interrupted.log", "UU", Ending::interrupted, 1, 0, 0, 0},
                                           LogCase{"startup_failure.log", "", Ending::startup_failed, 1, 1, 0, 0},
                                           LogCase{"cut_off_in_sleep.log", "UFF", Ending::cut_off, 1, 0, 0, 0},
                                           LogCase{"multiline_buf.log", "UPPU", Ending::finished, 0, 0, 0, 1},
                                           LogCase{"bus_failures.log", "UPPPU", Ending::finished, 0, 6, 0, 0},
                                           // A board's boot: its banner, then what the boot prints.
                                           LogCase{"not_quorvel.log", "", Ending::cut_off, 2, 0, 0, 6}),
                         [](const auto &test_info) {
                             // Test names may hold letters, digits and underscores but no dot, so
                             // the name ends before the first one: "missed_sleep.log" becomes
                             // "missed_sleep". Two files that differ after the dot alone would
                             // clash.
                             std::string name = test_info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(Verdicts, AMissedSleepFailsWithTheCounterValueAndItsTimes)
{
    const Report report = parse_log(read_log("missed_sleep.log"));
    const quorvel_report::Run &run = only_run(report);
    const Sleep &missed = reported(run, 3);
    EXPECT_EQ(missed.verdict, Verdict::fail);
    EXPECT_EQ(missed.reason, "counter stayed at 2");
    EXPECT_EQ(missed.start_stamp, "2026-03-02 10:00:51");
    EXPECT_EQ(missed.end_stamp, "2026-03-02 10:01:01");
    // The length is the difference of the two stamps above: from 10:00:51 to 10:01:01 is 10 s.
    EXPECT_EQ(missed.seconds, 10);
    // Equal readings on both sides are what makes this a failure and not an unknown: the counter
    // was read before and after the sleep and did not move.
    EXPECT_EQ(missed.counter_before, 2);
    EXPECT_EQ(missed.counter_after, 2);
    // The log lines that decide it run up to its wake transition's end.
    EXPECT_EQ(missed.lines.rfind("[2026-03-02 10:00:51] -D- status:(sleep)\n", 0), 0u) << missed.lines;
    // The reading comes before the wake-up status line, so finding both in this order shows that
    // the kept lines reach the end of the transition and do not stop at the first line after the
    // sleep.
    EXPECT_NE(missed.lines.find("s_sleep_cnt= 2\n[2026-03-02 10:01:01] -D- status:(wakeup)\n"), std::string::npos)
        << missed.lines;
    EXPECT_EQ(reported(run, 1).reason, "no counter reading before the first sleep");
    // The run finishes inside its fifth sleep, which therefore has no wake-up. It stays unknown
    // and does not fail, because the finish line shows that the run did not die there.
    EXPECT_FALSE(reported(run, 5).ended);
    // Passed sleeps are counted, not kept.
    EXPECT_EQ(run.reported.size(), 3u);
    // Sleep 2 passed and so is absent from the run's list; the log is parsed once more to get its
    // reason. The list counts from 0, so sleep 2 is entry 1.
    const auto all = decided_sleeps(read_log("missed_sleep.log"));
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].reason, "counter grew from 1 to 2");
}

TEST(Verdicts, ACounterThatGrewByMoreThanOnePassesWithANote)
{
    // A counter that moved by two where one sleep was expected still proves that the system slept,
    // so the extra step becomes a note and leaves the verdict a pass.
    const auto all = decided_sleeps(read_log("multiline_buf.log"));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].verdict, Verdict::pass);
    EXPECT_EQ(all[2].notes, std::vector<std::string>{"counter grew by 2"});
}

TEST(Verdicts, AWakeUpLaterThanTheAlarmExplainsIsLate)
{
    // Asked 10 s: the alarm's RTC may add up to a second, --late 0.75 s
    // more; whole-second stamps may make a phase look up to a second longer.
    struct Case {
        // With whole-second stamps the limit is 10 + 1 + 0.75 + 1 = 12.75 s, so 12 is on time and
        // 13 is late. Measured milliseconds need no allowance for rounding: 11750 is exactly the
        // limit and still on time, 11751 is late. They also take precedence over the stamps, as
        // the text with 11.751 s shows. The lateness told is counted from the 10 s asked, not from
        // the limit.
        std::optional<int64_t> seconds, millis;
        bool ended;
        const char *late; // nullptr: on time
    } cases[] = {
        {12, std::nullopt, true, nullptr},
        {13, std::nullopt, true, "woke 3 s late (13 s by its whole-second stamps, asked 10 s)"},
        {70, std::nullopt, true, "woke 60 s late (70 s by its whole-second stamps, asked 10 s)"},
        {11, 11750, true, nullptr},
        {11, 11751, true, "woke 1.751 s late (11.751 s from its entry to its wake-up, asked 10 s)"},
        {70, std::nullopt, false, nullptr}, // no wake-up of quorvel's: another verdict
        {std::nullopt, std::nullopt, true, nullptr},
    };
    for (const Case &c : cases) {
        Sleep s;
        s.seconds = c.seconds;
        s.millis = c.millis;
        s.ended = c.ended;
        const auto late = quorvel_report::late_wake(s, 10, 0.75);
        EXPECT_EQ(late.has_value(), c.late != nullptr) << c.seconds.value_or(-1) << " " << c.millis.value_or(-1);
        // A mismatch between having a text and expecting one is already reported above. This guard
        // keeps that case from reading an empty optional or comparing with a null pointer.
        if (late && c.late) {
            EXPECT_EQ(*late, c.late);
        }
    }
    // Without a requested length there is nothing to be late against, so the result is empty.
    EXPECT_FALSE(quorvel_report::late_wake(Sleep{}, std::nullopt, 0.75));
    // The model itself only measures: the late wake is judged with the
    // thresholds of the program (tests/report/report_program_test.cpp).
    const auto all = decided_sleeps(read_log("cut_off_in_sleep.log"));
    // The second sleep lasted 25 s and yet has no note, which shows that the parser and the judge
    // alone add none for a late wake-up.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].seconds, 25);
    EXPECT_TRUE(all[1].notes.empty());
}

// The readings kept on either side of the failed one grew by two over the
// two sleeps between them: each slept.
TEST(Verdicts, AFailedReadLeavesBothSleepsAroundItToTheCountersAccount)
{
    // Sleeps 2 and 3 lie between the readings 5 and 7. The growth of 2 equals the number of
    // sleeps, so both pass, and they share one reason because the counter cannot tell them apart.
    // Sleep 4 has readings on both sides again and is judged by itself, from 7 to 8.
    const auto all = decided_sleeps(read_log("bus_failures.log"));
    ASSERT_EQ(all.size(), 5u);
    const std::string account = "2 sleeps, counter grew by 2 (sleeps 2 and 3: it read 5 before them and 7 after, the "
                                "reading between them lost)";
    EXPECT_EQ(all[1].reason, account);
    EXPECT_EQ(all[2].reason, account);
    EXPECT_EQ(all[1].verdict, Verdict::pass);
    EXPECT_EQ(all[2].verdict, Verdict::pass);
    EXPECT_EQ(all[3].reason, "counter grew from 7 to 8");
}

TEST(Ending, ACutOffLogFailsWithTheLastLineSeenAndItsSleepNeverWoke)
{
    const Report report = parse_log(read_log("cut_off_in_sleep.log"));
    const quorvel_report::Run &run = only_run(report);
    EXPECT_EQ(run.ending_detail, "[2026-03-02 10:01:06] -D- release_wake_lock end");
    EXPECT_EQ(run.ending_line, report.lines);
    const Sleep &last = reported(run, 3);
    EXPECT_EQ(last.verdict, Verdict::fail);
    // The 0 s are counted to the last line seen and not to a wake-up: the sleep began in the same
    // second as that line, so the log tells nothing of how long it really lasted.
    EXPECT_EQ(last.reason, "no wake-up: the log ends in this sleep phase, 0 s after it began; the last line seen, "
                           "line 45: [2026-03-02 10:01:06] -D- release_wake_lock end");
}

TEST(Ending, InterruptionAndStartUpFailureSayWhat)
{
    const Report interrupted = parse_log(read_log("interrupted.log"));
    EXPECT_EQ(only_run(interrupted).signal, "SIGTERM");
    // The number left comes with the interruption and is kept beside the sleeps that did begin.
    // The second of those is marked as interrupted, which makes it unknown and not a failure.
    EXPECT_EQ(only_run(interrupted).entries_left, 2);
    EXPECT_TRUE(reported(only_run(interrupted), 2).interrupted);

    const Report failed = parse_log(read_log("startup_failure.log"));
    const quorvel_report::Run &run = only_run(failed);
    // The ending's detail is the first line of the message alone, while the kept error below holds
    // both lines joined by a line break.
    EXPECT_EQ(run.ending_detail, "error open wakeup_count.");
    ASSERT_EQ(run.startup_errors.size(), 1u);
    // The message's second line belongs to it.
    EXPECT_EQ(run.startup_errors[0].text, "error open wakeup_count.\n !");
    // No phase had begun when the error was printed, so its place is named by a text and has no
    // phase number.
    EXPECT_EQ(run.startup_errors[0].where, "start-up");
    EXPECT_EQ(run.params.count, 10);
}

TEST(Ending, AFinishLineWithoutTheRunBeforeItIsNoPass)
{
    // A log that starts mid-run (a console attached late) still ends well,
    // but a log of only a finish line has nothing to confirm.
    const Report report = parse_log("[2026-03-02 10:00:00] -D- sleep/wakeup test is finish !\n");
    // A finish line alone is enough to open a run and to end it as finished. The exit status must
    // therefore look at the number of sleeps too, or a log without a single one would count as a
    // success.
    EXPECT_EQ(only_run(report).ending, Ending::finished);
    EXPECT_EQ(only_run(report).sleeps(), 0);
    EXPECT_EQ(report.exit_status(), quorvel_report::kNothingVerified);
}

TEST(Parsing, LinesWithoutATimeStampBelongToTheMessageBefore)
{
    const Report report = parse_log(read_log("multiline_buf.log"));
    // The kernel's line on the console is counted as the kernel's, and is no
    // part of the buf text it came in.
    const quorvel_report::Run &run = only_run(report);
    // The unstamped lines of the buf text join the message before them. Were they taken one by
    // one, they would turn up here as unrecognised and the wake-ups would lose their counts.
    EXPECT_TRUE(run.unrecognised_lines.empty());
    EXPECT_EQ(run.kernel_lines, 1);
    // The buf text over five lines gave each wake-up its count.
    EXPECT_EQ(run.verdicts.text(), "UPPU");
}

TEST(Parsing, ErrorsFallInThePhaseWhereTheyWerePrinted)
{
    const Report report = parse_log(read_log("bus_failures.log"));
    const quorvel_report::Run &run = only_run(report);
    // Each error is written as its phase and its kind, in the order printed, so one comparison
    // checks the place, the kind and the sequence.
    std::vector<std::string> where;
    for (const auto &e : run.error_lines)
        where.push_back(e.where + ": " + e.kind);
    EXPECT_EQ(where, (std::vector<std::string>{"awake 1: aquire_lock fail", "awake 1: screen_on fail",
                                               "sleep 1: release_lock fail", "awake 3: aquire_lock fail",
                                               "awake 3: counter file open error", "awake 3: read s_sleep_cnt fail"}));
    // A sleep lists the errors of its own phase. The two printed in awake 1 before it are on the
    // run but not here, which leaves the failed release_lock.
    EXPECT_EQ(reported(run, 1).errors.size(), 1u);
    // This count covers the whole run: one failure in awake 1 and one in awake 3.
    EXPECT_EQ(run.errors_by_kind.at("aquire_lock fail"), 2);
    EXPECT_EQ(run.errors_by_kind.at("release_lock fail"), 1);
}

TEST(Parsing, EveryPhaseIsHandedOnWithItsLength)
{
    std::vector<std::string> phases;
    ParserEvents events;
    events.phase_ended = [&](const quorvel_report::Run &, const Phase &p) {
        // A length is written where it is known, "?" marks a phase that ended without a measurable
        // length, and "open" marks one that never ended. The last sleep of the cut off log is
        // handed on as open, so a listener hears of it as well.
        phases.push_back(std::string(p.kind == PhaseKind::sleep ? "sleep " : "awake ") + std::to_string(p.number) +
                         (p.seconds ? " " + std::to_string(*p.seconds) + " s"
                          : p.ended ? " ?"
                                    : " open"));
    };
    parse_log(read_log("cut_off_in_sleep.log"), events);
    EXPECT_EQ(phases, (std::vector<std::string>{"awake 1 10 s", "sleep 1 10 s", "awake 2 10 s", "sleep 2 25 s",
                                                "awake 3 10 s", "sleep 3 open"}));
}

// A saved log's sleep waits for the kernel's first stamped line after its
// wake-up (the next sleep's entry) and quorvel's stamp of that moment: the
// status line the entry follows, or the one it broke into. --live decides
// it at its wake-up. Either way the sleeps and the phases come in order.
TEST(Parsing, ASavedLogsSleepIsDecidedAtTheKernelsFirstLineAfterItsWakeUp)
{
    // Sleep 1 lasts from 10:00:10 to 10:00:20. The kernel's stamps run on a clock of their own,
    // and its lines at 15.2 and 15.3 come before the wake-up's status line; the first one after it
    // is the second entry at 16.3.
    const std::string start = "[2026-03-02 10:00:00] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (2)\n"
                              "[2026-03-02 10:00:00] -D- get_wake_lock start\n"
                              "[2026-03-02 10:00:00] -D- get_wake_lock end\n"
                              "[2026-03-02 10:00:10] -D- status:(sleep)\n"
                              "[   15.200000] PM: suspend entry (deep)\n"
                              "[   15.300000] PM: suspend exit\n"
                              "[2026-03-02 10:00:20] -D- get_wake_lock start\n"
                              "[2026-03-02 10:00:20] -D- status:(wakeup)\n";
    const std::string finish = "[2026-03-02 10:00:31] -D- sleep/wakeup test is finish !\n";
    const std::string entry = "[   16.300000] PM: suspend entry (deep)";
    // The order when sleep 1 is decided before sleep 2 is entered, which holds for live parsing in
    // both cases and for the saved log in the second.
    const std::vector<std::string> in_turn = {"awake 1", "enters 1", "decided 1", "sleep 1",
                                              "awake 2", "enters 2", "decided 2", "sleep 2"};
    // In the first case the status line is complete before the kernel's line, so sleep 2 is
    // entered while sleep 1 still waits. The entry is told at once, but the end of awake 2 is held
    // back until sleep 1 has been handed on. In the second case the kernel's line arrives in the
    // middle of the status line, so sleep 1 is decided before that line is whole.
    const struct {
        const char *name;
        std::string second_entry;
        std::vector<std::string> offline;
    } cases[] = {
        {"the entry after the status line",
         "[2026-03-02 10:00:31] -D- status:(sleep)\n" + entry + "\n",
         {"awake 1", "enters 1", "enters 2", "decided 1", "sleep 1", "awake 2", "decided 2", "sleep 2"}},
        {"the entry inside it", "[2026-03-02 10:00:31] -D- status:" + entry + "\n(sleep)\n", in_turn},
    };
    for (const auto &c : cases)
        for (const bool live : {false, true}) {
            std::vector<std::string> seen;
            // Filled from the callback with a copy, because the fields checked after parsing
            // belong to the sleep as it was when decided.
            std::optional<Sleep> first;
            ParserEvents events;
            events.sleep_entered = [&](const quorvel_report::Run &, const Sleep &s) {
                seen.push_back("enters " + std::to_string(s.number));
            };
            events.sleep_decided = [&](const quorvel_report::Run &, const Sleep &s) {
                seen.push_back("decided " + std::to_string(s.number));
                if (s.number == 1)
                    first = s;
            };
            events.phase_ended = [&](const quorvel_report::Run &, const Phase &p) {
                seen.push_back(std::string(p.kind == PhaseKind::sleep ? "sleep " : "awake ") +
                               std::to_string(p.number));
            };
            LogParser parser(judge, events, {}, live);
            for (const auto &line : split_lines(start + c.second_entry + finish))
                parser.add_line(line);
            parser.finish();
            EXPECT_EQ(seen, live ? in_turn : c.offline) << c.name << ", live " << live;
            ASSERT_TRUE(first.has_value());
            // Live parsing decides at the wake-up and has not seen the later kernel line yet, so
            // both fields stay empty. The saved log gives 1772445631, which is 2026-03-02 10:00:31
            // read as UTC: the stamp of the status line beside the entry.
            EXPECT_EQ(first->kernel_after_wake, live ? "" : entry) << c.name << ", live " << live;
            EXPECT_EQ(first->kernel_after_wake_time, live ? std::nullopt : std::optional<int64_t>(1772445631))
                << c.name << ", live " << live;
        }
}

// The kernel lines a failed sleep keeps are bounded: a line at
// KernelLines::kLineBytes, a sleep at its first and last lines, a run at
// Run::kKeptKernelBytes, past which a failed sleep keeps none and counts
// all of its lines as cut.
TEST(KeptKernelLines, BoundedPerLineSleepAndRun)
{
    KernelLines one;
    one.add(std::string(KernelLines::kLineBytes + 10, 'x'));
    EXPECT_EQ(one.lines(), std::vector<std::string>{std::string(KernelLines::kLineBytes, 'x')});
    // A shortened line is still a kept line: the cut counter counts lines left out whole, not
    // bytes removed from a line.
    EXPECT_EQ(one.cut(), 0u);

    // Seven lines more than a sleep may list, so a sleep that keeps its lines must show exactly
    // seven as cut.
    const size_t per_sleep = KernelLines::kFirst + KernelLines::kLast + 7;
    const size_t sleeps = Run::kKeptKernelBytes / (per_sleep * KernelLines::kLineBytes) + 3;
    // The filler alone fills a line to its bound, and the kernel's stamp in front of it takes the
    // line past the bound, so the limit on line length is at work here too.
    const std::string filler(KernelLines::kLineBytes, 'k');
    // Turns seconds after 10:00:00 into a log stamp: 3700 gives 11:01:40. It has no change of day,
    // so the argument must stay below 50400, where the hour would become 24.
    auto stamp = [](size_t second) {
        char text[64];
        std::snprintf(text, sizeof text, "[2026-03-02 %02zu:%02zu:%02zu] ", 10 + second / 3600, second / 60 % 60,
                      second % 60);
        return std::string(text);
    };
    // One sleep more than the failures wanted, because the first has no reading before it and
    // comes out unknown.
    std::string log = stamp(0) + "-D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (" +
                      std::to_string(sleeps + 1) + ")\n" + stamp(0) + "-D- get_wake_lock start\n" + stamp(0) +
                      "-D- get_wake_lock end\n";
    // Each round takes 20 s, the sleep first and the wake-up 10 s later: round 1 sleeps at
    // 10:00:20 and wakes at 10:00:30.
    for (size_t n = 1; n <= sleeps + 1; n++) {
        log += stamp(20 * n) + "-D- status:(sleep)\n";
        for (size_t i = 0; i < per_sleep; i++)
            log += "[ " + std::to_string(1000 + n) + "." + std::to_string(100000 + i) + "] " + filler + "\n";
        // The counter stays at 1: every sleep after the first fails.
        log += stamp(20 * n + 10) + "-D- get_wake_lock start\n" + stamp(20 * n + 10) + "-D- s_sleep_cnt= 1\n" +
               stamp(20 * n + 10) + "-D- status:(wakeup)\n";
    }
    const Report report = parse_log(log);
    const quorvel_report::Run &run = only_run(report);
    // Stops the test here if the log did not produce the failures it was built for, since the sums
    // below would then prove nothing.
    ASSERT_EQ(run.count(Verdict::fail), static_cast<int>(sleeps));
    size_t kept = 0;
    int without = 0;
    for (const Sleep &s : run.reported) {
        kept += s.kernel_lines.bytes();
        const size_t listed = s.kernel_lines.lines().size();
        // A sleep keeps its full share or nothing. A partial list would mean that the run's limit
        // had cut into the middle of a sleep.
        EXPECT_TRUE(listed == 0 || listed == KernelLines::kFirst + KernelLines::kLast) << s.number;
        // Kept and cut lines together must give what was printed. A sleep past the run's limit
        // lists 0 and so has all its lines as cut.
        EXPECT_EQ(s.kernel_lines.cut() + listed, per_sleep) << s.number;
        without += listed == 0;
    }
    EXPECT_LE(kept, Run::kKeptKernelBytes);
    // The run keeps its own tally to decide when the limit is reached. It must match the sum over
    // the sleeps, or the limit would be applied too early or too late.
    EXPECT_EQ(kept, run.kept_kernel_bytes);
    EXPECT_GT(without, 0);
    EXPECT_EQ(run.sleeps_without_kernel_lines, without);
}

// The events --live hangs its kernel readings on: one phase machine for both.
TEST(Parsing, ASleepsEntryAndTheStartOfItsWakeUpAreHandedOnOnceEach)
{
    std::vector<std::string> seen;
    ParserEvents events;
    events.sleep_entered = [&](const quorvel_report::Run &r, const Sleep &s) {
        seen.push_back("run " + std::to_string(r.number) + " enters " + std::to_string(s.number));
    };
    events.wake_started = [&](const quorvel_report::Run &r, const Sleep &s) {
        seen.push_back("run " + std::to_string(r.number) + " wakes " + std::to_string(s.number));
    };
    const std::string start = "[2026-03-02 10:00:00] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (3)\n"
                              "[2026-03-02 10:00:00] -D- get_wake_lock start\n"
                              "[2026-03-02 10:00:00] -D- get_wake_lock end\n";
    const std::string sleep = "[2026-03-02 10:00:10] -D- status:(sleep)\n";
    // The repeated status line must not enter a second sleep, and the failed read and the lock
    // start after it must give one wake-up between them. The new summary then cuts run 1 off and
    // opens run 2, whose sleeps are numbered from 1 again.
    parse_log(start + sleep + sleep + // a duplicated status line
                  "[2026-03-02 10:00:10] -D- release_wake_lock start\n"
                  "[2026-03-02 10:00:20] -E- read s_sleep_cnt fail\n"
                  "[2026-03-02 10:00:20] -D- get_wake_lock start\n"
                  "[2026-03-02 10:00:20] -D- status:(wakeup)\n" +
                  sleep + "[2026-03-02 10:00:40] -D- get_wake_lock start\n" + start + sleep,
              events);
    // The last sleep has an entry but no wake-up: the end of the log does not make one up.
    EXPECT_EQ(seen, (std::vector<std::string>{"run 1 enters 1", "run 1 wakes 1", "run 1 enters 2", "run 1 wakes 2",
                                              "run 2 enters 1"}));
}

// The console lines a sleep keeps for display (JUnit's output of a failed
// one) are its own run's: a run cut off in an awake phase leaves that
// phase's kernel lines to no sleep, and the next run's first sleep begins
// with its own awake phase's.
TEST(Parsing, ANewRunsFirstSleepKeepsNoLinesOfTheRunBefore)
{
    // The first run stops after its wake-up, with a kernel line in the awake phase that no later
    // sleep of that run can take.
    const std::string cut_off_awake =
        "[2026-03-02 10:00:00] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (3)\n"
        "[2026-03-02 10:00:00] -D- get_wake_lock start\n"
        "[2026-03-02 10:00:00] -D- get_wake_lock end\n"
        "[2026-03-02 10:00:10] -D- status:(sleep)\n"
        "[2026-03-02 10:00:20] -D- get_wake_lock start\n"
        "[2026-03-02 10:00:20] -D- s_sleep_cnt= 1\n"
        "[2026-03-02 10:00:20] -D- status:(wakeup)\n"
        "[   25.000000] usb 1-1: the first run's awake phase\n";
    const std::string next = "[2026-03-02 10:01:00] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (1)\n"
                             "[2026-03-02 10:01:00] -D- get_wake_lock start\n"
                             "[2026-03-02 10:01:00] -D- get_wake_lock end\n"
                             "[   65.000000] usb 1-2: the second run's awake phase\n"
                             "[2026-03-02 10:01:10] -D- status:(sleep)\n"
                             "[2026-03-02 10:01:31] -D- sleep/wakeup test is finish !\n";
    std::optional<Sleep> first_of_next;
    ParserEvents events;
    // Sleep numbers begin again with each run, so the run's number has to be checked as well or
    // the first run's sleep 1 would match.
    events.sleep_decided = [&](const quorvel_report::Run &r, const Sleep &s) {
        if (r.number == 2 && s.number == 1)
            first_of_next = s;
    };
    parse_log(cut_off_awake + next, events);
    ASSERT_TRUE(first_of_next.has_value());
    // Both searches are needed: the first shows that kernel lines of the awake phase before a
    // sleep are kept with it, the second that this reaches back no further than the start of the
    // run.
    EXPECT_NE(first_of_next->lines.find("the second run's awake phase"), std::string::npos) << first_of_next->lines;
    EXPECT_EQ(first_of_next->lines.find("the first run's awake phase"), std::string::npos) << first_of_next->lines;
}

// --live measures a phase by the arrival of its lines; stamps that disagree
// with it by more than a whole-second stamp can, forwards or backwards, mean
// the wall clock jumped.
TEST(Verdicts, LiveStampsThatDisagreeWithArrivalTimesEitherWayGetAClockJumpNote)
{
    // The jump told is the stamped length minus the arrived one: 100 - 10 = 90, -3 - 10 = -13 and
    // 7 - 10 = -3. A difference of 1.2 s, 11 against 9.8, is still within what whole-second stamps
    // can cause and gets no note.
    struct {
        int64_t stamped_s, arrived_ms;
        std::optional<std::string> note;
    } cases[] = {{10, 10'400, std::nullopt},
                 {11, 9'800, std::nullopt},
                 {100, 10'000, "clock jumped by about 90 s"},
                 {-3, 10'000, "clock jumped by about -13 s"},
                 {7, 10'000, "clock jumped by about -3 s"}};
    for (const auto &c : cases) {
        const Length l = phase_length(int64_t{1000}, 1000 + c.stamped_s, int64_t{50'000}, 50'000 + c.arrived_ms, 10);
        EXPECT_EQ(l.note, c.note) << c.stamped_s << " s stamped, " << c.arrived_ms << " ms arrived";
        // The length is the measured one in every case, so a jump of the wall clock adds a note
        // but cannot make the phase longer, shorter or negative.
        EXPECT_EQ(l.millis, c.arrived_ms);
    }
}

// --live notes a step of the stamps against the lines' arrival on the run,
// in a sleep and in an awake phase alike, with where it fell.
TEST(Verdicts, LiveStepsOfTheWallClockAreNotedOnTheRunWhereTheyFell)
{
    // The stamps step +5 s in sleep 1 and -3 s in awake 2; the lines arrive
    // on CLOCK_BOOTTIME, 10 s per phase.
    const std::vector<std::pair<std::string, int64_t>> lines = {
        {"[2026-03-02 10:00:00] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (2)", 0},
        {"[2026-03-02 10:00:00] -D- get_wake_lock start", 0},
        {"[2026-03-02 10:00:00] -D- get_wake_lock end", 0},
        {"[2026-03-02 10:00:10] -D- status:(sleep)", 10'000},
        {"[2026-03-02 10:00:25] -D- get_wake_lock start", 20'000},
        {"[2026-03-02 10:00:25] -D- s_sleep_cnt= 1", 20'000},
        {"[2026-03-02 10:00:25] -D- status:(wakeup)", 20'000},
        {"[2026-03-02 10:00:32] -D- status:(sleep)", 30'000},
        {"[2026-03-02 10:00:32] -D- sleep/wakeup test is finish !", 30'000},
    };
    LogParser parser(judge, {}, {}, true);
    for (const auto &[line, arrival_ms] : lines)
        parser.add_line(line, false, arrival_ms);
    const quorvel_report::Run &run = parser.finish().runs.at(0);
    // Of the four phases two have steps. Sleep 1 runs from 10:00:10 to 10:00:25 by its stamps, 15
    // s against 10 s of arrival, which is +5. Awake 2 runs from 10:00:25 to 10:00:32, 7 s against
    // 10 s, which is -3. The others agree and must add no entry.
    ASSERT_EQ(run.clock_steps.size(), 2u);
    EXPECT_EQ(run.clock_steps[0].where, "sleep 1");
    EXPECT_EQ(run.clock_steps[0].seconds, 5);
    EXPECT_EQ(run.clock_steps[0].against, "CLOCK_BOOTTIME");
    EXPECT_EQ(run.clock_steps[1].where, "awake 2");
    EXPECT_EQ(run.clock_steps[1].seconds, -3);
}

TEST(Parsing, OddLinesAreKeptAndCountedNeverFatal)
{
    const std::string log = "[2026-03-02 10:00:00] -D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (2)\r\n"
                            "[2026-03-02 10:00:00] -D- something quorvel never says\n"
                            "[2026-03-02 10:00:00] -X- a level that does not exist\n"
                            "[2026-13-45 99:00:00] -D- status:(sleep)\n"
                            "\x01\xff\xfe garbage\n"
                            "[2026-03-02 10:00:00] -D- s_sleep_cnt= 99999999999999999999\n";
    const Report report = parse_log(log);
    EXPECT_TRUE(report.is_quorvel_log());
    EXPECT_EQ(only_run(report).params.sleep_time, 1); // a CRLF line end is one line end
    // Five of the six lines: the unknown text, the unknown level, the impossible date, the raw
    // bytes and the counter value too large to hold. The summary alone is understood.
    EXPECT_EQ(only_run(report).unrecognised, 5);
    // One understood line makes this a log of quorvel's, so the run without a finish line counts
    // as cut off and gives 1, not the 2 of a foreign log.
    EXPECT_EQ(report.exit_status(), 1);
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
        "-D- read_sleep_cnt_1",
        "-D- buf:total_slp_cnt 3",
        "-D- suspend success.",
        "-E- read wakeup count failed, ret = 0.",
        "-E- suspend failed: exit status 1",
        "-E- suspend failed: killed by signal 9",
        "-E- start autosleep_handler fail: Resource temporarily unavailable",
        "-E- hwclock -w failed: exit status 1",
        "-E- hwclock -w failed: killed by signal 9",
        "-E- another quorvel is running: pid 4242",
        "-E- instance lock /run/quorvel.lock fail: Permission denied",
        "-E- QUORVEL_PLATFORM_ROOT must not contain a quote or a line break",
        "-E- init s_sleep_sem error !",
        "-E- init s_sleep_wakeup_sem error !",
    };
    // Each line is parsed as a log of its own, so one message cannot hide behind another, and a
    // single one must be enough to open a run.
    for (const char *l : lines) {
        const Report report = parse_log(std::string("[2026-03-02 10:00:00] ") + l + "\n");
        EXPECT_EQ(only_run(report).unrecognised, 0) << l;
        EXPECT_TRUE(report.is_quorvel_log()) << l;
    }
}

TEST(Parsing, NearMissesOfTheProgramsMessagesAreDamageNotNoise)
{
    // A damaged text carries the message it most resembles, and a mark if it breaks off early.
    // Text that resembles nothing closely enough is left unrecognised, even when it begins like a
    // message, as "sta" does.
    struct Case {
        std::string text;
        MessageKind kind, nearly;
        bool cut;
    };
    constexpr auto damaged = MessageKind::damaged, none = MessageKind::unrecognised;
    // The text with the NUL is given its length, 15, because a string made from the plain literal
    // would end at the NUL and be empty. A lost closing bracket at the end of the summary is
    // damage but does not count as cut, unlike "status:(sl".
    const Case cases[] = {
        {"s_slep_cnt= 2", damaged, MessageKind::counter_value, false},                     // a byte dropped
        {std::string("\0s_sleep_cnt= 2", 15), damaged, MessageKind::counter_value, false}, // a NUL
        {"s_sleep_cnt= 2\x7f", damaged, MessageKind::counter_value, false},                // a bad value
        {"status:(wakep)", damaged, MessageKind::status_wakeup, false},
        {"stat\xffs:(sleep)", damaged, MessageKind::status_sleep, false}, // an overrun's byte
        {"status:(sl", damaged, MessageKind::status_sleep, true},         // its rest lost
        {"get_wake_lock strat", damaged, MessageKind::lock_start, false},
        {"s_sleep_time =(5), s_wakeup_time =(5), loop_n = (5", damaged, MessageKind::summary, false},
        {"test:s_run_count = (3)", damaged, MessageKind::run_counts, false},
        // Texts that share a word or two with quorvel's, and short ones.
        {"something quorvel never says", none, none, false},
        {"status of the board", none, none, false},
        {"bug: 3", none, none, false},
        {"sta", none, none, false},
    };
    for (const auto &c : cases) {
        const Classified k = classify(false, c.text);
        EXPECT_EQ(k.kind, c.kind) << c.text;
        EXPECT_EQ(k.nearly, c.nearly) << c.text;
        EXPECT_EQ(k.cut, c.cut) << c.text;
    }
    // This check takes the whole line, stamp and level included, where the classification above
    // takes the text alone.
    EXPECT_TRUE(is_whole_message("[2026-03-02 10:00:00] -D- status:(sleep)"));
    EXPECT_FALSE(is_whole_message("[2026-03-02 10:00:00] -D- status:(slep)"));
}

TEST(CounterFile, ReadLikeQuorvelInBothLayouts)
{
    // The path chooses the layout. The first gives the number at the start of the text, reduced to
    // 32 bits: 4294967301 is 4294967296 + 5 and gives 5. The other takes the word after the one
    // that contains the keyword, and words end at spaces, not at line breaks: in "total_slp_cnt\n5
    // 6 x" the 5 belongs to the keyword's word, so the count is 6. A following word that is no
    // number gives 0, while a missing one gives no count.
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

// The shared table of keyword texts: read from the file by --live, and from
// a wake-up's "buf:" line, where no value makes the sleeps around it unknown.
TEST(CounterFile, KeywordTextsOfTheSharedTable)
{
    for (const auto &c : kKeywordCounterCases) {
        EXPECT_EQ(parse_counter_text("/proc/qelt_pdbg/slp_info/AP", c.text),
                  c.count ? std::optional<long long>(*c.count) : std::nullopt)
            << c.text;
        std::string buf = "[2026-03-02 10:00:10] -D- buf:" + std::string(c.text);
        // No reading stands before the first sleep, so it is reported as unknown whatever the buf
        // text holds. That makes its reason available for every text of the table; a passed sleep
        // would not be kept.
        const std::string log = "[2026-03-02 10:00:00] -D- get_wake_lock start\n"
                                "[2026-03-02 10:00:00] -D- status:(sleep)\n"
                                "[2026-03-02 10:00:10] -D- get_wake_lock start\n"
                                "[2026-03-02 10:00:10] -D- read_sleep_cnt_2\n" +
                                buf +
                                "\n[2026-03-02 10:00:10] -D- s_sleep_cnt= 1\n"
                                "[2026-03-02 10:00:10] -D- status:(wakeup)\n";
        const Report report = parse_log(log);
        const auto &run = report.runs.at(0);
        ASSERT_EQ(run.reported.size(), 1u) << c.text;
        const std::string kept = "the counter file at its wake-up had no total_slp_cnt value (quorvel kept its "
                                 "last count)";
        // Compares two yes-or-no answers, so it checks both directions: the reason appears when
        // the text has no value and stays away when it has one.
        EXPECT_EQ(run.reported[0].reason == kept, !c.count) << c.text << ": " << run.reported[0].reason;
    }
}

// Tabs, line breaks and valid UTF-8 pass unchanged, while a control character or a byte of invalid
// UTF-8 becomes one question mark each. The encoded surrogate is three bytes and gives three
// marks, although its bytes have the shape of a normal sequence, and a lead byte at the end of the
// text must not make the check read past it.
TEST(Xml, TextIsMadeSafeForXml)
{
    EXPECT_EQ(xml_safe("plain\ttext\n"), "plain\ttext\n");
    EXPECT_EQ(xml_safe("bell\x07 nul"), "bell? nul");
    EXPECT_EQ(xml_safe("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(xml_safe("bad \xff\xfe utf8 \xc3"), "bad ?? utf8 ?");
    EXPECT_EQ(xml_safe("surrogate \xed\xa0\x80"), "surrogate ???");
}

} // namespace
