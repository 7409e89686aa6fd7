/*
 * Words the outcome of the check command and folds it into the sleep's verdict. judge_after_wake()
 * builds the text once, then uses it as a note, as an addition to an existing failure or as the
 * reason for a new one.
 */
#include "judgement/after_wake_check.h"

#include <cstdio>
#include <cstring>

namespace quorvel_report
{

namespace
{

// The most of the command's first line that a reason takes.
constexpr size_t kMaxFirstLine = 200;

std::string first_line(const std::string &output)
{
    // Without a newline find() gives npos, and substr() then takes the whole output.
    const std::string line = output.substr(0, output.find('\n'));
    return line.size() <= kMaxFirstLine ? line : line.substr(0, kMaxFirstLine) + "...";
}

std::string signal_name(int signo)
{
    const char *abbrev = sigabbrev_np(signo);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signo);
}

std::string seconds(double s)
{
    char buf[32];
    // %g drops trailing zeros: 30.0 prints as 30, 2.5 as 2.5.
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// How the command ended, after its name.
std::string how_it_ended(const AfterWakeCheck &c)
{
    switch (c.end) {
    case AfterWakeCheck::End::exited:
        return "exited " + std::to_string(c.status);
    case AfterWakeCheck::End::killed:
        return "was killed by " + signal_name(c.status);
    case AfterWakeCheck::End::timed_out:
        return "timed out after " + seconds(c.timeout_s) + " s";
    case AfterWakeCheck::End::stopped:
        return "was ended by a stop signal to the report";
    case AfterWakeCheck::End::not_started:
        break;
    }
    return "could not be started";
}

} // namespace

std::string after_wake_text(const AfterWakeCheck &c)
{
    const std::string line = first_line(c.output);
    return "after wake: `" + c.command + "` " + how_it_ended(c) + (line.empty() ? "" : ": " + line);
}

void judge_after_wake(Sleep &s, const AfterWakeCheck &c)
{
    const std::string text = after_wake_text(c);
    // Handled before failed() is asked, so a check that was interrupted leaves the verdict alone.
    if (c.end == AfterWakeCheck::End::stopped) {
        s.notes.push_back(text);
        return;
    }
    if (!c.failed())
        return;
    if (s.verdict == Verdict::fail) {
        s.reason += "; " + text;
        return;
    }
    // A sleep that had not failed may still carry a reason; it is kept in brackets after the new
    // one.
    s.reason = s.reason.empty() ? text : text + " (" + s.reason + ")";
    s.verdict = Verdict::fail;
    s.failure = FailureClass::after_wake;
}

} // namespace quorvel_report
