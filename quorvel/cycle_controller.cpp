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
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char sys_power_wakeup_count[] = "/sys/power/wakeup_count";
static const char sys_power_state[] = "/sys/power/state";

SLEEP_WAKEUP_STATUS_T s_status;
SLEEP_WAKEUP_STATUS_T s_new_status = SLEEP_WAKEUP_STATUS_WAKEUP;

static sem_t s_sleep_wakeup_sem;
static sem_t s_sleep_sem;

int wakeup_count_fd = -1;
// Set by every sleep transition, cleared by the forced-suspend worker once
// it has suspended; shared between the two threads, hence the atomics.
int sleep_enable;
// Held by the worker from its look at sleep_enable to the end of a suspend,
// so that the end of the run can wait for a suspend under way and keep the
// worker from starting one after the timer that would wake it is gone.
static pthread_mutex_t s_autosleep_lock = PTHREAD_MUTEX_INITIALIZER;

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
    fflush(stdout);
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
    get_wake_lock();
    if (read_sleep_cnt() < 0)
        printf("[%s] -E- read s_sleep_cnt fail\n", get_cur_time());
    printf("[%s] -D- s_sleep_cnt= %d\n", get_cur_time(), s_sleep_cnt);
    updateState(SLEEP_WAKEUP_STATUS_SLEEP);
    setTimer(&s_quorvel_timer, s_wakeup_time);
    printf("[%s] -D- status:(wakeup)\n", get_cur_time());
    fflush(stdout);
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

// The suspend command, with the state file quoted for the shell.
static void suspend_command(char *cmd, size_t size)
{
    char path[PLATFORM_PATH_SIZE];
    snprintf(cmd, size, "echo mem > '%s'", platform_path(sys_power_state, path, sizeof path));
}

// The kernel's wakeup-count handshake, then the suspend: read the count,
// write it back (which fails when a wakeup event came in since), then ask
// for suspend. A failed step leaves sleep_enable set for the next try.
static void force_suspend(const char *cmd, char *count, size_t size)
{
    lseek(wakeup_count_fd, 0, SEEK_SET);
    ssize_t len = read(wakeup_count_fd, count, size - 1);
    if (len <= 0) {
        printf("[%s] -E- read wakeup count failed, ret = %d.\n\n", get_cur_time(), (int)len);
        return;
    }
    count[len] = '\0';
    printf("[%s] -D- read wakeup count success %s.\n\n", get_cur_time(), count);
    if (write(wakeup_count_fd, count, (size_t)len) <= 0) {
        printf("[%s] -E- write wakeup count failed.\n\n", get_cur_time());
        return;
    }
    printf("[%s] -D- enter suspend.\n\n", get_cur_time());
    // The command's own outcome shows in the next wake-up's counter.
    (void)!system(cmd);
    printf("[%s] -D- suspend success.\n\n", get_cur_time());
    __atomic_store_n(&sleep_enable, 0, __ATOMIC_SEQ_CST);
}

// Forces suspend in every sleep phase.
void *autosleep_handler(void *arg)
{
    (void)arg;
    char cmd[PLATFORM_PATH_SIZE + 16];
    char count[32];

    suspend_command(cmd, sizeof cmd);
    for (;;) {
        usleep(500000);
        pthread_mutex_lock(&s_autosleep_lock);
        if (__atomic_load_n(&sleep_enable, __ATOMIC_SEQ_CST) == 1)
            force_suspend(cmd, count, sizeof count);
        pthread_mutex_unlock(&s_autosleep_lock);
    }
    return NULL;
}

// The end of the run: no suspend may start once the program, and with it
// its alarm timer, is gone.
static void stop_autosleep(void)
{
    pthread_mutex_lock(&s_autosleep_lock);
    __atomic_store_n(&sleep_enable, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&s_autosleep_lock);
}

#ifdef QUORVEL_FORCE_SUSPEND
static void start_autosleep(void)
{
    pthread_t thread;
    int err = pthread_create(&thread, NULL, autosleep_handler, NULL);
    if (err != 0)
        printf("[%s] -E- start autosleep_handler fail: %s\n", get_cur_time(), strerror(err));
}
#else
static void start_autosleep(void)
{
}
#endif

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
    fflush(stdout);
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

// From the first wake lock to the end of the run: 0 when the sleep entries
// are used up, otherwise the exit status.
static int run_cycles(void)
{
    get_wake_lock();
    setAlarm(s_wakeup_time);
    if (!alarm_is_armed()) {
        printf("[%s] -E- no alarm timer: the run cannot go on without it\n", get_cur_time());
        release_wake_lock();
        return -1;
    }
    updateState(SLEEP_WAKEUP_STATUS_SLEEP);
    if (sem_init(&s_sleep_wakeup_sem, 0, 0) != 0) {
        printf("[%s] -E- init s_sleep_wakeup_sem error !\n\n", get_cur_time());
        return -1;
    }
    return wait_for_finish();
}

static int start_cycle_test(void)
{
    char path[PLATFORM_PATH_SIZE];

    set_rtc_time();
    get_ini_para();
    printf("[%s] -D- s_sleep_time =(%d), s_wakeup_time =(%d), loop_n = (%d)\n", get_cur_time(), s_sleep_time,
           s_wakeup_time, s_run_counts);
    block_cycle_signals();
    if (sem_init(&s_sleep_sem, 0, 0) != 0) {
        printf("[%s] -E- init s_sleep_sem error !\n\n", get_cur_time());
        return -1;
    }
    wakeup_count_fd = open(platform_path(sys_power_wakeup_count, path, sizeof path), O_RDWR | O_CLOEXEC);
    if (wakeup_count_fd < 0) {
        printf("[%s] -E- error open wakeup_count.\n !\n", get_cur_time());
        return -1;
    }
    start_autosleep();
    int status = run_cycles();
    stop_autosleep();
    if (status == 0)
        printf("[%s] -D- sleep/wakeup test is finish !\n", get_cur_time());
    return status;
}

int main(int argc, char **argv)
{
    s_status = SLEEP_WAKEUP_STATUS_WAKEUP;
    if (platform_root_check() != 0)
        return -1;
    get_run_para(argc, argv);
    return start_cycle_test();
}
