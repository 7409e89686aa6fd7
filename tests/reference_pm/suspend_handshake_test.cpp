// The service's suspend handshake on the fakes of /sys/power/wakeup_count
// and /sys/power/state: the count read and written back, "mem" written only
// after that and returning with the resume, and each way it stops short;
// then the Suspender's attempts, with the service's last look at its calls
// played by the test.
#include "power_fakes.h"
#include "suspend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using reference_pm::Handshake;

namespace
{

struct Fakes {
    FakeWakeupCount count;
    FakePowerState state;
    // What the service's last look at its calls finds: false when a lock
    // came in as the count was read.
    bool may_still_sleep = true;
    std::promise<std::string> told;
    std::future<std::string> looked = told.get_future();

    std::future<Handshake> start(int state_fd = -1)
    {
        if (state_fd < 0)
            state_fd = state.fd();
        return std::async(std::launch::async, [this, state_fd] {
            return reference_pm::suspend_through(count.fd(), state_fd, [this](const std::string &c) {
                told.set_value(c);
                return may_still_sleep;
            });
        });
    }
};

TEST(SuspendHandshake, WritesTheCountBackThenMemWhichReturnsWithTheResume)
{
    Fakes f;
    f.count.answer("7\n");
    auto done = f.start();
    ASSERT_EQ(f.looked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.looked.get(), "7");
    ASSERT_TRUE(f.count.wait_for_writes(1, 5s));
    EXPECT_EQ(f.count.writes(), (std::vector<std::string>{"7"})) << "the count without its line feed, before mem";
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "returned while the machine sleeps";
    ASSERT_TRUE(f.state.resume(5s));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const Handshake h = done.get();
    EXPECT_EQ(h.step, Handshake::Step::resumed);
    EXPECT_EQ(h.count, "7");
    EXPECT_EQ(f.state.written(), "mem");
    EXPECT_EQ(reference_pm::describe(h, "/sys/power").rfind("resumed, ", 0), 0u);
}

// A read of the count blocks while a wakeup source is active: nothing is
// written until the kernel answers.
TEST(SuspendHandshake, WaitsForTheCountWhileAWakeupSourceIsActive)
{
    Fakes f;
    auto done = f.start();
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(f.count.writes().empty());
    f.count.answer("12");
    ASSERT_TRUE(f.count.wait_for_writes(1, 5s));
    EXPECT_EQ(f.count.writes(), (std::vector<std::string>{"12"}));
    ASSERT_TRUE(f.state.resume(5s));
    EXPECT_EQ(done.get().step, Handshake::Step::resumed);
}

struct ShortCase {
    const char *name;
    std::function<void(Fakes &)> arrange;
    Handshake::Step step;
    int error;
    std::vector<std::string> count_writes;
    const char *report; // the start of the report line
};

void PrintTo(const ShortCase &c, std::ostream *os)
{
    *os << c.name;
}

class SuspendHandshakeStops : public testing::TestWithParam<ShortCase>
{
};

// Each failure stops the handshake where it happens, with its errno, and
// "mem" is never written after a failed step; a lock that the last look at
// the calls finds stops it before the count is written back.
TEST_P(SuspendHandshakeStops, AtTheFailedStepWithItsCause)
{
    const ShortCase &c = GetParam();
    Fakes f;
    c.arrange(f);
    int pipe_fds[2] = {-1, -1};
    int state_fd = -1;
    if (c.step == Handshake::Step::write_state) {
        // A state file that refuses the write.
        ASSERT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);
        state_fd = pipe_fds[1];
        signal(SIGPIPE, SIG_IGN);
    }
    auto done = f.start(state_fd);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const Handshake h = done.get();
    EXPECT_EQ(h.step, c.step);
    EXPECT_EQ(h.error, c.error);
    EXPECT_EQ(f.count.writes(), c.count_writes);
    EXPECT_EQ(f.state.written(), "");
    const std::string report = reference_pm::describe(h, "/sys/power");
    EXPECT_EQ(report.rfind(c.report, 0), 0u) << report;
    if (state_fd >= 0)
        close(state_fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendHandshakeStops,
                         testing::Values(ShortCase{"EmptyCount",
                                                   [](Fakes &f) { f.count.answer(""); },
                                                   Handshake::Step::read_count,
                                                   0,
                                                   {},
                                                   "suspend failed: cannot read /sys/power/wakeup_count: empty"},
                                         ShortCase{"LockTakenAsTheDelayRunsOut",
                                                   [](Fakes &f) {
                                                       f.count.answer("5\n");
                                                       f.may_still_sleep = false;
                                                   },
                                                   Handshake::Step::cancelled,
                                                   0,
                                                   {},
                                                   "suspend cancelled before wakeup count 5 was written back"},
                                         ShortCase{"StaleCount",
                                                   [](Fakes &f) {
                                                       f.count.answer("3\n");
                                                       f.count.refuse_writes(true);
                                                   },
                                                   Handshake::Step::write_count,
                                                   EINVAL,
                                                   {},
                                                   "suspend failed: wakeup count 3 not accepted (Invalid argument)"},
                                         ShortCase{"StateRefuses",
                                                   [](Fakes &f) { f.count.answer("4\n"); },
                                                   Handshake::Step::write_state,
                                                   EPIPE,
                                                   {"4"},
                                                   "suspend refused: Broken pipe"}),
                         [](const auto &p) { return p.param.name; });

// A Suspender on a power directory whose wakeup_count is a FIFO: the count
// is there only once the test writes it, as a read of the kernel's file
// waits while a wakeup source is active.
class SuspenderAttempt : public testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write("power/state", "freeze mem\n");
        make_fifo(dir.at("power/wakeup_count"));
        suspender = std::make_unique<reference_pm::Suspender>(dir.at("power"), delay);
        kernel = open(dir.at("power/wakeup_count").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(kernel, 0);
    }
    void TearDown() override
    {
        close(kernel);
    }

