// The alarm timer that paces the cycle and wakes the device from suspend,
// and the start-up copy of the system time into the hardware clock.
#include "quorvel.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The simulated platform has no RTC, and the kernel refuses the alarm clock
// without one.
#ifdef QUORVEL_SIMULATED_PLATFORM
#define QUORVEL_ALARM_CLOCK CLOCK_REALTIME
#define QUORVEL_ALARM_CLOCK_NAME "CLOCK_REALTIME"
#else
#define QUORVEL_ALARM_CLOCK CLOCK_REALTIME_ALARM
#define QUORVEL_ALARM_CLOCK_NAME "CLOCK_REALTIME_ALARM"
#endif

timer_t s_quorvel_timer;

// Whether s_quorvel_timer holds a timer. The C library hands out the kernel's
// timer id as the handle, and the first timer of a process has id 0, so a
// null handle alone cannot tell "no timer" from "the first timer".
static int s_timer_held;

// The causes of the last failed timer_create and timer_settime, for
// explain_alarm_failure.
static int s_create_errno;
static int s_arm_errno;

// createTimer's work, with its outcome: 0 when a timer was created.
static int create_timer(timer_t *timerId)
{
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    sev.sigev_value.sival_ptr = NULL;
    sev.sigev_notify_function = NULL;
    sev.sigev_notify_attributes = NULL;

    if (timer_create(QUORVEL_ALARM_CLOCK, &sev, timerId) != 0) {
        s_create_errno = errno;
        printf("[%s] -E- timer_create, error\n", get_cur_time());
        printf("[%s] -E- error: %s\n", get_cur_time(), strerror(s_create_errno));
        return -1;
    }
    if (*timerId == (timer_t)-1)
        printf("[%s] -E- timer_create error, id is -1\n", get_cur_time());
    return 0;
}

void createTimer(timer_t *timerId)
{
    create_timer(timerId);
}

void setTimer(timer_t *timerId, int timeSec)
{
    struct itimerspec its;
    its.it_value.tv_sec = (time_t)timeSec;
    its.it_value.tv_nsec = 0;
    its.it_interval.tv_sec = (time_t)timeSec;
    its.it_interval.tv_nsec = 0;
    s_arm_errno = 0;
    if (timer_settime(*timerId, 0, &its, NULL) == -1) {
        s_arm_errno = errno;
        printf("[%s] -E- timer_settime error\n", get_cur_time());
    }
}

void createAlarm(int t_set)
{
    s_timer_held = create_timer(&s_quorvel_timer) == 0;
    setTimer(&s_quorvel_timer, t_set);
}

void deleteAlarm(void)
{
    if (!s_timer_held)
        return;
    timer_delete(s_quorvel_timer);
    s_quorvel_timer = NULL;
    s_timer_held = 0;
}

void setAlarm(int time_set)
{
    deleteAlarm();
    createAlarm(time_set);
}

// Whether the held timer exists and is armed: without it no alarm will ever
// end the phase in effect.
int alarm_is_armed(void)
{
    struct itimerspec its;
    if (!s_timer_held || timer_gettime(s_quorvel_timer, &its) != 0)
        return 0;
    return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
}

// The kernel refuses an alarm-clock timer without the capability (EPERM) and
// without an RTC that can wake the system (EOPNOTSUPP, or EINVAL from older
// kernels); any timer needs room for its signal among the pending ones.
const char *alarm_timer_remedy(int err)
{
    switch (err) {
    case EPERM:
        return "give quorvel the capability CAP_WAKE_ALARM, or run it as root";
    case EOPNOTSUPP:
    case EINVAL:
        return "the system has no RTC that can wake it: check that /sys/class/rtc/rtc0 exists and has a wakealarm "
               "file";
    case EAGAIN:
        return "no more signals can be queued for this user: raise the limit of pending signals (ulimit -i)";
    default:
        return "check the RTC (/sys/class/rtc/rtc0 and its wakealarm) and CAP_WAKE_ALARM";
    }
}

// Said once, when the run cannot start: the failed creation, which leaves
// the arming with nothing to arm, or else the failed arming.
void explain_alarm_failure(int seconds)
{
    if (!s_timer_held) {
        tell_user("cannot create the alarm timer on %s: %s", QUORVEL_ALARM_CLOCK_NAME, strerror(s_create_errno));
        tell_user("%s", alarm_timer_remedy(s_create_errno));
        return;
    }
    tell_user("cannot arm the alarm timer for %d s: %s", seconds,
              s_arm_errno != 0 ? strerror(s_arm_errno) : "it stays disarmed");
    tell_user("give -s and -w a number of seconds from 1 to 2147483647");
}

// Only an exit status of 0 is success: a missing hwclock, a busy /dev/rtc
// or no RTC at all make the command fail, and the log must say so.
void set_rtc_time(void)
{
    int status = system("hwclock -w");
    if (status < 0 || command_failure("hwclock -w", status) != 0) {
        printf("[%s] -E- rtc init is fail!\n", get_cur_time());
        return;
    }
    sleep(1);
    printf("[%s] -D- rtc init is ok\n", get_cur_time());
}
