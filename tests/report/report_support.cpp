/*
 * Starts the report program as a child process, holds a JUnit file against the JSON model, and
 * builds the logs that serve as input. The lookup helpers read sleeps, classes and verdict letters
 * out of the model; the JUnit check pairs suites with runs by position, then compares the totals
 * at the root. QuorvelLog's calls chain on one simulated clock: a phase call writes its lines
 * first and then moves the clock, so the order of calls is the order of time in the log.
 */
#include "report_support.h"

#include "child_process.h"
#include "expected_log.h"
#include "model/failure_class.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>

using namespace std::chrono_literals;

ReportResult run_report(const std::vector<std::string> &args, const ScratchDir &dir,
                        std::vector<std::pair<std::string, std::string>> env, const std::string &stdout_path)
{
    ChildProcess::Options o;
    o.argv = {QUORVEL_REPORT_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    // The child opens its output files for appending, so files left by an earlier run in the same
    // directory would put old text before the new.
    dir.remove("/report.out");
    dir.remove("/report.err");
    o.stdout_path = stdout_path.empty() ? dir.at("/report.out") : stdout_path;
    o.stderr_path = dir.at("/report.err");
    ChildProcess child(o);
    auto status = child.wait(60s);
    // No status means that the 60 seconds passed. The throw destroys child, whose destructor kills
    // the program.
    if (!status)
        throw std::runtime_error("quorvel-report did not end");
    // With a stdout_path given, out stays empty: the text is not read back from there.
    return {*status, stdout_path.empty() ? dir.read("/report.out") : "", dir.read("/report.err")};
}

// Gives the status of std::system as it is, not a decoded exit code, so compare it with 0 only.
int xmllint(const std::string &file)
{
    std::string cmd = std::string(QUORVEL_XMLLINT) + " --noout '" + file + "'";
    return std::system(cmd.c_str());
}

std::vector<std::string> lava_lines(const std::string &text)
{
    std::vector<std::string> out;
    // rfind from position 0 can match only at the start of the line, so a signal further along a
    // line is left out.
    for (const auto &l : split_lines(text))
        if (l.rfind("<LAVA_SIGNAL_TESTCASE", 0) == 0)
            out.push_back(l);
    return out;
}

// The result refers into run, which must outlive it. A sleep that is not listed throws instead of
// giving a null value.
const nlohmann::json &reported(const nlohmann::json &run, int number)
{
    for (const auto &s : run["reported_sleeps"])
        if (s["number"] == number)
            return s;
    throw std::runtime_error("sleep " + std::to_string(number) + " is not reported");
}

std::string report_class(const std::string &lab_class)
{
    // The lab's names are its own (tests/platform reads them too); a suspend
    // with no attempt at all has no class of its own in the report.
    static const std::map<std::string, std::string> classes = {{"", ""},
                                                               {"refused", "refused"},
                                                               {"aborted", "aborted"},
                                                               {"did-not-sleep", "did not sleep"},
                                                               {"early", "woke early"},
                                                               {"late", "woke late"},
                                                               {"resume-failed", "resume error"},
                                                               {"kernel-error", "kernel error"},
                                                               {"no-wake-up", "no wake-up"},
                                                               {"no-suspend", "other"},
                                                               {"counter", "counter"},
                                                               {"other", "other"}};
    // A name missing from the table gives a text that equals none of the classes, so a comparison
    // with a real class fails and shows the name.
    const auto it = classes.find(lab_class);
    return it == classes.end() ? "no class named " + lab_class : it->second;
}

std::string json_class(const nlohmann::json &sleep)
{
    // A missing key and a null value both count as no class; get on a null would throw.
    const auto it = sleep.find("class");
    return it != sleep.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string json_verdicts(const nlohmann::json &j)
{
    std::string out;
    // The address tells the first run from the others, even when their contents are equal. Runs
    // with the letters "ab" and "c" give "ab/c"; no runs give "".
    for (const auto &r : j["runs"])
        out += (&r == &j["runs"].front() ? "" : "/") + r["verdicts"].get<std::string>();
    return out;
}

namespace
{

struct CaseCounts {
    int tests = 0, failures = 0, skipped = 0;
};

CaseCounts count_cases(pugi::xml_node suite)
{
    CaseCounts c;
    for (auto tc : suite.children("testcase")) {
        c.tests++;
        // A bool adds 0 or 1, so a case with several failure elements still counts once.
        c.failures += !tc.child("failure").empty();
        c.skipped += !tc.child("skipped").empty();
    }
    return c;
}

void expect_counts(pugi::xml_node node, const CaseCounts &c)
{
    // The default of -1 equals no count, so a missing attribute fails even where 0 is expected.
    EXPECT_EQ(node.attribute("tests").as_int(-1), c.tests) << node.name();
    EXPECT_EQ(node.attribute("failures").as_int(-1), c.failures) << node.name();
    EXPECT_EQ(node.attribute("skipped").as_int(-1), c.skipped) << node.name();
    EXPECT_EQ(node.attribute("errors").as_int(-1), 0) << node.name();
}

// Every failed sleep's case is typed by the class its JSON record gives,
// and the run's counts by class add up to its failed sleeps.
void expect_classes_match(pugi::xml_node suite, const nlohmann::json &run)
{
    int classed = 0;
    for (const auto &[name, n] : run["summary"]["classes"].items()) {
        EXPECT_TRUE(quorvel_report::failure_class_named(name)) << name;
        classed += n.get<int>();
    }
    EXPECT_EQ(classed, run["summary"]["failed"]);
    for (const auto &s : run["reported_sleeps"]) {
        // dump() turns the number 3 into the text "3", which gives the case name "sleep-3".
        const auto tc = suite.find_child_by_attribute("testcase", "name", ("sleep-" + s["number"].dump()).c_str());
        // pugixml passes null nodes through, so a case without a failure element gives an empty
        // type, the same as json_class gives for no class.
        const std::string type = tc.child("failure").attribute("type").value();
        EXPECT_EQ(type, json_class(s)) << s["reason"];
        EXPECT_EQ(s["verdict"] == "FAIL", !type.empty()) << s["reason"];
    }
}

} // namespace

void expect_junit_matches(const std::string &file, const nlohmann::json &j)
{
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(xmllint(file), 0);
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(file.c_str()));
    auto suites = junit.child("testsuites");
    CaseCounts all;
    size_t run = 0;
    for (auto suite : suites.children("testsuite")) {
        // Checked before indexing, because an index past the end of a const JSON array is
        // undefined behaviour.
        ASSERT_LT(run, j["runs"].size());
        const auto &r = j["runs"][run++];
        const CaseCounts c = count_cases(suite);
        expect_counts(suite, c);
        // The extra case is "run-end". An unfinished run of 5 sleeps, 1 failed and 1 unknown,
        // needs 6 tests, 2 failures and 1 skipped.
        EXPECT_EQ(c.tests, r["summary"]["sleeps"].get<int>() + 1);
        EXPECT_EQ(c.skipped, r["summary"]["unknown"]);
        // An unfinished run is a failure: its ending's case fails.
        const bool finished = r["ending"]["kind"] == "finished";
        EXPECT_EQ(c.failures, r["summary"]["failed"].get<int>() + (finished ? 0 : 1));
        auto end = suite.find_child_by_attribute("testcase", "name", "run-end");
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(end.child("failure").empty(), finished);
        for (auto tc : suite.children("testcase"))
            EXPECT_GE(tc.attribute("time").as_double(-1), 0) << tc.attribute("name").value();
        expect_classes_match(suite, r);
        all.tests += c.tests;
        all.failures += c.failures;
        all.skipped += c.skipped;
    }
    // The loop stops at a suite too many; this finds a suite too few.
    EXPECT_EQ(run, j["runs"].size());
    expect_counts(suites, all);
}

QuorvelLog::QuorvelLog(int64_t start) : now_(start)
{
}

QuorvelLog &QuorvelLog::line(const std::string &level_and_text)
{
    const time_t t = static_cast<time_t>(now_);
    struct tm tm;
    // UTC keeps the stamps the same whatever the time zone of the machine.
    gmtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
    lines_.push_back(stamp + level_and_text);
    return *this;
}

QuorvelLog &QuorvelLog::raw(const std::string &text)
{
    lines_.push_back(text);
    return *this;
}

QuorvelLog &QuorvelLog::advance(int64_t seconds)
{
    now_ += seconds;
    return *this;
}

QuorvelLog &QuorvelLog::startup(int sleep, int wake, int count, const std::string &counter_file)
{
    // Kept for run(), which takes the length of its phases from them.
    sleep_ = sleep;
    wake_ = wake;
    line("-D- rtc init is ok").line("-D- sleep cnt file:(" + counter_file + ")");
    line("-D- s_sleep_time =(" + std::to_string(sleep) + "), s_wakeup_time =(" + std::to_string(wake) +
         "), loop_n = (" + std::to_string(count) + ")");
    line("-D- get_wake_lock start").line("-D- get_wake_lock:QuorvelTest from powermanagerservice");
    line("-D- turn on screen from powermanagerservice").line("-D- get_wake_lock end");
    // The first awake phase passes here, so the first sleep is stamped wake seconds after these
    // lines.
    return advance(wake);
}

QuorvelLog &QuorvelLog::sleep(int seconds, int left)
{
    line("-D- status:(sleep)");
    // After the last cycle nothing is left, and the line is not printed.
    if (left > 0)
        line("-D- test:s_run_counts = (" + std::to_string(left) + ")");
    line("-D- release_wake_lock start").line("-D- release_wake_lock:QuorvelTest from powermanagerservice");
    line("-D- turn off screen from powermanagerservice").line("-D- release_wake_lock end");
    return advance(seconds);
}

QuorvelLog &QuorvelLog::wake(std::optional<int> counter, int awake_seconds)
{
    line("-D- get_wake_lock start").line("-D- get_wake_lock:QuorvelTest from powermanagerservice");
    line("-D- turn on screen from powermanagerservice").line("-D- get_wake_lock end");
    line("-D- read_sleep_cnt_1");
    // A failed read adds an error line, an empty line without a stamp and a second error line; the
    // transition then still ends with a count of 0 and its status.
    if (!counter)
        line("-E- Error opening /proc/qelt-debugstat/slp_cnt: No such file or directory").raw("");
    if (!counter)
        line("-E- read s_sleep_cnt fail");
    line("-D- s_sleep_cnt= " + std::to_string(counter.value_or(0))).line("-D- status:(wakeup)");
    return advance(awake_seconds);
}

QuorvelLog &QuorvelLog::wake_keyword(const std::string &file_text, int printed, int awake_seconds)
{
    line("-D- get_wake_lock start").line("-D- get_wake_lock:QuorvelTest from powermanagerservice");
    line("-D- turn on screen from powermanagerservice").line("-D- get_wake_lock end");
    line("-D- read_sleep_cnt_2");
    // The text is printed as it is: its line feeds make lines of their own.
    std::string buf = "-D- buf:" + file_text;
    // Only the first piece is stamped, while at is still 0. The text "a\nb\n" gives a stamped "-D-
    // buf:a", a raw "b" and a raw empty line for the rest after the last line feed.
    size_t at = 0;
    for (size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1)
        (at == 0 ? line(buf.substr(0, nl)) : raw(buf.substr(at, nl - at)));
    (at == 0 ? line(buf) : raw(buf.substr(at)));
    line("-D- s_sleep_cnt= " + std::to_string(printed)).line("-D- status:(wakeup)");
    return advance(awake_seconds);
}

QuorvelLog &QuorvelLog::finish()
{
    return line("-D- sleep/wakeup test is finish !");
}

// The log ends with the last sleep, without a wake-up after it, so a missed entry equal to count
// changes nothing. With count 3, first 5 and missed {2}, the wake-ups print 6 and 6, and the
// finish line is stamped 60 seconds after the start.
QuorvelLog &QuorvelLog::run(int count, int first, const std::vector<int> &missed, bool finished)
{
    startup(10, 10, count);
    int counter = first;
    for (int n = 1; n <= count; n++) {
        sleep(sleep_, count - n);
        if (n == count)
            break;
        if (std::find(missed.begin(), missed.end(), n) == missed.end())
            counter++;
        wake(counter, wake_);
    }
    return finished ? this->finish() : *this;
}

std::string QuorvelLog::text(const std::string &line_end) const
{
    std::string out;
    for (const auto &l : lines_)
        out += l + line_end;
    return out;
}