    // Schedules a suspend and starts it once the delay has run out.
    void start_when_due()
    {
        suspender->schedule();
        std::this_thread::sleep_until(*suspender->next_due());
        ASSERT_TRUE(suspender->due());
        suspender->start();
    }
    // Hands out the count and waits until its read is done.
    void answer_count()
    {
        ASSERT_EQ(write(kernel, "5\n", 2), 2);
        pollfd ready{suspender->ready_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the read of the count did not end";
    }
    // What the Suspender wrote back to wakeup_count and to state.
    std::string written_back()
    {
        char buf[16];
        ssize_t n = read(kernel, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    std::string written_to_state()
    {
        return dir.read("power/state").substr(std::string("freeze mem\n").size());
    }

    std::chrono::milliseconds delay{300};
    ScratchDir dir;
    std::unique_ptr<reference_pm::Suspender> suspender;
    int kernel = -1;
};

// The delay runs from the moment the machine may sleep; with none the
// attempt is due at once, before the service polls again.
TEST_F(SuspenderAttempt, IsDueTheDelayAfterTheMachineMaySleep)
{
    const auto before = std::chrono::steady_clock::now();
    suspender->schedule();
    EXPECT_FALSE(suspender->due());
    EXPECT_GE(*suspender->next_due(), before + delay);
}

class SuspenderWithoutDelay : public SuspenderAttempt
{
  protected:
    void SetUp() override
    {
        delay = std::chrono::milliseconds(0);
        SuspenderAttempt::SetUp();
    }
};

TEST_F(SuspenderWithoutDelay, SuspendsAsSoonAsTheMachineMaySleep)
{
    suspender->schedule();
    ASSERT_TRUE(suspender->due());
    suspender->start();
    answer_count();
    suspender->finish([] {});
    EXPECT_EQ(written_back(), "5");
    EXPECT_EQ(written_to_state(), "mem");
}

TEST_F(SuspenderAttempt, SuspendsWhenNoCallCameInWhileTheCountWasRead)
{
    start_when_due();
    answer_count();
    int looks = 0;
    suspender->finish([&] { looks++; });
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(written_back(), "5");
    EXPECT_EQ(written_to_state(), "mem");
}

// A lock taken just as the delay runs out is found by the look at the calls
// after the count was read: neither the count nor "mem" is written.
TEST_F(SuspenderAttempt, ALockTakenAsTheDelayRunsOutCancelsIt)
{
    start_when_due();
    answer_count();
    suspender->finish([&] { EXPECT_TRUE(suspender->cancel()) << "no attempt under way to cancel"; });
    EXPECT_EQ(written_back(), "");
    EXPECT_EQ(written_to_state(), "");
}

// A count whose attempt was cancelled while it was read is dropped unseen.
TEST_F(SuspenderAttempt, ACountReadForACancelledAttemptIsDropped)
{
    start_when_due();
    EXPECT_TRUE(suspender->cancel());
    answer_count();
    suspender->finish([] { ADD_FAILURE() << "a cancelled attempt looked at the calls"; });
    EXPECT_EQ(written_back(), "");
    EXPECT_EQ(written_to_state(), "");
}

// A read still outstanding from a cancelled attempt serves the next one
// (the kernel refuses its count if it went stale meanwhile).
TEST_F(SuspenderAttempt, AReadStillOutstandingServesTheNextAttempt)
{
    start_when_due();
    EXPECT_TRUE(suspender->cancel());
    start_when_due();
    answer_count();
    suspender->finish([] {});
    EXPECT_EQ(written_back(), "5");
    EXPECT_EQ(written_to_state(), "mem");
}

} // namespace
