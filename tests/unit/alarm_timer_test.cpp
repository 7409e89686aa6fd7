// The alarm timer on the simulated platform's clock (CLOCK_REALTIME) and
// the start-up copy of the system time into the hardware clock.
//
// The timer tests run in a forked child: there the module's first timer is
// the process's first, whose kernel id 0 makes a null handle, and every
// timer and pending SIGALRM ends with the child.
#include "capture.h"
#include "fake_hwclock.h"
#include "forked_check.h"
#include "quorvel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The one-second wait after hwclock, seen by the tests: this definition of
// sleep takes the place of the C library's for the whole test program,
// records what it was asked for and then waits as the library's would.
std::vector<unsigned> s_sleeps;

extern "C" unsigned int sleep(unsigned int seconds)
{
    s_sleeps.push_back(seconds);
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

namespace
{

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One SIGALRM from a timer, waited for with SIGALRM blocked.
struct Expiry {
    bool arrived;
    double at; // CLOCK_MONOTONIC seconds
};

Expiry wait_alarm(double timeout)
{
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(timeout);
    limit.tv_nsec = static_cast<long>((timeout - static_cast<double>(limit.tv_sec)) * 1e9);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int sig;
    do
        sig = sigtimedwait(&alarm_only, &info, &limit);
    while (sig < 0 && errno == EINTR);
    if (sig != SIGALRM || info.si_code != SI_TIMER)
        return {false, now_seconds()};
    return {true, now_seconds()};
}

timer_t create_plain_timer(int seconds)
{
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    timer_t timer = nullptr;
    if (timer_create(CLOCK_REALTIME, &sev, &timer) != 0)
        return reinterpret_cast<timer_t>(static_cast<intptr_t>(-1));
    struct itimerspec its = {{0, 0}, {seconds, 0}};
    timer_settime(timer, 0, &its, nullptr);
    return timer;
}

bool timer_alive(timer_t timer)
{
    struct itimerspec its;
    return timer_gettime(timer, &its) == 0;
}

TEST(AlarmTimer, DeliversSigalrmEveryPeriod)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  const std::string out = capture_stdout([] { setAlarm(1); });
                  check.expect(out.empty(), "setAlarm printed: " + out);
                  double start = now_seconds();
                  for (int expiry = 1; expiry <= 2; ++expiry) {
                      Expiry e = wait_alarm(5);
                      const std::string which = "expiry " + std::to_string(expiry);
                      check.expect(e.arrived, which + ": no SIGALRM within 5 s");
                      if (!e.arrived)
                          return;
                      check.expect(e.at - start >= 0.8 && e.at - start <= 3,
                                   which + " after " + std::to_string(e.at - start) + " s");
                      start = e.at;
                  }
              }),
              "");
}

// With no timer held nothing is deleted, even a timer whose handle is null.
TEST(AlarmTimer, SetAlarmWithoutTimerDeletesNone)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  // Natively the first timer of a process has the null handle.
                  timer_t other = create_plain_timer(100);
                  check.expect(!alarm_is_armed(), "armed before any setAlarm");

                  setAlarm(1);
                  check.expect(timer_alive(other), "setAlarm deleted a timer it did not create");
                  check.expect(s_quorvel_timer != other, "no new timer created");
                  check.expect(timer_alive(s_quorvel_timer), "the created timer does not exist");
                  check.expect(alarm_is_armed(), "not armed after setAlarm(1)");

                  deleteAlarm();
                  check.expect(s_quorvel_timer == nullptr, "handle not null after deleteAlarm");
                  check.expect(!alarm_is_armed(), "armed after deleteAlarm");
                  check.expect(timer_alive(other), "deleteAlarm deleted a timer it did not create");
                  deleteAlarm(); // nothing held: does nothing
                  check.expect(timer_alive(other), "a second deleteAlarm deleted a timer");
              }),
              "");
}

