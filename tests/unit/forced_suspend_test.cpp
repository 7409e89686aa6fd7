// The forced-suspend worker's handshake against fakes of the kernel's
// wakeup_count and state files: what it writes back, when it suspends, what
// a refused suspend leaves, the request withdrawn at a wake transition, and
// that the end of a run is never held up by a read that blocks. And the
// opening of wakeup_count at start-up, under the simulated platform root.
#include "capture.h"
#include "forked_check.h"
#include "power_fakes.h"
#include "quorvel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

int request_suspend(int value)
{
    __atomic_store_n(&sleep_enable, value, __ATOMIC_SEQ_CST);
    return value;
}

int suspend_requested()
{
    return __atomic_load_n(&sleep_enable, __ATOMIC_SEQ_CST);
}

class ForcedSuspend : public testing::Test
{
  protected:
    void SetUp() override
    {
        request_suspend(1);
    }

    // force_suspend on a thread of its own, as the worker runs it.
    std::future<int> start_handshake()
    {
        return std::async(std::launch::async, [this] { return force_suspend(count.fd(), cmd.c_str()); });
    }

    FakeWakeupCount count;
    FakePowerState state;
    const std::string cmd = "echo mem > '" + state.path() + "'";
};

// The kernel takes the count back only as it gave it: a write of more bytes
// (the whole 32-byte buffer) or of other bytes is not the handshake.
class WriteBack : public ForcedSuspend, public testing::WithParamInterface<std::string>
{
};

TEST_P(WriteBack, IsTheCountReadByteForByteThenTheSuspend)
{
    const std::string text = GetParam();
    count.answer(text);
    int result = -2;
    const std::string out = capture_stdout([&] {
        auto handshake = start_handshake();
        ASSERT_TRUE(state.resume(10s)) << "no suspend";
        result = handshake.get();
    });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(count.writes(), std::vector<std::string>{text});
    EXPECT_EQ(state.written(), "mem\n");
    EXPECT_EQ(suspend_requested(), 0);
    EXPECT_EQ(mask_time_stamps(out), "[T] -D- read wakeup count success " + text + ".\n\n" +
                                         "[T] -D- enter suspend.\n\n[T] -D- suspend success.\n\n");
}

INSTANTIATE_TEST_SUITE_P(Counts, WriteBack, testing::Values("42\n", "7", "4294967295\n", std::string(31, '9')),
                         [](const auto &param_info) { return "Length" + std::to_string(param_info.param.size()); });

TEST_F(ForcedSuspend, ReadOfNothingLeavesTheRequestForTheNextTry)
{
    count.answer("");
    int result = 0;
    const std::string out = capture_stdout([&] { result = force_suspend(count.fd(), cmd.c_str()); });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(mask_time_stamps(out), "[T] -E- read wakeup count failed, ret = 0.\n\n");
    EXPECT_TRUE(count.writes().empty());
    EXPECT_EQ(state.written(), "");
    EXPECT_EQ(suspend_requested(), 1);
}

