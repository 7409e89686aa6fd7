// quorvel-sim at the edges of how it is started: closed or full standard
// descriptors, a request for help, a failing hwclock, a second instance on
// the same device, and the forced-suspend worker blocked in its read when
// the run ends.
#include "capture.h"
#include "expected_log.h"
#include "power_fakes.h"
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

using namespace std::chrono_literals;

namespace
{

// Runs the program through a shell that applies the redirection first.
std::vector<std::string> redirected(const std::string &redirection)
{
    return {"sh", "-c", "exec \"$@\" " + redirection, "sh"};
}

std::vector<std::string> option_lines(int sleep_time, int wakeup_time, int counts)
{
    return {"[T] -D- sleep opt: " + std::to_string(sleep_time),   "",
            "[T] -D- wakeup opt: " + std::to_string(wakeup_time), "",
            "[T] -D- loop n opt: " + std::to_string(counts),      ""};
}

const std::vector<std::string> kOneRun = {"-s", "1", "-w", "1", "-n", "1"};

struct DescriptorCase {
    const char *name;
    const char *redirection;
    bool log_kept; // whether standard output is still the log file
};

void PrintTo(const DescriptorCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClosedDescriptor : public ::testing::TestWithParam<DescriptorCase>
{
};

// A closed descriptor 0, 1 or 2 must not become a platform file: with
// standard output closed, the log used to go into wakeup_count.
TEST_P(ClosedDescriptor, RunCompletesAndLeavesThePlatformFilesAlone)
{
    const DescriptorCase &c = GetParam();
    SimRun run;
    run.start_service();
    run.start(kOneRun, redirected(c.redirection));

    ASSERT_EQ(run.wait(run_bound(1, 1, 1)), 0) << run.output();
    EXPECT_EQ(run.root.read("/sys/power/wakeup_count"), "0\n");
    EXPECT_EQ(run.root.read("/sys/power/state"), "");
    if (c.log_kept) {
        EXPECT_EQ(run.lines(), complete_run_lines({1, 1, 1}));
    } else {
        EXPECT_EQ(run.output(), "");
    }
    EXPECT_EQ(run.called_methods(),
              (std::vector<std::string>{"aquire_lock", "screen_on", "release_lock", "screen_off"}));
}

INSTANTIATE_TEST_SUITE_P(StandardDescriptors, ClosedDescriptor,
                         ::testing::Values(DescriptorCase{"StdoutClosed", ">&-", false},
                                           DescriptorCase{"StdinClosed", "<&-", true},
                                           DescriptorCase{"StderrClosed", "2>&-", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The run goes on without its log, and says so at the end.
TEST(LogWrite, FullStandardOutputEndsACompleteRunWithItsOwnStatus)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "1", "-w", "1", "-n", "2"}, redirected(">/dev/full"));

    ASSERT_EQ(run.wait(run_bound(1, 1, 2)), 74);
    EXPECT_EQ(run.root.read("/quorvel.err"), "quorvel: writing standard output failed: No space left on device\n");
    EXPECT_EQ(run.called_methods().size(), 8u); // two wake locks, each taken and released
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
    EXPECT_EQ(run.bus.screen(), "off");
}

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    const char *begins; // what standard output begins with
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

class HelpRequest : public ::testing::TestWithParam<HelpCase>
{
};

// Nothing happens but the text: no hwclock, no bus call, no lock file.
TEST_P(HelpRequest, PrintsAndExitsBeforeAnythingElse)
{
    const HelpCase &c = GetParam();
    SimRun run;
    run.start_service();
    run.start(c.args);

    ASSERT_EQ(run.wait(10s), 0);
    EXPECT_EQ(run.output().rfind(c.begins, 0), 0u) << run.output();
    EXPECT_TRUE(run.hwclock.calls().empty());
    EXPECT_TRUE(run.bus.service_calls().empty());
    EXPECT_FALSE(std::filesystem::exists(run.root.at("/run/quorvel.lock")));
    EXPECT_EQ(run.root.read("/quorvel.err"), "");
}

INSTANTIATE_TEST_SUITE_P(Requests, HelpRequest,
                         ::testing::Values(HelpCase{"Help", {"--help"}, "Usage: quorvel [-s SECONDS]"},
                                           HelpCase{"ShortHelpAfterOptions", {"-s", "5", "-h"}, "Usage: quorvel "},
                                           HelpCase{"Version", {"--version"}, "quorvel " QUORVEL_VERSION "\n"}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// quorvel-sim -s 1 -w 1 -n 1 beside run, on the same platform root.
ChildProcess::Options another_run(const SimRun &run, const std::string &log)
{
    ChildProcess::Options options;
    options.argv = {QUORVEL_SIM_PATH, "-s", "1", "-w", "1", "-n", "1"};
    options.stdout_path = run.root.at(log);
    options.stderr_path = run.root.at(log.substr(0, log.rfind('.')) + ".err");
    return options;
}

// A failing hwclock is logged as such, and start-up goes on without the
// RTC's second.
TEST(Hwclock, FailureIsLoggedAndTheRunGoesOn)
{
    SimRun run;
    FakeHwclock failing(3); // first on PATH now
    run.start_service();
    run.start(kOneRun);

    ASSERT_EQ(run.wait(run_bound(1, 1, 1)), 0) << run.output();
    auto expected = complete_run_lines({1, 1, 1});
    auto ok = std::find(expected.begin(), expected.end(), "[T] -D- rtc init is ok");
    ASSERT_NE(ok, expected.end());
    ok = expected.erase(ok);
    expected.insert(ok, {"[T] -E- hwclock -w failed: exit status 3", "[T] -E- rtc init is fail!"});
    EXPECT_EQ(run.lines(), expected);
    EXPECT_EQ(failing.calls(), std::vector<std::string>{"-w"});
}

// A second run on the same device refuses before it changes anything, and
// the kernel frees the lock when the first dies, SIGKILL included.
TEST(SingleInstance, SecondRunRefusesUntilTheFirstIsGone)
{
    SimRun run;
    run.start_service();
    run.start({"-s", "1", "-w", "5", "-n", "1"});
    ASSERT_TRUE(run.bus.wait_for_calls(2)); // the first run holds the wake lock

    ChildProcess second(another_run(run, "/second.log"));
    ASSERT_EQ(second.wait(10s), 255);
    auto expected = option_lines(1, 1, 1);
    expected.push_back("[T] -E- another quorvel is running: pid " + std::to_string(run.process().pid()));
    EXPECT_EQ(split_lines(mask_time_stamps(run.root.read("/second.log"))), expected);
    const std::string pid = std::to_string(run.process().pid());
    EXPECT_EQ(run.root.read("/second.err"), "quorvel: another quorvel is running: pid " + pid +
                                                "\nquorvel: wait for it to end, or stop it (kill " + pid + ")\n");
    EXPECT_EQ(run.hwclock.calls().size(), 1u); // the first run's
    std::set<std::string> senders;
    for (const auto &call : run.bus.service_calls())
        senders.insert(call.sender);
    EXPECT_EQ(senders.size(), 1u) << "the second run called the service";

    run.process().signal(SIGKILL);
    ASSERT_TRUE(run.wait(5s).has_value());
    ChildProcess third(another_run(run, "/third.log"));
    EXPECT_EQ(third.wait(run_bound(1, 1, 1)), 0) << run.root.read("/third.log");
}

TEST(SingleInstance, LockThatCannotBeTakenIsAStartUpFailure)
{
    SimRun run;
    run.root.remove("/run");
    run.start_service();
    run.start(kOneRun);

    ASSERT_EQ(run.wait(10s), 255);
    auto expected = option_lines(1, 1, 1);
    expected.push_back("[T] -E- instance lock /run/quorvel.lock fail: No such file or directory");
    EXPECT_EQ(run.lines(), expected);
    EXPECT_TRUE(run.hwclock.calls().empty());
    EXPECT_TRUE(run.bus.service_calls().empty());
}

// wakeup_count's read blocks while a wakeup source is active, here for
// good: the worker never gets a count, and the run still ends on time.
TEST(ForcedSuspendEdge, ReadThatNeverReturnsDoesNotHoldUpTheEnd)
{
    SimRun run;
    run.program = QUORVEL_SIM_FORCE_SUSPEND_PATH;
    make_fifo(run.root.at("/sys/power/wakeup_count"));
    run.start_service();
    run.start({"-s", "1", "-w", "1", "-n", "2"});

    ASSERT_EQ(run.wait(run_bound(1, 1, 2)), 0) << run.output();
    EXPECT_EQ(run.lines(), complete_run_lines({1, 1, 2}));
    EXPECT_EQ(run.root.read("/sys/power/state"), "");
}

} // namespace