// The second setAlarm deletes the first timer (whose handle is null) before
// it creates the next: only the new timer's signals arrive.
TEST(AlarmTimer, SetAlarmTwiceLeavesOneTimer)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  setAlarm(1);
                  setAlarm(2);
                  const double start = now_seconds();
                  check.expect(alarm_is_armed(), "not armed after the second setAlarm");

                  // The deleted 1-second timer would fire at about 1 s, the
                  // new 2-second one first at about 2 s.
                  int count = 0;
                  for (;;) {
                      const double left = start + 2.8 - now_seconds();
                      if (left <= 0)
                          break;
                      Expiry e = wait_alarm(left);
                      if (!e.arrived)
                          break;
                      ++count;
                      check.expect(e.at - start >= 1.5, "SIGALRM after " + std::to_string(e.at - start) + " s");
                  }
                  check.expect(count >= 1, "no SIGALRM from the new timer within 2.8 s");
              }),
              "");
}

// Re-arming keeps the timer and takes the new period.
TEST(AlarmTimer, SetTimerRearmsTheSameTimer)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  setAlarm(60);
                  const timer_t timer = s_quorvel_timer;
                  const double start = now_seconds();
                  const std::string out = capture_stdout([] { setTimer(&s_quorvel_timer, 1); });
                  check.expect(out.empty(), "setTimer printed: " + out);
                  check.expect(s_quorvel_timer == timer, "setTimer changed the handle");
                  struct itimerspec its;
                  check.expect(timer_gettime(timer, &its) == 0 && its.it_interval.tv_sec == 1 &&
                                   its.it_interval.tv_nsec == 0 && its.it_value.tv_sec <= 1,
                               "timer not set to 1 s");
                  Expiry e = wait_alarm(5);
                  check.expect(e.arrived, "no SIGALRM from the re-armed timer");
                  check.expect(e.at - start <= 3, "SIGALRM after " + std::to_string(e.at - start) + " s");
              }),
              "");
}

TEST(AlarmTimer, HugePeriodArms)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  const std::string out = capture_stdout([] {
                      setAlarm(1);
                      setTimer(&s_quorvel_timer, 2147483647);
                  });
                  check.expect(out.empty(), "printed: " + out);
                  struct itimerspec its;
                  check.expect(timer_gettime(s_quorvel_timer, &its) == 0, "no timer");
                  check.expect(its.it_interval.tv_sec == 2147483647,
                               "period " + std::to_string(its.it_interval.tv_sec));
                  check.expect(its.it_value.tv_sec > 2147483000, "first expiry " + std::to_string(its.it_value.tv_sec));
                  check.expect(alarm_is_armed(), "not armed");
              }),
              "");
}

// Without room for one more pending signal the kernel refuses the timer:
// the two creation lines, then the arming of the null handle fails too, and
// no timer is held. Standard error hears nothing until the run gives up,
// and then the creation's cause once, with what to do; the arming that had
// nothing to arm adds nothing. Once creation works again, setAlarm makes a
// timer.
TEST(AlarmTimer, CreationFailure)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  struct rlimit old_limit;
                  getrlimit(RLIMIT_SIGPENDING, &old_limit);
                  struct rlimit none = {0, old_limit.rlim_max};
                  check.expect(setrlimit(RLIMIT_SIGPENDING, &none) == 0, "setrlimit failed");

                  const CapturedOutput created = capture_output([] { createAlarm(1); });
                  check.expect(mask_time_stamps(created.out) == "[T] -E- timer_create, error\n"
                                                                "[T] -E- error: Resource temporarily unavailable\n"
                                                                "[T] -E- timer_settime error\n",
                               "createAlarm printed: " + created.out);
                  check.expect(created.err.empty(), "createAlarm told: " + created.err);
                  check.expect(!alarm_is_armed(), "armed without a timer");
                  const CapturedOutput explained = capture_output([] { explain_alarm_failure(1); });
                  check.expect(explained.out.empty(), "explain_alarm_failure printed: " + explained.out);
                  check.expect(explained.err ==
                                   "quorvel: cannot create the alarm timer on CLOCK_REALTIME: Resource temporarily "
                                   "unavailable\n"
                                   "quorvel: no more signals can be queued for this user: raise the limit of pending "
                                   "signals (ulimit -i)\n",
                               "explain_alarm_failure told: " + explained.err);
                  const std::string none_out = capture_stdout(deleteAlarm);
                  check.expect(none_out.empty(), "deleteAlarm printed: " + none_out);

                  setrlimit(RLIMIT_SIGPENDING, &old_limit);
                  const std::string again = capture_stdout([] { setAlarm(1); });
                  check.expect(again.empty(), "setAlarm printed: " + again);
                  check.expect(alarm_is_armed(), "not armed once creation works");
              }),
              "");
}

