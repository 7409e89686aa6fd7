// Complete runs of quorvel-sim on the simulated platform: the whole log, the
// calls the power manager saw, the length of every phase, and how the run
// ends.
#include "expected_log.h"
#include "model/run_model.h"
#include "parse_log.h"
#include "power_fakes.h"
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <signal.h>
#include <thread>

using namespace std::chrono_literals;

namespace
{

struct CompleteCase {
    const char *name;
    RunShape shape;
    bool configured; // whether the configuration file names the counter
};

void PrintTo(const CompleteCase &c, std::ostream *os)
{
    *os << c.name;
}

class CompleteRun : public ::testing::TestWithParam<CompleteCase>
{
};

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
    return {"-s", std::to_string(shape.sleep_time), "-w", std::to_string(shape.wakeup_time),
            "-n", std::to_string(shape.counts)};
}

// Every phase whose end is in the log lasted what its option asks, read from
// the log's time stamps by quorvel-report's model: at least the option less
// the second that whole-second stamps can lose, at most two seconds more.
// The run ends in its last sleep phase, so that one has no end.
void expect_phase_lengths(const std::string &log, const RunShape &shape)
{
    using quorvel_report::PhaseKind;
    std::vector<quorvel_report::Phase> phases;
    quorvel_report::ParserEvents events;
    events.phase_ended = [&](const quorvel_report::Run &, const quorvel_report::Phase &p) { phases.push_back(p); };
    quorvel_report::parse_log(log, events);
    ASSERT_EQ(phases.size(), 2u * static_cast<size_t>(shape.counts)) << log;
    for (const auto &phase : phases) {
        const bool sleep = phase.kind == PhaseKind::sleep;
        const std::string which = std::string(sleep ? "sleep " : "awake ") + std::to_string(phase.number) + " from " +
                                  phase.start_stamp + " to " + phase.end_stamp;
        if (sleep && phase.number == shape.counts) {
            EXPECT_FALSE(phase.ended) << which;
            continue;
        }
        const auto seconds = phase.seconds;
        ASSERT_TRUE(seconds.has_value()) << which << "\n" << log;
        const int asked = sleep ? shape.sleep_time : shape.wakeup_time;
        EXPECT_GE(*seconds, asked - 1) << which << "\n" << log;
        EXPECT_LE(*seconds, asked + 2) << which << "\n" << log;
    }
}

// What an ordinary run of that shape ends with: exit status 0, every line,
// the bus calls in order with the tag, the lock released and the screen
// off, and every phase as long as its option asks.
void expect_ordinary_run(SimRun &run, const RunShape &shape)
{
    auto status = run.wait(run_bound(shape.sleep_time, shape.wakeup_time, shape.counts));
    ASSERT_TRUE(status.has_value()) << "the run did not end:\n" << run.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(run.lines(), complete_run_lines(shape));
    // Every sleep between two readings is confirmed; the log cannot tell
    // the first and the last.
    const int counts = shape.counts;
    EXPECT_EQ(run.report().runs[0].verdicts.text(), counts == 1 ? "U" : "U" + std::string(counts - 2, 'P') + "U");

    auto calls = run.bus.service_calls();
    EXPECT_EQ(run.called_methods(), expected_methods(shape.counts));
    for (const auto &call : calls)
        EXPECT_EQ(call.arg, "QuorvelTest") << call.method;
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
    expect_phase_lengths(run.output(), shape);
}

