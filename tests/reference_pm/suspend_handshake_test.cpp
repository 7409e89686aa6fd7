// The service's suspend handshake on the fakes of /sys/power/wakeup_count
// and /sys/power/state: the count read and written back, "mem" written only
// after that and returning with the resume, and each way it stops short.
#include "power_fakes.h"
#include "suspend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <unistd.h>

using namespace std::chrono_literals;
using reference_pm::Handshake;

namespace
{

struct Fakes {
    FakeWakeupCount count;
    FakePowerState state;
    std::promise<std::string> told;
    std::future<std::string> before_suspend = told.get_future();

    std::future<Handshake> start(int state_fd = -1)
    {
        if (state_fd < 0)
            state_fd = state.fd();
        return std::async(std::launch::async, [this, state_fd] {
            return reference_pm::suspend_through(count.fd(), state_fd,
                                                 [this](const std::string &c) { told.set_value(c); });
        });
    }
};

TEST(SuspendHandshake, WritesTheCountBackThenMemWhichReturnsWithTheResume)
{
    Fakes f;
    f.count.answer("7\n");
    auto done = f.start();
    ASSERT_EQ(f.before_suspend.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.before_suspend.get(), "7");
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
// "mem" is never written after a failed step.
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

} // namespace