// A wakeup event since the read makes the kernel refuse the count: no
// suspend, and the next try (after the worker's pause) reads the new count.
TEST_F(ForcedSuspend, RefusedWriteBackDoesNotSuspendAndTheNextTryDoes)
{
    count.refuse_writes(true);
    count.answer("42\n");
    int result = 0;
    const std::string out = capture_stdout([&] { result = force_suspend(count.fd(), cmd.c_str()); });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(mask_time_stamps(out),
              "[T] -D- read wakeup count success 42\n.\n\n[T] -E- write wakeup count failed.\n\n");
    EXPECT_EQ(state.written(), "");
    EXPECT_EQ(suspend_requested(), 1);

    count.refuse_writes(false);
    count.answer("43\n");
    capture_stdout([&] {
        auto handshake = start_handshake();
        ASSERT_TRUE(state.resume(10s)) << "no suspend";
        result = handshake.get();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count.writes(), std::vector<std::string>{"43\n"});
    EXPECT_EQ(state.written(), "mem\n");
}

// The request of a sleep phase whose handshake was refused (a wakeup event,
// such as an early wake-up, makes the count stale) is withdrawn by the wake
// transition: the awake phase is never forced asleep, not even by a read
// that was under way when the wake transition came.
TEST_F(ForcedSuspend, RefusedWriteBackThenAWakeTransitionNeverSuspendsWhileAwake)
{
    count.refuse_writes(true);
    count.answer("42\n");
    capture_stdout([&] { EXPECT_EQ(force_suspend(count.fd(), cmd.c_str()), -1); });
    ASSERT_EQ(suspend_requested(), 1) << "the refused handshake's request is still pending";

    count.refuse_writes(false);
    int result = 0;
    const std::string out = capture_stdout([&] {
        auto handshake = start_handshake();
        withdraw_suspend_request(); // the wake transition
        count.answer("43\n");
        EXPECT_FALSE(state.resume(1s)) << "a suspend in the awake phase";
        result = handshake.get();
    });
    EXPECT_EQ(suspend_requested(), 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(count.writes().empty());
    EXPECT_EQ(state.written(), "");
    EXPECT_EQ(out.find("enter suspend"), std::string::npos) << out;
}

struct RefusedSuspend {
    const char *name;
    const char *command; // {state}: a state file that refuses the write
    const char *status;  // the -E- line's text after "suspend failed: "
};

void PrintTo(const RefusedSuspend &c, std::ostream *os)
{
    *os << c.name;
}

class SuspendCommandFails : public ForcedSuspend, public testing::WithParamInterface<RefusedSuspend>
{
};

// A suspend command that did not succeed is not a success: one -E- line
// with its status, and the request stays pending for the next try.
TEST_P(SuspendCommandFails, IsReportedWithItsStatusAndLeavesTheRequestPending)
{
    const RefusedSuspend &c = GetParam();
    ScratchDir dir;
    const std::string refusing = dir.at("state");
    make_refusing_state_file(refusing);
    std::string command = c.command;
    const size_t at = command.find("{state}");
    if (at != std::string::npos)
        command.replace(at, 7, refusing);
    count.answer("42\n");
    int result = 0;
    const std::string out = capture_stdout([&] { result = force_suspend(count.fd(), command.c_str()); });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(mask_time_stamps(out), std::string("[T] -D- read wakeup count success 42\n.\n\n") +
                                         "[T] -D- enter suspend.\n\n[T] -E- suspend failed: " + c.status + "\n");
    EXPECT_EQ(count.writes(), std::vector<std::string>{"42\n"});
    EXPECT_EQ(suspend_requested(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendCommandFails,
                         testing::Values(RefusedSuspend{"StateFileRefusesMem", "echo mem > '{state}'", "exit status 1"},
                                         RefusedSuspend{"ShellKilled", "kill -KILL $$", "killed by signal 9"},
                                         RefusedSuspend{"CommandKilled", "sh -c 'kill -TERM $$'",
                                                        "killed by signal 15"}),
                         [](const auto &p) { return std::string(p.param.name); });

// The read blocks while a wakeup source is active. The end of the run does
// not wait for it, and once it has ended the read's count is not written
// back: no suspend after the end of the run.
TEST_F(ForcedSuspend, ReadBlockedAtTheEndOfTheRunNeverSuspends)
{
    int result = 0;
    const std::string out = capture_stdout([&] {
        auto handshake = start_handshake();
        auto stop = std::async(std::launch::async, withdraw_suspend_request);
        EXPECT_EQ(stop.wait_for(10s), std::future_status::ready) << "the end of the run waits for the read";
        count.answer("42\n");
        // A suspend would be held here; letting it go keeps a failure from hanging.
        EXPECT_FALSE(state.resume(1s)) << "a suspend after the end of the run";
        result = handshake.get();
    });

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(count.writes().empty());
    EXPECT_EQ(state.written(), "");
    EXPECT_EQ(mask_time_stamps(out), "[T] -D- read wakeup count success 42\n.\n\n");
}

// A suspend under way ends when the alarm wakes the device; the end of the
// run waits for it rather than leaving a suspended device behind.
TEST_F(ForcedSuspend, EndOfTheRunWaitsForASuspendUnderWay)
{
    capture_stdout([&] {
        count.answer("42\n");
        auto handshake = start_handshake();
        // The write-back comes with the lock held, just before the suspend.
        ASSERT_TRUE(count.wait_for_writes(1, 10s));
        auto stop = std::async(std::launch::async, withdraw_suspend_request);
        EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "the run ended during a suspend";
        ASSERT_TRUE(state.resume(10s));
        EXPECT_EQ(stop.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(handshake.get(), 0);
    });
    EXPECT_EQ(suspend_requested(), 0);
}

// wakeup_count opened at start-up: a failure keeps its log line, and
// standard error says the path, the cause and what to do.
struct OpenCase {
    const char *name;
    void (*prepare)(const SimRoot &root);
    bool as_nobody;   // opened by the user nobody instead of root
    std::string told; // standard error; empty when the file opens
};

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.name;
}

class OpenWakeupCount : public testing::TestWithParam<OpenCase>
{
};

TEST_P(OpenWakeupCount, FailureSaysItsCauseAndRemedy)
{
    const OpenCase &c = GetParam();
    if (c.as_nobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to open the file as another user";
    SimRoot root;
    c.prepare(root);
    EXPECT_EQ(run_in_child([&](ChildChecks &check) {
                  if (c.as_nobody)
                      check.expect(setgid(65534) == 0 && setuid(65534) == 0, "cannot become nobody");
                  int result = 0;
                  const CapturedOutput printed = capture_output([&] { result = open_wakeup_count(); });
                  const bool opens = c.told.empty();
                  check.expect(result == (opens ? 0 : -1), "open_wakeup_count gave " + std::to_string(result));
                  check.expect((wakeup_count_fd >= 0) == opens, "descriptor " + std::to_string(wakeup_count_fd));
                  check.expect(mask_time_stamps(printed.out) == (opens ? "" : "[T] -E- error open wakeup_count.\n !\n"),
                               "printed: " + printed.out);
                  check.expect(printed.err == c.told, "told: " + printed.err);
              }),
              "");
}

const OpenCase kOpenCases[] = {
    {"Present", [](const SimRoot &) {}, false, ""},
    {"Missing", [](const SimRoot &root) { root.remove("/sys/power/wakeup_count"); }, false,
     "quorvel: cannot open /sys/power/wakeup_count: No such file or directory\n"
     "quorvel: the kernel offers no /sys/power/wakeup_count: run a kernel built with CONFIG_PM_SLEEP, with sysfs "
     "mounted on /sys\n"},
    // The scratch root is root's alone, as wakeup_count is on a device.
    {"NotRoot", [](const SimRoot &) {}, true,
     "quorvel: cannot open /sys/power/wakeup_count: Permission denied\n"
     "quorvel: run as root, or give the user write access to /sys/power/wakeup_count\n"},
    {"Directory",
     [](const SimRoot &root) {
         root.remove("/sys/power/wakeup_count");
         root.mkdir("/sys/power/wakeup_count");
     },
     false,
     "quorvel: cannot open /sys/power/wakeup_count: Is a directory\n"
     "quorvel: quorvel reads and writes /sys/power/wakeup_count for the kernel's suspend handshake: check what is "
     "there\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, OpenWakeupCount, testing::ValuesIn(kOpenCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
