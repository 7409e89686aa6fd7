// The device build's alarm timer on CLOCK_REALTIME_ALARM, on a machine
// without an RTC, where the kernel refuses that clock.
#include "capture.h"
#include "quorvel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace
{

TEST(AlarmClock, CreationFailsWithoutRtc)
{
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    timer_t probe;
    if (timer_create(CLOCK_REALTIME_ALARM, &sev, &probe) == 0) {
        timer_delete(probe);
        GTEST_SKIP() << "this machine has an RTC: the alarm clock works here";
    }
    if (errno == EPERM)
        GTEST_SKIP() << "the alarm clock needs CAP_WAKE_ALARM, which this process lacks";

    // An alarm that did fire must not end the test process.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, nullptr);

    const std::string out = capture_stdout([] { createAlarm(1); });

    EXPECT_EQ(mask_time_stamps(out), "[T] -E- timer_create, error\n"
                                     "[T] -E- error: Operation not supported\n"
                                     "[T] -E- timer_settime error\n");
    EXPECT_FALSE(alarm_is_armed());
    EXPECT_EQ(capture_output([] { explain_alarm_failure(1); }).err,
              "quorvel: cannot create the alarm timer on CLOCK_REALTIME_ALARM: Operation not supported\n"
              "quorvel: the system has no RTC that can wake it: check that /sys/class/rtc/rtc0 exists and has a "
              "wakealarm file\n");
    EXPECT_EQ(capture_stdout(deleteAlarm), "");
}

} // namespace