// A timer that exists but cannot be armed (the kernel refuses a negative
// expiry): the log's line, then its cause and what to do.
TEST(AlarmTimer, ArmingFailure)
{
    EXPECT_EQ(run_in_child([](ChildChecks &check) {
                  const CapturedOutput armed = capture_output([] { setAlarm(-1); });
                  check.expect(mask_time_stamps(armed.out) == "[T] -E- timer_settime error\n",
                               "setAlarm printed: " + armed.out);
                  check.expect(armed.err.empty(), "setAlarm told: " + armed.err);
                  check.expect(!alarm_is_armed(), "armed with a negative expiry");
                  const CapturedOutput explained = capture_output([] { explain_alarm_failure(-1); });
                  check.expect(explained.err == "quorvel: cannot arm the alarm timer for -1 s: Invalid argument\n"
                                                "quorvel: give -s and -w a number of seconds from 1 to 2147483647\n",
                               "explain_alarm_failure told: " + explained.err);
              }),
              "");
}

// What to do for each way the kernel refuses the alarm-clock timer.
TEST(AlarmTimer, RemedyForEachCreationFailure)
{
    const std::string no_rtc =
        "the system has no RTC that can wake it: check that /sys/class/rtc/rtc0 exists and has a wakealarm file";
    const struct {
        int err;
        std::string remedy;
    } cases[] = {
        {EPERM, "give quorvel the capability CAP_WAKE_ALARM, or run it as root"},
        {EOPNOTSUPP, no_rtc},
        {EINVAL, no_rtc}, // kernels before the alarm clocks' EOPNOTSUPP
        {EAGAIN, "no more signals can be queued for this user: raise the limit of pending signals (ulimit -i)"},
        {ENOMEM, "check the RTC (/sys/class/rtc/rtc0 and its wakealarm) and CAP_WAKE_ALARM"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(alarm_timer_remedy(c.err), c.remedy) << strerror(c.err);
}

// hwclock runs once through the shell; only an exit status of 0 is success,
// and only success waits the second for the RTC.
struct RtcCase {
    const char *name;
    int exit_code; // as the shell reports it: 128 + N for an hwclock that signal N ended
    int kill_shell_signal;
    const char *output;
    std::vector<unsigned> sleeps;
};

void PrintTo(const RtcCase &c, std::ostream *os)
{
    *os << c.name;
}

class RtcTime : public testing::TestWithParam<RtcCase>
{
};

TEST_P(RtcTime, RunsHwclockOnceAndTrustsOnlyExitStatusZero)
{
    const RtcCase &c = GetParam();
    FakeHwclock hwclock(c.exit_code, c.kill_shell_signal);
    s_sleeps.clear();
    const std::string out = capture_stdout(set_rtc_time);

    EXPECT_EQ(mask_time_stamps(out), c.output);
    EXPECT_EQ(hwclock.calls(), std::vector<std::string>{"-w"});
    EXPECT_EQ(s_sleeps, c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    HwclockOutcome, RtcTime,
    testing::Values(RtcCase{"ExitZero", 0, 0, "[T] -D- rtc init is ok\n", {1}},
                    RtcCase{
                        "ExitThree", 3, 0, "[T] -E- hwclock -w failed: exit status 3\n[T] -E- rtc init is fail!\n", {}},
                    RtcCase{"HwclockKilled",
                            128 + SIGKILL,
                            0,
                            "[T] -E- hwclock -w failed: killed by signal 9\n[T] -E- rtc init is fail!\n",
                            {}},
                    RtcCase{"ShellKilled",
                            0,
                            SIGTERM,
                            "[T] -E- hwclock -w failed: killed by signal 15\n[T] -E- rtc init is fail!\n",
                            {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(RtcTimeMissing, HwclockNotFoundIsAFailure)
{
    ScratchDir empty;
    const char *old = getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("PATH", empty.path().c_str(), 1);
    s_sleeps.clear();
    const std::string out = capture_stdout(set_rtc_time);
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(mask_time_stamps(out), "[T] -E- hwclock -w failed: exit status 127\n[T] -E- rtc init is fail!\n");
    EXPECT_TRUE(s_sleeps.empty());
}

} // namespace
