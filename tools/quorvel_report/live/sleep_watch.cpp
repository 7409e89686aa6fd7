#include "live/sleep_watch.h"

#include <sstream>

namespace quorvel_report
{

namespace
{

// How long the end of a sleep waits for the kernel's "PM: suspend exit".
constexpr int kExitWaitMs = 2000;
} // namespace

void merge_kernel_verdict(const KernelVerdict &k, Verdict &verdict, std::string &reason,
                          std::vector<std::string> &notes)
{
    for (const auto &n : k.notes)
        notes.push_back("kernel: " + n);
    switch (k.verdict) {
    case Verdict::unknown:
        return; // what cannot be read is reported once, as unavailable
    case Verdict::fail:
        if (reason.empty())
            reason = k.reason;
        else
            reason = verdict == Verdict::fail ? k.reason + "; " + reason : k.reason + " (" + reason + ")";
        verdict = Verdict::fail;
        return;
    case Verdict::pass:
        if (verdict == Verdict::fail) {
            notes.push_back("kernel: " + k.reason);
            return;
        }
        reason = reason.empty() ? k.reason : k.reason + "; " + reason;
        verdict = Verdict::pass;
        return;
    }
}

std::optional<KernelVerdict> judge_console_lines(const std::string &text, const Thresholds &t,
                                                 std::optional<int> alarm_s)
{
    std::vector<KernelRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto r = parse_kernel_line(line))
            records.push_back(*r);
    return judge_console_records(records, t, alarm_s);
}

SleepWatch::SleepWatch(PlatformProbe &probe, const Thresholds &t, std::optional<int64_t> log_ahead_us)
    : probe_(probe), thresholds_(t), log_ahead_us_(log_ahead_us)
{
}

void SleepWatch::sleep_entered(const Run &run, const Sleep &sleep)
{
    probe_.take_log(0); // the records of the awake phase are not this sleep's
    Entered e;
    e.run = run.number;
    e.sleep = sleep.number;
    e.before = probe_.read();
    e.armed_ms = sleep.start_ms.value_or(e.before.boot_ms);
    e.alarm_ms = static_cast<int64_t>(run.params.sleep_time.value_or(0)) * 1000;
    open_ = std::move(e);
}

void SleepWatch::wake_started(const Run &run, const Sleep &sleep)
{
    if (open_ && open_->run == run.number && open_->sleep == sleep.number)
        end(false);
}

void SleepWatch::run_ended(int64_t armed_ms, int64_t alarm_ms)
{
    if (!open_)
        return;
    open_->armed_ms = armed_ms;
    open_->alarm_ms = alarm_ms;
    end(true);
}

void SleepWatch::end(bool armed_exactly)
{
    SleepEvidence e;
    e.log = probe_.take_log(kExitWaitMs);
    e.log_available = probe_.log_available();
    e.log_ahead_us = log_ahead_us_;
    e.before = std::move(open_->before);
    e.after = probe_.read();
    e.armed_ms = open_->armed_ms;
    e.alarm_ms = open_->alarm_ms;
    e.armed_exactly = armed_exactly;
    verdicts_[{open_->run, open_->sleep}] = judge_sleep(e, thresholds_);
    open_.reset();
}

const KernelVerdict *SleepWatch::verdict(const Run &run, const Sleep &sleep) const
{
    auto it = verdicts_.find({run.number, sleep.number});
    return it == verdicts_.end() ? nullptr : &it->second;
}

} // namespace quorvel_report
