// Ties the kernel's evidence to quorvel's sleep phases. --live takes a
// reading when the parser has seen a sleep phase entered and one when it
// sees its wake-up begin; both the live and the offline report merge the
// kernel's verdict of a sleep into the sleep's own.
#ifndef QUORVEL_REPORT_SLEEP_WATCH_H
#define QUORVEL_REPORT_SLEEP_WATCH_H

#include "judgement/kernel_evidence.h"
#include "live/platform_probe.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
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

// A subscriber of the parser's sleep_entered and wake_started: the kernel's
// verdict of each sleep from the readings at both ends.
class SleepWatch
{
  public:
    SleepWatch(PlatformProbe &probe, const Thresholds &t, std::optional<int64_t> log_ahead_us);

    // The sleep has been entered and its status line passed on (the console
    // drained, so that the reading sees nothing of the line's output): the
    // kernel log so far is the awake phase's, the reading before is taken.
    void sleep_entered(const Run &run, const Sleep &sleep);
    // The wake transition that ends the sleep began: its line is not passed
    // on yet.
    void wake_started(const Run &run, const Sleep &sleep);
    // The end of the run: the sleep entered, if one is open, ends now; its
    // alarm is the final wait's, armed at armed_ms for alarm_ms.
    void run_ended(int64_t armed_ms, int64_t alarm_ms);

    // The verdict of a sleep of a run, once the sleep has ended.
    const KernelVerdict *verdict(const Run &run, const Sleep &sleep) const;

  private:
    struct Entered {
        int run = 0, sleep = 0;
        int64_t armed_ms = 0, alarm_ms = 0;
        KernelReading before;
    };
    void end(bool armed_exactly);

    PlatformProbe &probe_;
    Thresholds thresholds_;
    std::optional<int64_t> log_ahead_us_;
    std::optional<Entered> open_;
    std::map<std::pair<int, int>, KernelVerdict> verdicts_; // by run and sleep number
};

} // namespace quorvel_report

#endif
