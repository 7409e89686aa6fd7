/*
 * Judges each sleep by the kernel's evidence while a run is followed live. sleep_entered reads the
 * kernel's state and opens a sleep, and sleep_ended or run_ended closes it, reads the state again
 * and stores a verdict under the sleep's number. The caller asks enters_sleep and ends_sleep which
 * log lines call for these steps. merge_kernel_verdict then folds a kernel verdict into the one
 * drawn from quorvel's log.
 */
#include "sleep_watch.h"

#include <sstream>

namespace quorvel_report
{

namespace
{

// How long the end of a sleep waits for the kernel's "PM: suspend exit".
constexpr int kExitWaitMs = 2000;

// "[YYYY-MM-DD HH:MM:SS] -D- ": the text of quorvel's line after it.
constexpr size_t kPrefixLength = 26;

std::string_view message_text(std::string_view line)
{
    // The length test comes first because substr throws when its start lies past the end.
    if (line.size() < kPrefixLength || line[0] != '[' || line.substr(20, 6) != "] -D- ")
        return {};
    std::string_view text = line.substr(kPrefixLength);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

} // namespace

// A kernel failure overrides any verdict, a kernel pass lifts only an unknown one, and a kernel
// unknown adds nothing but its notes.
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

SleepWatch::SleepWatch(const std::string &root, const Thresholds &t) : probe_(root), thresholds_(t)
{
}

bool SleepWatch::enters_sleep(std::string_view line) const
{
    return message_text(line) == "status:(sleep)";
}

void SleepWatch::sleep_entered(int64_t arrival_ms, std::optional<int> sleep_s)
{
    sleeps_++;
    probe_.take_log(0); // the records of the awake phase are not this sleep's
    before_ = probe_.read();
    open_ = true;
    // Arrival at 5000 with a 30 s sleep is due at 35000; without a length it is due on arrival.
    // The cast keeps the product from overflowing int.
    due_ms_ = arrival_ms + static_cast<int64_t>(sleep_s.value_or(0)) * 1000;
}

bool SleepWatch::ends_sleep(std::string_view line) const
{
    if (!open_)
        return false;
    // The lines that can begin a wake transition.
    const std::string_view text = message_text(line);
    return text == "get_wake_lock start" || text == "read_sleep_cnt_1" || text == "read_sleep_cnt_2" ||
           text.substr(0, 13) == "s_sleep_cnt= " || text == "status:(wakeup)" ||
           (line.size() > 20 && line[0] == '[' && line.substr(20) == "] -E- read s_sleep_cnt fail");
}

void SleepWatch::sleep_ended()
{
    end(due_ms_);
}

void SleepWatch::run_ended(int64_t due_ms)
{
    if (open_)
        end(due_ms);
}

void SleepWatch::end(int64_t due_ms)
{
    SleepEvidence e;
    // Taken before the second reading, as this call may wait for the resume to finish.
    e.log = probe_.take_log(kExitWaitMs);
    e.log_available = probe_.log_available();
    e.before = before_;
    e.after = probe_.read();
    e.due_ms = due_ms;
    verdicts_[sleeps_] = judge_sleep(e, thresholds_);
    open_ = false;
}

// Numbers count from 1 in order of sleep_entered calls; null until that sleep has ended.
const KernelVerdict *SleepWatch::verdict(int number) const
{
    auto it = verdicts_.find(number);
    return it == verdicts_.end() ? nullptr : &it->second;
}

} // namespace quorvel_report
