// Complete runs of quorvel-sim on the simulated platform: the whole log, the
// calls the power manager saw, and how the run ends.
#include "expected_log.h"
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct CompleteCase {
    const char *name;
    RunShape shape;
    bool configured; // whether the configuration file names the counter
};

void PrintTo(const CompleteCase &c, std::ostream *os)
{
    *os << c.name;
}

class CompleteRun : public ::testing::TestWithParam<CompleteCase> {};

std::vector<std::string> expected_methods(int counts)
{
    std::vector<std::string> methods = {"aquire_lock", "screen_on"};
    for (int sleep = 1; sleep <= counts; sleep++) {
        methods.insert(methods.end(), {"release_lock", "screen_off"});
        if (sleep < counts)
            methods.insert(methods.end(), {"aquire_lock", "screen_on"});
    }
    return methods;
}

std::vector<std::string> args_of(const RunShape &shape)
{
    return {"-s", std::to_string(shape.sleep_time), "-w", std::to_string(shape.wakeup_time), "-n",
            std::to_string(shape.counts)};
}

TEST_P(CompleteRun, PrintsEveryLineAndLeavesTheLockReleased)
{
    const CompleteCase &c = GetParam();
    SimRun run;
    if (c.configured)
        run.configure_counter(c.shape.sleep_cnt_file);
    run.start_service(c.shape.sleep_cnt_file);
    run.start(args_of(c.shape));

    auto status = run.wait(run_bound(c.shape.sleep_time, c.shape.wakeup_time, c.shape.counts));
    ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << run.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(run.lines(), complete_run_lines(c.shape));

    // Nothing shorter than every phase: a missing phase would show here.
    const double phases = c.shape.counts * c.shape.wakeup_time + (c.shape.counts - 1) * c.shape.sleep_time;
    EXPECT_GE(run.elapsed().count(), phases);

    auto calls = run.bus.service_calls();
    EXPECT_EQ(run.called_methods(), expected_methods(c.shape.counts));
    for (const auto &call : calls)
        EXPECT_EQ(call.arg, "QuorvelTest") << call.method;
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CompleteRun,
    ::testing::Values(CompleteCase{"CountOne", {1, 2, 1}, false}, CompleteCase{"CountThree", {1, 1, 3}, false},
                      CompleteCase{"KeywordLayout", {1, 1, 3, kKeywordCounter}, true},
                      CompleteCase{"LineLayoutConfigured", {2, 1, 2, kLineCounter, 0}, true}),
    [](const auto &shape) { return std::string(shape.param.name); });

TEST(StartUp, MissingWakeupCountEndsTheRunBeforeAnyBusCall)
{
    SimRun run;
    run.root.remove("/sys/power/wakeup_count");
    run.start_service();
    run.start({"-s", "1", "-w", "1", "-n", "1"});

    auto status = run.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    auto expected = start_up_lines({1, 1, 1});
    expected.insert(expected.end(), {"[T] -E- error open wakeup_count.", " !"});
    EXPECT_EQ(run.lines(), expected);
    EXPECT_TRUE(run.bus.service_calls().empty());
}

TEST(StartUp, TimerThatCannotBeCreatedEndsTheRunWithTheLockReleased)
{
    SimRun run;
    run.start_service();
    // No signal can be queued, so the kernel refuses to create the timer.
    run.start({"-s", "1", "-w", "1", "-n", "3"}, {"prlimit", "--sigpending=0"});

    auto status = run.wait(10s);
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_EQ(*status, 255);
    auto expected = start_up_lines({1, 1, 3});
    auto lock = get_wake_lock_lines();
    auto release = release_wake_lock_lines();
    expected.insert(expected.end(), lock.begin(), lock.end());
    expected.insert(expected.end(), {"[T] -E- timer_create, error", "[T] -E- error: Resource temporarily unavailable",
                                     "[T] -E- timer_settime error",
                                     "[T] -E- no alarm timer: the run cannot go on without it"});
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_EQ(run.lines(), expected);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

TEST(Counter, UnknownPathFailsEveryReadAndPrintsZero)
{
    SimRun run;
    run.configure_counter("/proc/qelt-debugstat/slp_cnt/");
    run.start_service();
    run.start({"-s", "1", "-w", "1", "-n", "3"});
    ASSERT_EQ(run.wait(run_bound(1, 1, 3)), 0);

    std::vector<std::string> counter_lines;
    for (const auto &line : run.lines())
        if (line.find("s_sleep_cnt") != std::string::npos)
            counter_lines.push_back(line);
    const std::vector<std::string> one_wake = {"[T] -E- read s_sleep_cnt fail", "[T] -D- s_sleep_cnt= 0"};
    std::vector<std::string> expected = one_wake;
    expected.insert(expected.end(), one_wake.begin(), one_wake.end());
    EXPECT_EQ(counter_lines, expected);
}

// With output in a file the stream is block-buffered: only the flush after
// each status line puts the transition's lines into the file at once.
TEST(Output, EachStatusLineReachesTheFileWithEverythingBeforeIt)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "2", "-w", "2", "-n", "2"});
    const auto full = complete_run_lines({2, 2, 2});

    for (const char *status : {"[T] -D- status:(sleep)", "[T] -D- status:(wakeup)"}) {
        ASSERT_TRUE(run.wait_for_output(std::string(status).substr(4), 10s)) << run.output();
        std::this_thread::sleep_for(300ms); // well inside the 2 s phase
        const std::vector<std::string> upto(full.begin(), std::find(full.begin(), full.end(), status) + 1);
        EXPECT_EQ(run.lines(), upto);
    }
    ASSERT_EQ(run.wait(run_bound(2, 2, 2)), 0);
    EXPECT_EQ(run.lines(), full);
}