TEST_P(CompleteRun, PrintsEveryLineAndLeavesTheLockReleased)
{
    const CompleteCase &c = GetParam();
    SimRun run;
    if (c.configured)
        run.configure_counter(c.shape.sleep_cnt_file);
    run.start_service(c.shape.sleep_cnt_file);
    run.start(args_of(c.shape));
    expect_ordinary_run(run, c.shape);

    // Nothing shorter than every phase: a missing phase would show here.
    const double phases = c.shape.counts * c.shape.wakeup_time + (c.shape.counts - 1) * c.shape.sleep_time;
    EXPECT_GE(run.elapsed().count(), phases);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CompleteRun,
                         ::testing::Values(CompleteCase{"CountOne", {1, 2, 1}, false},
                                           CompleteCase{"CountThree", {1, 1, 3}, false},
                                           CompleteCase{"KeywordLayout", {1, 1, 3, kKeywordCounter}, true},
                                           CompleteCase{"LineLayoutConfigured", {2, 1, 2, kLineCounter, 0}, true},
                                           // Far enough apart that a phase armed with the other
                                           // phase's time falls outside its bounds.
                                           CompleteCase{"SleepLongerThanAwake", {4, 1, 2}, false}),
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
    expected.insert(expected.end(),
                    {"[T] -E- timer_create, error", "[T] -E- error: Resource temporarily unavailable",
                     "[T] -E- timer_settime error", "[T] -E- no alarm timer: the run cannot go on without it"});
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_EQ(run.lines(), expected);
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

// Each start-up failure keeps its log line, and standard error says once
// what went wrong with its cause and what to do. A counter file of neither
// known layout does not stop the run, which exits with 0 (its one wake-up's
// read fails).
struct StartUpFailureCase {
    const char *name;
    void (*prepare)(SimRun &run);
    std::vector<std::string> prefix; // the program run under
    int status;
    const char *log_line; // time stamp masked
    const char *told;     // standard error
};

void PrintTo(const StartUpFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartUpFailure : public ::testing::TestWithParam<StartUpFailureCase>
{
};

TEST_P(StartUpFailure, TellsItsCauseAndRemedyBesideItsLogLine)
{
    const StartUpFailureCase &c = GetParam();
    SimRun run;
    c.prepare(run);
    run.start_service();
    run.start({"-s", "1", "-w", "1", "-n", "2"}, c.prefix);

    ASSERT_EQ(run.wait(run_bound(1, 1, 2)), c.status) << run.output();
    const auto lines = run.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.log_line), 1) << run.output();
    EXPECT_EQ(run.root.read("/quorvel.err"), c.told);
}

const StartUpFailureCase kStartUpFailures[] = {
    {"NoWakeupCount",
     [](SimRun &run) { run.root.remove("/sys/power/wakeup_count"); },
     {},
     255,
     "[T] -E- error open wakeup_count.",
     "quorvel: cannot open /sys/power/wakeup_count: No such file or directory\n"
     "quorvel: the kernel offers no /sys/power/wakeup_count: run a kernel built with CONFIG_PM_SLEEP, with sysfs "
     "mounted on /sys\n"},
    // No signal can be queued, so the kernel refuses to create the timer;
    // the arming that follows, with nothing to arm, adds nothing.
    {"NoTimer",
     [](SimRun &) {},
     {"prlimit", "--sigpending=0"},
     255,
     "[T] -E- timer_settime error",
     "quorvel: cannot create the alarm timer on CLOCK_REALTIME: Resource temporarily unavailable\n"
     "quorvel: no more signals can be queued for this user: raise the limit of pending signals (ulimit -i)\n"},
    {"NoRunDirectory",
     [](SimRun &run) { run.root.remove("/run"); },
     {},
     255,
     "[T] -E- instance lock /run/quorvel.lock fail: No such file or directory",
     "quorvel: cannot take the instance lock /run/quorvel.lock: No such file or directory\n"
     "quorvel: create the directory /run (a tmpfs, writable by root)\n"},
    {"UnknownCounterFile",
     [](SimRun &run) { run.configure_counter("/proc/slp_cnt"); },
     {},
     0,
     "[T] -E- read s_sleep_cnt fail",
     "quorvel: sleep_cnt_file \"/proc/slp_cnt\" in /etc/quorveltest/quorveltest.ini is not one of the two known "
     "counter layouts: every read of the sleep counter will fail\n"
     "quorvel: set sleep_cnt_file in [Property] of /etc/quorveltest/quorveltest.ini to /proc/qelt-debugstat/slp_cnt "
     "(the count on its first line) or /proc/qelt_pdbg/slp_info/AP (the count after total_slp_cnt)\n"},
};

