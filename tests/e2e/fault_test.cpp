// Runs that meet the faults of a device farm: the bus or the service going
// away, a service that never answers, counter and configuration files that
// are missing, huge or garbage, and extreme options. Every run must end as
// it should, with no wake lock left held.
#include "expected_log.h"
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> args(int sleep_time, int wakeup_time, int counts)
{
    return {"-s", std::to_string(sleep_time), "-w", std::to_string(wakeup_time), "-n", std::to_string(counts)};
}

// Counts matching lines, not occurrences: a line that holds text twice adds one.
size_t count_lines(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

// The run finished all its sleep entries and ended with status 0.
void expect_finished(SimRun &run, int counts)
{
    // A run of N sleep entries reports the counter N-1 times, since the run ends with its last
    // sleep entry and no wake-up follows it. With counts 3 that is three "status:(sleep)" lines
    // and two counter lines. The "-D- " in front and the "= " behind keep the line "-E- read
    // s_sleep_cnt fail" out of the second count.
    auto lines = run.lines();
    EXPECT_EQ(count_lines(lines, "-D- status:(sleep)"), static_cast<size_t>(counts)) << run.output();
    EXPECT_EQ(count_lines(lines, "-D- s_sleep_cnt= "), static_cast<size_t>(counts - 1));
    // back() on an empty vector is undefined, so this has to stop the helper first. It returns
    // from the helper only; the calling test goes on.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[T] -D- sleep/wakeup test is finish !");
}

std::vector<std::string> counter_values(const std::vector<std::string> &lines)
{
    std::vector<std::string> values;
    const std::string prefix = "[T] -D- s_sleep_cnt= ";
    // rfind with position 0 is a starts-with test. The prefix holds "[T]", so the lines must come
    // from SimRun::lines(), which masks the time stamps.
    for (const auto &line : lines)
        if (line.rfind(prefix, 0) == 0)
            values.push_back(line.substr(prefix.size()));
    return values;
}

TEST(BusFault, DaemonRestartedMidRun)
{
    SimRun run;
    run.start_service();
    run.start(args(1, 1, 6));
    // Start-up makes two calls and so does each transition between awake and asleep, so the fourth
    // call marks the first sleep phase.
    ASSERT_TRUE(run.bus.wait_for_calls(4, 10s)); // start-up and the first release
    run.bus.stop_daemon();
    const size_t before = run.bus.service_calls().size();
    // Phases last one second, so an outage of 2.5 seconds spans at least one transition. That
    // gives the " fail: " line checked below, and the six entries leave transitions over for after
    // the restart.
    std::this_thread::sleep_for(2500ms);
    // The daemon has to be back before the service, which connects to it.
    run.bus.start_daemon();
    run.bus.start_service();

    ASSERT_EQ(run.wait(run_bound(1, 1, 6)), 0) << run.output();
    expect_finished(run, 6);
    EXPECT_GE(count_lines(run.lines(), " fail: "), 1u);
    // Calls went through again after the restart, on a new connection.
    auto calls = run.bus.service_calls();
    // Compared with the count taken after the daemon stopped, so only a call that got through
    // later can raise it. It also keeps back() off an empty list.
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls.back().method, "screen_off");
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

TEST(BusFault, ServiceGoneForTheRestOfTheRun)
{
    SimRun run;
    run.start_service();
    run.start(args(2, 1, 3));
    // The sleep phase lasts two seconds here, which leaves time to kill the service before the
    // next transition calls it.
    ASSERT_TRUE(run.bus.wait_for_calls(4, 10s)); // in the first sleep phase
    run.bus.kill_service();

    ASSERT_EQ(run.wait(run_bound(2, 1, 3)), 0) << run.output();
    // The run makes 12 calls: two at start-up and two at each of its 2*3-1 = 5 transitions. Four
    // were answered before the kill, so 8 fail.
    expect_finished(run, 3);
    // Every later call fails, each with its own line.
    EXPECT_EQ(count_lines(run.lines(), "fail: org.freedesktop.DBus.Error.ServiceUnknown"), 8u);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

TEST(BusFault, ServiceRestartedMidRun)
{
    SimRun run;
    run.start_service();
    run.start(args(1, 2, 4));
    ASSERT_TRUE(run.bus.wait_for_calls(2, 10s)); // in the first awake phase
    run.bus.kill_service();
    // The wait is as long as the awake phase, so the service is away around the first release and
    // back well before the last transition. Only the bus name's owner changes here; the daemon,
    // and with it the program's connection, stays up.
    std::this_thread::sleep_for(2s);
    run.bus.start_service();

    ASSERT_EQ(run.wait(run_bound(1, 2, 4)), 0) << run.output();
    expect_finished(run, 4);
    EXPECT_EQ(run.bus.service_calls().back().method, "screen_off");
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

TEST(BusFault, ServiceThatNeverAnswers)
{
    // start_service fills in the counter path and layout itself, so only the silence needs setting
    // here.
    SimRun run;
    ServiceOptions options;
    options.never_answer = true;
    run.start_service(kLineCounter, options);
    run.start(args(1, 1, 3));

    // Start-up and each of the 2N-1 transitions wait out two calls.
    const auto bound = run_bound(1, 1, 3) + 2 * 3 * 2 * std::chrono::milliseconds(QUORVEL_BUS_TIMEOUT_MS);
    // The transitions number 2*3-1 = 5; with start-up that makes 6 steps of two calls, hence 12
    // timeouts added to the 16 seconds of run_bound(1, 1, 3) and 12 timeout lines expected below.
    ASSERT_EQ(run.wait(bound), 0) << run.output();
    expect_finished(run, 3);
    EXPECT_EQ(count_lines(run.lines(), " fail: timeout"), 12u);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

TEST(CounterFault, DeletedAndPutBack)
{
    SimRun run;
    run.bus.start_service(); // no simulated sleeps: the test writes the counter
    run.root.write(kLineCounter, "7\n");
    run.start(args(1, 1, 6));

    // Waiting for output rather than for a fixed time orders the steps: one good read of 7, then
    // at least one failed read, then the new value. The six entries give five reads, enough for
    // the last one to find the 9.
    ASSERT_TRUE(run.wait_for_output("s_sleep_cnt= 7", 10s));
    run.root.remove(kLineCounter);
    ASSERT_TRUE(run.wait_for_output("Error opening", 10s));
    run.root.write(kLineCounter, "9\n");

    ASSERT_EQ(run.wait(run_bound(1, 1, 6)), 0) << run.output();
    auto lines = run.lines();
    auto values = counter_values(lines);
    // Six entries give five wake-ups, and a wake-up whose read failed still prints a value. If
    // only the second read fails, the values are 7, 7, 9, 9, 9.
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values.front(), "7");
    EXPECT_EQ(values.back(), "9");
    // While the file was missing, the last good value was printed.
    for (const auto &value : values)
        EXPECT_TRUE(value == "7" || value == "9") << value;
    // A failed open must give both lines, the cause and the reader's own failure, so their counts
    // match however many reads the gap covered.
    EXPECT_EQ(count_lines(lines, "-E- Error opening /proc/qelt-debugstat/slp_cnt: No such file or directory"),
              count_lines(lines, "-E- read s_sleep_cnt fail"));
}

struct CounterContent {
    const char *name;
    const char *device_path;
    std::string content; // empty: a directory
    const char *error;   // a line every read prints, or nullptr
};

// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const CounterContent &c, std::ostream *os)
{
    *os << c.name;
}

class CounterGarbage : public ::testing::TestWithParam<CounterContent> {};

TEST_P(CounterGarbage, EveryWakeUpStillReportsAndTheRunFinishes)
{
    const CounterContent &c = GetParam();
    SimRun run;
    // The same device path goes into the configuration and names the file or directory made below,
    // so the program reads exactly the content under test.
    run.configure_counter(c.device_path);
    run.bus.start_service();
    if (c.content.empty())
        run.root.mkdir(c.device_path);
    else
        run.root.write(c.device_path, c.content);
    run.start(args(1, 1, 3));

    // The log may echo a counter file of a megabyte, so the failure message shows only its first
    // 4000 characters.
    ASSERT_EQ(run.wait(run_bound(1, 1, 3)), 0) << run.output().substr(0, 4000);
    expect_finished(run, 3);
    if (c.error != nullptr) {
        // Three sleep entries make two wake-ups and so two reads, and each must report the error.
        EXPECT_EQ(count_lines(run.lines(), c.error), 2u);
    }
}

std::string binary_garbage()
{
    std::string text;
    // 131 is odd, so 256 consecutive steps give each byte value once, NUL and newline included: 7,
    // 138, 13 and so on. The 4096 bytes hold each value 16 times and are the same in every run, so
    // a failure can be repeated.
    for (int i = 0; i < 4096; i++)
        text.push_back(static_cast<char>((i * 131 + 7) % 256));
    return text;
}

// Each kind of content meets both counter layouts. The megabyte files have no newline, so a reader
// cannot count on finding the end of a line. The names become part of the test names, where gtest
// takes only letters, digits and underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Contents, CounterGarbage,
    ::testing::Values(
        CounterContent{"LineMegabyte", kLineCounter, std::string(1 << 20, '5'), nullptr},
        CounterContent{"KeywordMegabyte", kKeywordCounter, std::string(1 << 20, 'x'), nullptr},
        CounterContent{"LineBinary", kLineCounter, binary_garbage(), nullptr},
        CounterContent{"KeywordBinary", kKeywordCounter, binary_garbage(), nullptr},
        CounterContent{"LineDirectory", kLineCounter, "",
                       "-E- Error reading from /proc/qelt-debugstat/slp_cnt:fget Is a directory"},
        CounterContent{"KeywordDirectory", kKeywordCounter, "",
                       "-E- Error reading from /proc/qelt_pdbg/slp_info/AP:fget Is a directory"}),
    [](const auto &content) { return std::string(content.param.name); });

struct ConfigContent {
    const char *name;
    // A flag of its own, because empty content is a case here and cannot stand for a directory as
    // in CounterContent.
    bool directory;
    std::string content;
    std::vector<std::string> config_lines; // what the configuration step prints
};

void PrintTo(const ConfigContent &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigGarbage : public ::testing::TestWithParam<ConfigContent> {};

TEST_P(ConfigGarbage, TheRunGoesOnWithWhatTheFileGave)
{
    const ConfigContent &c = GetParam();
    SimRun run;
    run.start_service();
    const std::string ini = "/etc/quorveltest/quorveltest.ini";
    if (c.directory)
        run.root.mkdir(ini);
    else
        run.root.write(ini, c.content);
    run.start(args(1, 1, 2));

    ASSERT_EQ(run.wait(run_bound(1, 1, 2)), 0) << run.output();
    auto lines = run.lines();
    auto rtc = std::find(lines.begin(), lines.end(), "[T] -D- rtc init is ok");
    // The slice below starts just after this line, so it must have been found. The slice is as
    // long as config_lines, which ties the expected lines to this exact place in the log.
    ASSERT_NE(rtc, lines.end());
    EXPECT_EQ(std::vector<std::string>(rtc + 1, rtc + 1 + static_cast<long>(c.config_lines.size())), c.config_lines);
    expect_finished(run, 2);
}

const std::string kDefaultLine = "[T] -D- sleep cnt file:(/proc/qelt-debugstat/slp_cnt)";

// The binary text needs its explicit length of 12, or the string would stop at the NUL after four
// bytes. The long value is one slash and 199 letters, 200 characters against the 34 that fit a
// 35-byte buffer with its NUL; it leaves the path empty, and the run still has to finish.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigGarbage,
    ::testing::Values(
        ConfigContent{"Directory", true, "", {"[T] -E- iniparser_load fail", ""}},
        ConfigContent{"Empty", false, "", {kDefaultLine}},
        ConfigContent{"Binary", false, std::string("\x01\x02\xff[\x00\xfe]\n=\x80\x81\n", 12),
                      {"[T] -E- iniparser_load fail", ""}},
        ConfigContent{"ValueOf200Characters",
                      false,
                      "[Property]\nsleep_cnt_file = /" + std::string(199, 'p') + "\n",
                      {"[T] -E- sleep_cnt_file is too long: 200 characters, at most 34",
                       "[T] -D- sleep cnt file:()"}}),
    [](const auto &content) { return std::string(content.param.name); });

TEST(ExtremeOptions, LongestPhasesArmWithoutOverflow)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "2147483647", "-w", "2147483647", "-n", "2147483647"});
    ASSERT_TRUE(run.bus.wait_for_calls(2, 10s));
    // The two start-up calls have been made; the pause gives the program time to arm its first
    // timer and to exit if that fails.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.process().running());
    run.process().signal(SIGTERM);

    // 143 is 128 + SIGTERM (15). The limit is a fixed five seconds because run_bound multiplies
    // its arguments as int and these would overflow. The signal arrives in the first awake phase,
    // so all 2147483647 entries are still left.
    ASSERT_EQ(run.wait(5s), 143);
    auto lines = run.lines();
    EXPECT_EQ(count_lines(lines, "-E- timer_settime error"), 0u);
    EXPECT_EQ(count_lines(lines, "s_sleep_time =(2147483647), s_wakeup_time =(2147483647), loop_n = (2147483647)"),
              1u);
    EXPECT_EQ(count_lines(lines, "run interrupted by SIGTERM, 2147483647 sleep entries left"), 1u);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

TEST(ExtremeOptions, ShortRunsBackToBackLeaveNothingBehind)
{
    SimRun run;
    run.start_service();
    const int runs = 20;
    // The runs share one root, bus and log, so output() grows from run to run. That is why the
    // loop checks exit status and locks rather than counting lines with expect_finished.
    for (int i = 0; i < runs; i++) {
        run.start(args(1, 1, 1));
        ASSERT_EQ(run.wait(run_bound(1, 1, 1)), 0) << "run " << i << ":\n" << run.output();
        EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0) << "after run " << i;
    }
    auto calls = run.bus.service_calls();
    // A run with one entry makes two calls at start-up and two at its only transition: 4 a run, 80
    // in all.
    EXPECT_EQ(calls.size(), 4u * runs);
    // One connection a run, and none of them still on the bus.
    std::vector<std::string> senders;
    for (const auto &call : calls)
        senders.push_back(call.sender);
    // std::unique drops only adjacent duplicates, so the names are sorted first. A bus does not
    // reuse unique names, so 20 distinct senders mean 20 connections.
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(std::unique(senders.begin(), senders.end()) - senders.begin(), runs);
    EXPECT_EQ(stray_connections(run.bus), std::vector<std::string>{});
}

} // namespace
