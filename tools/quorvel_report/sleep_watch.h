// Ties the kernel's evidence to quorvel's sleep phases. --live takes a
// reading when a sleep phase has been entered and one when it ends, seen
// from quorvel's lines alone; both the live and the offline report merge
// the kernel's verdict of a sleep into the sleep's own.
#ifndef QUORVEL_REPORT_SLEEP_WATCH_H
#define QUORVEL_REPORT_SLEEP_WATCH_H

#include "kernel_evidence.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_report
{

// The kernel's verdict merged into a sleep's verdict, reason and notes: a
// failure the kernel shows fails the sleep, with the kernel's reason first;
// a pass adds the time in suspend and the wake-up source (a counter's
// failure stands); an unknown changes nothing.
void merge_kernel_verdict(const KernelVerdict &k, Verdict &verdict, std::string &reason,
                          std::vector<std::string> &notes);

// The offline report: what the kernel's lines among a sleep's log lines
// (text, lines separated by '\n') show (see judge_console_records).
std::optional<KernelVerdict> judge_console_lines(const std::string &text, const Thresholds &t,
                                                 std::optional<int> alarm_s = std::nullopt);

class SleepWatch
{
  public:
    SleepWatch(const std::string &root, const Thresholds &t);

    // Whether quorvel's line begins a sleep phase (its "status:(sleep)",
    // which quorvel flushes at once; the lines after it come with the
    // wake-up): the caller passes it on, lets the console drain, then calls
    // sleep_entered(), so that the reading sees nothing of the line's output.
    bool enters_sleep(std::string_view line) const;
    // arrival_ms: CLOCK_BOOTTIME when the line came; the alarm is due
    // sleep_s later.
    void sleep_entered(int64_t arrival_ms, std::optional<int> sleep_s);
    // Whether quorvel's line begins a wake transition that ends the sleep
    // entered; the caller calls sleep_ended() before it passes the line on.
    bool ends_sleep(std::string_view line) const;
    void sleep_ended();
    // The end of the run: the sleep entered, if one is, ends now; its alarm
    // (the final wait's) was due at due_ms.
    void run_ended(int64_t due_ms);

    // The verdict of sleep phase number (from 1), once it has ended.
    const KernelVerdict *verdict(int number) const;

  private:
    void end(int64_t due_ms);

    KernelProbe probe_;
    Thresholds thresholds_;
    int sleeps_ = 0;    // status:(sleep) lines seen
    bool open_ = false; // the last of them has a reading and no end yet
    int64_t due_ms_ = 0;
    KernelReading before_;
    std::map<int, KernelVerdict> verdicts_; // by sleep phase number
};

} // namespace quorvel_report

#endif
