// --after-wake: the board's check after a wake-up (a command of the user's,
// "lsusb -d 1d6b:0002"), as it came out. A check that did not end with
// exit status 0 fails the sleep it followed.
#ifndef QUORVEL_REPORT_AFTER_WAKE_H
#define QUORVEL_REPORT_AFTER_WAKE_H

#include <cstddef>
#include <string>

namespace quorvel_report
{

struct AfterWakeCheck {
    // How the command ended: exited (with status), killed by a signal, timed
    // out (its process group killed at the limit), ended because the report
    // was stopped (a stop signal), or not started at all (why in output).
    enum class End { exited, killed, timed_out, stopped, not_started };

    static constexpr size_t kOutputBytes = 4096; // of its output kept

    std::string command;
    End end = End::exited;
    int status = 0; // the exit status, or the signal that killed it
    double timeout_s = 0;
    std::string output;      // its standard output and error, the first kOutputBytes
    size_t output_bytes = 0; // all it wrote

    bool failed() const
    {
        return end != End::stopped && !(end == End::exited && status == 0);
    }
};

} // namespace quorvel_report

#endif
