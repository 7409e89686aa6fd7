// quorvel's evidence of one sleep phase: the counter readings of the wake
// transitions before and after it (and under --live the counter and
// suspend_stats read at the phase's two ends), and the phase's length.
#ifndef QUORVEL_REPORT_VERDICT_H
#define QUORVEL_REPORT_VERDICT_H

#include "model/sleep_facts.h"

namespace quorvel_report
{

// The verdict of the counter (and suspend_stats) alone, with the lengths,
// the counter values and the notes of the readings: the first half of judge().
void counter_verdict(Sleep &s, const SleepFacts &f);

// The counter's account across lost readings (SleepContext::account), once
// the other evidence is weighed: N sleeps and a growth of G < N mean that at
// least N - G of them did not sleep, and those that no other evidence shows
// asleep fail ("2 sleeps, counter grew by 1"); where the other evidence shows
// every one asleep, the two disagree and all fail. A growth of N or more
// passes those that nothing else decided, unless a damaged line among them
// may hide a phase. A sleep whose account was given
// up says so in its notes.
void account_counter(Sleep &s, const SleepContext &c);

// A counter growth the phase cannot hold (more than one suspend a second of
// the sleep and the awake phase before it, as a value beyond 32 bits that
// quorvel printed wrapped shows): no proof of a sleep. A pass is unknown
// ("counter jumped from A to B"), a failure stands, and the run notes it.
void mark_counter_jump(Sleep &s, const SleepContext &c);

// A phase whose lines a kernel line broke beyond repair (Sleep::damaged_line):
// a pass cannot be trusted (two sleeps may have merged), so it is unknown; a
// failure stands, since a counter that stayed or a kernel's refusal shows a
// failed sleep whatever was lost, with the damage in its notes. A phase whose
// reading before was lost to a damaged line (Sleep::damaged_before) keeps
// what other evidence shows; unknown, its reason names the line.
void mark_damaged(Sleep &s);

// A wake-up later than the alarm explains: "woke N s late (...)". The alarm
// is due asked seconds after the sleep's entry and its RTC, which counts whole
// seconds, may wake the device up to a second after that; late_s more is
// late, as --live judges it from the kernel's log. A length in milliseconds
// (--live's CLOCK_BOOTTIME) is taken as it is; quorvel's stamps count whole
// seconds, so a stamped length of D s may be as short as D - 1 s, and only
// that shortest length counts. Nothing for a sleep that did not end with
// quorvel's own wake-up.
std::optional<std::string> late_wake(const Sleep &s, const std::optional<int> &asked, double late_s);

} // namespace quorvel_report

#endif
