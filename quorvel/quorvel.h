// Program-wide variables, the phase enumeration and the functions the
// modules of quorvel share. Each variable is defined by the module that owns it.
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Phase of the sleep/wake cycle.
typedef enum : uint32_t {
    SLEEP_WAKEUP_STATUS_INIT = 0,
    SLEEP_WAKEUP_STATUS_SLEEP = 1,
    SLEEP_WAKEUP_STATUS_WAKEUP = 2,
    SLEEP_WAKEUP_STATUS_MAX = 3,
} SLEEP_WAKEUP_STATUS_T;

// Sleep counter path: 34 characters and the terminator. The two known
// counter files: the count on the first line, or after "total_slp_cnt".
#define SLEEP_CNT_FILE_SIZE 35
#define SLEEP_CNT_FILE_1 "/proc/qelt-debugstat/slp_cnt"
#define SLEEP_CNT_FILE_2 "/proc/qelt_pdbg/slp_info/AP"

// Run parameters (console module for the command line).
extern int s_sleep_time;
extern int s_wakeup_time;
extern int s_run_counts;

// Configuration (config module).
extern char m_sleep_cnt_file[SLEEP_CNT_FILE_SIZE];

// Sleep counter (sleep counter module).
extern int s_sleep_cnt;

// The one alarm timer (alarm timer module).
extern timer_t s_quorvel_timer;

// Phases (cycle controller).
extern SLEEP_WAKEUP_STATUS_T s_status;
extern SLEEP_WAKEUP_STATUS_T s_new_status;

// The forced-suspend worker's handshake (cycle controller; defined in the
// worker's module). Locking rule: the worker reads the wakeup count outside
// s_autosleep_lock, since that read blocks for as long as a kernel wakeup
// source is active; it then takes the lock, looks at sleep_enable again and
// only with it still 1 writes the count back and runs the suspend, all under
// the lock; only a suspend command that succeeded clears sleep_enable there.
// Each wake transition, and the end of the run, clear it under the lock
// (withdraw_suspend_request): once that has returned no suspend is under way
// and none starts until a sleep transition asks again. The sleep transition
// sets sleep_enable without the lock, which can only ask for a suspend.
// sleep_enable is read and written atomically; wakeup_count_fd is written
// once, at start-up, before the worker starts.
extern int wakeup_count_fd;
extern int sleep_enable;

// Console log. flush_log flushes standard output and keeps the cause of
// the first failure; end_log, at the end of the run, reports a failure on
// standard error and turns a complete run's status into LOG_WRITE_FAILED.
#define LOG_WRITE_FAILED 74 // EX_IOERR
const char *get_cur_time(void);
int open_standard_descriptors(void);
void flush_log(void);
int end_log(int status);
// One line "quorvel: <text>" on standard error, for whoever started the
// program: a start-up failure's cause (the path and strerror) and, on a line
// of its own, what to do. The log keeps its own lines; this is in addition.
void tell_user(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Why a command run through the shell (status from system) failed, as one
// "-E- <what> failed: ..." line; 0, printing nothing, when it exited with 0.
int command_failure(const char *what, int status);

// Command line. print_help_or_version gives -1 when no argument asks for
// the usage or the version, otherwise the exit status after printing it.
int str_to_int32(const char *text);
int print_help_or_version(int argc, char **argv);
void get_run_para(int argc, char **argv);

// The one quorvel of a device: 0 when this process holds the instance lock.
int take_instance_lock(void);

// Configuration file.
int check_ini_file(void);
void get_ini_para(void);

// Alarm timer and RTC synchronisation.
// explain_alarm_failure says on standard error why no alarm timer of
// seconds is armed and what to do; alarm_timer_remedy is what to do when
// timer_create failed with err.
void createTimer(timer_t *timerId);
void setTimer(timer_t *timerId, int timeSec);
void createAlarm(int t_set);
void deleteAlarm(void);
void setAlarm(int time_set);
int alarm_is_armed(void);
void explain_alarm_failure(int seconds);
const char *alarm_timer_remedy(int err);
void set_rtc_time(void);

// Power manager client.
void get_wake_lock(void);
void release_wake_lock(void);

// Sleep counter readers; only the two known files are ever read.
int sleep_cnt_file_is_known(const char *path);
int read_sleep_cnt(void);
int read_sleep_cnt_1(void);
int read_sleep_cnt_2(void);

// Platform files. Every open of a fixed platform path goes through
// platform_path, which gives the path to open: the path itself on a device,
// the path under $QUORVEL_PLATFORM_ROOT in the simulated-platform build.
// A mapped path that does not fit into buf gives "", which no open accepts.
// platform_root_check says whether the simulated root is usable (always in
// the device build), printing the reason when it is not.
#define PLATFORM_PATH_SIZE 4096
int platform_root_check(void);
const char *platform_path(const char *path, char *buf, size_t size);

// Cycle controller.
void updateState(SLEEP_WAKEUP_STATUS_T s);
void signalHandler(int signo);

// The forced-suspend worker. open_wakeup_count opens wakeup_count_fd at
// start-up: 0 when it is open, otherwise -1 after the log line and the cause
// and remedy on standard error. force_suspend makes one handshake on
// count_fd and runs suspend_cmd: 0 when the command succeeded.
int open_wakeup_count(void);
void *autosleep_handler(void *arg);
int force_suspend(int count_fd, const char *suspend_cmd);
void start_autosleep(void);
void withdraw_suspend_request(void);

#endif