TEST(Signals, StrayAlarmSignalsMakeNoTransition)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "1", "-w", "2", "-n", "2"});
    ASSERT_TRUE(run.bus.wait_for_calls(2)); // inside the first awake phase
    for (int i = 0; i < 5; i++) {
        run.process().signal(SIGALRM);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(run.wait(run_bound(1, 2, 2)), 0);
    EXPECT_EQ(run.lines(), complete_run_lines({1, 2, 2}));
}

TEST(Signals, TermInAnAwakePhaseReleasesTheLock)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "1", "-w", "5", "-n", "3"});
    ASSERT_TRUE(run.bus.wait_for_calls(2)); // lock and screen-on of start-up
    run.process().signal(SIGTERM);

    ASSERT_EQ(run.wait(5s), 143);
    auto lines = run.lines();
    auto release = release_wake_lock_lines();
    std::vector<std::string> expected = {"[T] -D- run interrupted by SIGTERM, 3 sleep entries left"};
    expected.insert(expected.end(), release.begin(), release.end());
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
    EXPECT_EQ(run.called_methods(), (std::vector<std::string>{"aquire_lock", "screen_on", "release_lock", "screen_off"}));
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

TEST(Signals, InterruptInASleepPhaseDoesNotReleaseTwice)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "5", "-w", "1", "-n", "3"});
    ASSERT_TRUE(run.bus.wait_for_calls(4, 10s)); // start-up lock, then the first release
    ASSERT_TRUE(run.wait_for_output("status:(sleep)", 5s));
    run.process().signal(SIGINT);

    ASSERT_EQ(run.wait(5s), 130);
    auto lines = run.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[T] -D- run interrupted by SIGINT, 2 sleep entries left");
    EXPECT_EQ(run.bus.service_calls().size(), 4u);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

// The forced-suspend worker makes the wakeup-count handshake and asks for
// suspend in a sleep phase; nothing else of the run changes.
TEST(ForcedSuspend, WorkerSuspendsInASleepPhase)
{
    SimRun run;
    run.program = QUORVEL_SIM_FORCE_SUSPEND_PATH;
    run.root.write("/sys/power/wakeup_count", "17\n");
    run.start_service();
    run.start({"-s", "2", "-w", "1", "-n", "2"});
    ASSERT_EQ(run.wait(run_bound(2, 1, 2)), 0) << run.output();

    auto lines = run.lines();
    const std::vector<std::string> worker = {"[T] -D- read wakeup count success 17", ".", "",
                                             "[T] -D- enter suspend.", "", "[T] -D- suspend success.", ""};
    auto first_sleep = std::find(lines.begin(), lines.end(), "[T] -D- status:(sleep)");
    auto next_wake = std::find(first_sleep, lines.end(), "[T] -D- status:(wakeup)");
    auto found = std::search(first_sleep, next_wake, worker.begin(), worker.end());
    EXPECT_NE(found, next_wake) << run.output();
    EXPECT_EQ(run.root.read("/sys/power/state"), "mem\n");

    // Without the worker's lines the run is the ordinary one.
    std::vector<std::string> others;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (it->find("wakeup count") != std::string::npos || it->find("suspend") != std::string::npos) {
            it += it->find("wakeup count success") != std::string::npos ? 2 : 1; // its "." and blank line
            continue;
        }
        others.push_back(*it);
    }
    EXPECT_EQ(others, complete_run_lines({2, 1, 2}));
}

} // namespace