INSTANTIATE_TEST_SUITE_P(Causes, StartUpFailure, ::testing::ValuesIn(kStartUpFailures),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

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

// A SIGALRM that another process sends is not the end of a phase, whichever
// way it comes: kill (SI_USER), sigqueue (SI_QUEUE) or tgkill at the thread
// that takes the alarms, the program's main thread (SI_TKILL, though some
// kernels report SI_USER for it).
struct StrayCase {
    const char *name;
    int (*send)(pid_t pid);
    bool in_sleep; // sent early in the first sleep phase, else the first awake phase
};

void PrintTo(const StrayCase &c, std::ostream *os)
{
    *os << c.name;
}

int send_kill(pid_t pid)
{
    return kill(pid, SIGALRM);
}

int send_sigqueue(pid_t pid)
{
    return sigqueue(pid, SIGALRM, sigval{});
}

int send_tgkill(pid_t pid)
{
    return tgkill(pid, pid, SIGALRM);
}

class StrayAlarm : public ::testing::TestWithParam<StrayCase>
{
};

TEST_P(StrayAlarm, LeavesTheRunAsIfItNeverCame)
{
    const StrayCase &c = GetParam();
    // The phase the signal falls in lasts 3 s, so that cutting it short
    // shows in its length.
    const RunShape shape = c.in_sleep ? RunShape{3, 1, 2} : RunShape{1, 3, 1};
    SimRun run;
    run.start_service();
    run.start(args_of(shape));
    // The start-up lock and screen-on, or also the first release.
    ASSERT_TRUE(run.bus.wait_for_calls(c.in_sleep ? 4 : 2, 10s)) << run.output();
    ASSERT_EQ(c.send(run.process().pid()), 0) << strerror(errno);
    expect_ordinary_run(run, shape);
}

INSTANTIATE_TEST_SUITE_P(Senders, StrayAlarm,
                         ::testing::Values(StrayCase{"KillWhileAwake", send_kill, false},
                                           StrayCase{"SigqueueWhileAwake", send_sigqueue, false},
                                           StrayCase{"TgkillWhileAwake", send_tgkill, false},
                                           StrayCase{"KillWhileAsleep", send_kill, true},
                                           StrayCase{"SigqueueWhileAsleep", send_sigqueue, true},
                                           StrayCase{"TgkillWhileAsleep", send_tgkill, true}),
                         [](const auto &c) { return std::string(c.param.name); });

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
    EXPECT_EQ(run.called_methods(),
              (std::vector<std::string>{"aquire_lock", "screen_on", "release_lock", "screen_off"}));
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
    const std::vector<std::string> worker = {
        "[T] -D- read wakeup count success 17", ".", "", "[T] -D- enter suspend.", "", "[T] -D- suspend success.", ""};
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

// A state file that refuses "mem": every try of a sleep phase fails with
// the command's status and none is called a success; the request stays
// pending for the rest of that sleep phase, and the wake transition
// withdraws it, so nothing is tried in an awake phase.
TEST(ForcedSuspend, RefusedSuspendIsRetriedInItsSleepPhaseOnly)
{
    SimRun run;
    run.program = QUORVEL_SIM_FORCE_SUSPEND_PATH;
    run.root.write("/sys/power/wakeup_count", "17\n");
    make_refusing_state_file(run.root.at("/sys/power/state"));
    run.start_service();
    run.start({"-s", "2", "-w", "2", "-n", "2"});
    ASSERT_EQ(run.wait(run_bound(2, 2, 2)), 0) << run.output();

    const auto lines = run.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[T] -D- suspend success."), 0) << run.output();
    auto first_sleep = std::find(lines.begin(), lines.end(), "[T] -D- status:(sleep)");
    auto wake = std::find(first_sleep, lines.end(), "[T] -D- status:(wakeup)");
    auto last_sleep = std::find(wake, lines.end(), "[T] -D- status:(sleep)");
    ASSERT_NE(last_sleep, lines.end()) << run.output();
    EXPECT_GE(std::count(first_sleep, wake, "[T] -E- suspend failed: exit status 1"), 2)
        << "tried again while the sleep phase lasts\n"
        << run.output();
    EXPECT_EQ(std::count(wake, last_sleep, "[T] -D- enter suspend."), 0) << "forced in the awake phase\n"
                                                                         << run.output();
}

} // namespace
