// The test itself: start-up, the two-phase cycle driven by the alarm timer,
// and the finish.
//
// Alarms are taken synchronously: SIGALRM stays blocked and the finish wait
// takes each expiry of the program's own timer with sigwaitinfo and runs one
// transition for it on the main thread. A transition prints, makes bus calls
// and reads files, none of which may run in an asynchronous signal handler;
// taken this way, transitions never overlap and expiries that fall inside
// one leave at most one more pending. The signals that end a run from
// outside (SIGINT, SIGTERM, SIGHUP, and SIGPIPE when the reader of the log
// goes away) are taken the same way, so that a held wake lock is released
// before the process ends.
#include "quorvel.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

SLEEP_WAKEUP_STATUS_T s_status;
SLEEP_WAKEUP_STATUS_T s_new_status = SLEEP_WAKEUP_STATUS_WAKEUP;

static sem_t s_sleep_wakeup_sem;
static sem_t s_sleep_sem;

static sigset_t s_cycle_signals;

void updateState(SLEEP_WAKEUP_STATUS_T s)
{
    s_status = s_new_status;
    s_new_status = s;
}

static void sleep_transition(void)
{
    if (s_status != SLEEP_WAKEUP_STATUS_WAKEUP) {
        printf("[%s] -E- error not in wakeup state !\n", get_cur_time());
        return;
    }
    updateState(SLEEP_WAKEUP_STATUS_WAKEUP);
    setTimer(&s_quorvel_timer, s_sleep_time);
    printf("[%s] -D- status:(sleep)\n", get_cur_time());
    flush_log();
    s_run_counts--;
    if (s_run_counts <= 0)
        sem_post(&s_sleep_wakeup_sem);
    else
        printf("[%s] -D- test:s_run_counts = (%d)\n", get_cur_time(), s_run_counts);
    sem_post(&s_sleep_sem);
    release_wake_lock();
    __atomic_store_n(&sleep_enable, 1, __ATOMIC_SEQ_CST);
}

static void wake_transition(void)
{
    if (s_status != SLEEP_WAKEUP_STATUS_SLEEP) {
        printf("[%s] -E- error not from sleep state !\n", get_cur_time());
        return;
    }
    withdraw_suspend_request();
    get_wake_lock();
    if (read_sleep_cnt() < 0)
        printf("[%s] -E- read s_sleep_cnt fail\n", get_cur_time());
    printf("[%s] -D- s_sleep_cnt= %d\n", get_cur_time(), s_sleep_cnt);
    updateState(SLEEP_WAKEUP_STATUS_SLEEP);
    setTimer(&s_quorvel_timer, s_wakeup_time);
    printf("[%s] -D- status:(wakeup)\n", get_cur_time());
    flush_log();
}

void signalHandler(int signo)
{
    if (signo != SIGALRM)
        return;
    if (s_new_status == SLEEP_WAKEUP_STATUS_SLEEP)
        sleep_transition();
    else
        wake_transition();
}

// Blocked before anything is armed or started, so that every thread
// inherits the mask and the signals reach only the finish wait.
static void block_cycle_signals(void)
{
    sigemptyset(&s_cycle_signals);
    sigaddset(&s_cycle_signals, SIGALRM);
    sigaddset(&s_cycle_signals, SIGINT);
    sigaddset(&s_cycle_signals, SIGTERM);
    sigaddset(&s_cycle_signals, SIGHUP);
    sigaddset(&s_cycle_signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s_cycle_signals, NULL);
}

// The next signal of the cycle; 0 for a SIGALRM that did not come from a
// timer expiry (another process's kill), which makes no transition.
static int take_signal(void)
{
    siginfo_t info;
    int signo;
    do
        signo = sigwaitinfo(&s_cycle_signals, &info);
    while (signo < 0 && errno == EINTR);
    if (signo == SIGALRM && info.si_code != SI_TIMER)
        return 0;
    return signo;
}

// Ends a run that a signal interrupted. In an awake phase the lock is held
// and is released; in a sleep phase it already is.
static int interrupt_run(int signo)
{
    printf("[%s] -D- run interrupted by SIG%s, %d sleep entries left\n", get_cur_time(), sigabbrev_np(signo),
           s_run_counts);
    if (s_status == SLEEP_WAKEUP_STATUS_WAKEUP)
        release_wake_lock();
    return 128 + signo;
}

static int wait_for_finish(void)
{
    while (sem_trywait(&s_sleep_wakeup_sem) != 0) {
        int signo = take_signal();
        if (signo == SIGALRM)
            signalHandler(SIGALRM);
        else if (signo > 0)
            return interrupt_run(signo);
    }
    return 0;
}

// The first alarm, then the cycles: 0 when the sleep entries are used up,
// -1 when the run could not start, otherwise the exit status.
static int arm_and_wait(void)
{
    setAlarm(s_wakeup_time);
    if (!alarm_is_armed()) {
        printf("[%s] -E- no alarm timer: the run cannot go on without it\n", get_cur_time());
        explain_alarm_failure(s_wakeup_time);
        return -1;
    }
    updateState(SLEEP_WAKEUP_STATUS_SLEEP);
    if (sem_init(&s_sleep_wakeup_sem, 0, 0) != 0) {
        printf("[%s] -E- init s_sleep_wakeup_sem error !\n\n", get_cur_time());
        return -1;
    }
    return wait_for_finish();
}

// From the first wake lock to the end of the run. A run that could not start
// leaves through here too, so the lock it took is released.
static int run_cycles(void)
{
    get_wake_lock();
    int status = arm_and_wait();
    if (status == -1)
        release_wake_lock();
    return status;
}

static int start_cycle_test(void)
{
    set_rtc_time();
    get_ini_para();
    printf("[%s] -D- s_sleep_time =(%d), s_wakeup_time =(%d), loop_n = (%d)\n", get_cur_time(), s_sleep_time,
           s_wakeup_time, s_run_counts);
    block_cycle_signals();
    if (sem_init(&s_sleep_sem, 0, 0) != 0) {
        printf("[%s] -E- init s_sleep_sem error !\n\n", get_cur_time());
        return -1;
    }
    if (open_wakeup_count() != 0)
        return -1;
    start_autosleep();
    int status = run_cycles();
    withdraw_suspend_request();
    if (status == 0)
        printf("[%s] -D- sleep/wakeup test is finish !\n", get_cur_time());
    return status;
}

// Start-up up to the cycle test. Standard descriptors come first, before
// anything is opened. The instance lock comes before the first step that
// changes the device's state (hwclock -w writes the RTC, then the bus calls
// and the alarm): a second instance changes nothing, and refuses after its
// option lines, which only print.
static int run_test(int argc, char **argv)
{
    if (open_standard_descriptors() != 0 || platform_root_check() != 0)
        return -1;
    get_run_para(argc, argv);
    if (take_instance_lock() != 0)
        return -1;
    return start_cycle_test();
}

int main(int argc, char **argv)
{
    s_status = SLEEP_WAKEUP_STATUS_WAKEUP;
    int status = print_help_or_version(argc, argv);
    if (status < 0)
        status = run_test(argc, argv);
    return end_log(status);
}
