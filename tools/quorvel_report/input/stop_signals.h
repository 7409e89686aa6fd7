// SIGINT, SIGTERM and SIGHUP end the reading, not the report: what was read
// so far is judged and its files written (`ssh board cat /dev/ttyS0 |
// quorvel-report --json r.json` ended by the farm, quorvel's own run ended
// by its caller). Once caught, the signals are blocked everywhere but in
// the waits for input, so that one cannot come between the test of
// stop_signal() and the wait.
#ifndef QUORVEL_REPORT_STOP_SIGNALS_H
#define QUORVEL_REPORT_STOP_SIGNALS_H

#include <cstdint>

namespace quorvel_report
{

void catch_stop_signals();
bool stop_signals_caught();
// The stop signal that came, 0 while none has.
int stop_signal();
const char *stop_signal_name(int signo); // "SIGINT", "SIGTERM", "SIGHUP"

// Waits up to timeout_ms (-1: no bound, 0: only a look) for fd to become
// readable (fd -1: for nothing but the time), a stop signal let through
// the wait: ppoll's result, -1 with EINTR when a stop signal came.
int wait_for_input(int fd, int64_t timeout_ms);

// Opens path for reading without waiting in open() for a FIFO's writer,
// which the stop signals, blocked outside the waits, could not end: the
// wait is the reads' then (wait_for_input). -1 with errno set on failure.
int open_input(const char *path);

} // namespace quorvel_report

#endif
