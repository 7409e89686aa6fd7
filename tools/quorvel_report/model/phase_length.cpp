/*
 * Takes a phase's length from the millisecond pair when both are present and in order, otherwise
 * from the whole-second stamps. On the first path the stamps only cross-check, so a step adds a
 * note and the length stays; on the second an implausible difference leaves the length empty.
 * measure() copies the result into a Sleep.
 */
#include "model/phase_length.h"

#include <cstdlib>

namespace quorvel_report
{

namespace
{

// Sets note and step together, since measure() dereferences step whenever note is set.
void jumped(Length &l, int64_t seconds, const char *against)
{
    l.note = "clock jumped by about " + std::to_string(seconds) + " s";
    l.step = Length::Step{seconds, against};
}

} // namespace

Length phase_length(const std::optional<int64_t> &start_time, const std::optional<int64_t> &end_time,
                    const std::optional<int64_t> &start_ms, const std::optional<int64_t> &end_ms,
                    const std::optional<int> &asked)
{
    Length l;
    if (start_ms && end_ms && *end_ms >= *start_ms) {
        l.millis = *end_ms - *start_ms;
        l.seconds = *l.millis / 1000;
        if (start_time && end_time) {
            const int64_t stamped_ms = (*end_time - *start_time) * 1000;
            if (std::llabs(stamped_ms - *l.millis) > kClockStepSlackMs)
                jumped(l, (stamped_ms - *l.millis) / 1000, "CLOCK_BOOTTIME");
        }
        return l;
    }
    if (!start_time || !end_time)
        return l;
    const int64_t d = *end_time - *start_time;
    const int64_t wanted = asked.value_or(0);
    // With 60 s asked, a difference of 90000 s exceeds 86460, so the note says 89940 s and seconds
    // stays empty.
    if (d < 0 || d > wanted + kAbsurdSeconds)
        jumped(l, d - wanted, "the phase asked for");
    else
        l.seconds = d;
    return l;
}

std::string whole_hours_note(int64_t excess_s)
{
    // Rounds to the nearest hour: 3599 gives 1, off by 1 s, and is noted; 7000 gives 2, off by 200
    // s, and is not.
    const int64_t hours = (excess_s + 1800) / 3600;
    if (hours < 1 || std::llabs(excess_s - hours * 3600) > kClockStepSlackMs / 1000)
        return "";
    return "; " + std::to_string(hours) + (hours == 1 ? " hour" : " hours") +
           " may be a step of the local clock (a DST or time-zone change: quorvel stamps its lines in local time)";
}

void measure(Sleep &s, const std::optional<int> &asked)
{
    const Length l = phase_length(s.start_time, s.end_time, s.start_ms, s.end_ms, asked);
    s.seconds = l.seconds;
    s.millis = l.millis;
    s.clock_steps.clear();
    if (!l.note)
        return;
    s.notes.push_back(*l.note);
    s.clock_steps.push_back({"sleep " + std::to_string(s.number), l.step->seconds, l.step->against});
}

} // namespace quorvel_report
