/*
 * Turns one sleep's readings into a verdict, a reason and notes, all written into the Sleep it is
 * given. counter_verdict starts afresh: it gathers a before and an after value for quorvel's
 * counter and for the kernel's success count, then either settles a sleep that has no end or lets
 * weigh compare the pairs. The other passes adjust that result, so they need it in place:
 * account_counter spreads a growth over sleeps whose readings were lost, mark_counter_jump
 * withdraws a growth too large to believe, and mark_damaged withdraws a pass that rests on broken
 * log lines. late_wake stands apart and only measures the length.
 */
#include "judgement/verdict.h"
#include "model/phase_length.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel_report
{

namespace
{

// One witness of a sleep: a count read on both sides of it. Either side may be missing, and
// growth() and delta_text() dereference both, so they may only be called once both are known to be
// there; weigh filters for that.
struct Evidence {
    std::optional<long long> before, after;
    const char *name;
    bool wraps = false; // a 32-bit counter, compared modulo 2^32

    // How much it grew: negative when it went down.
    long long growth() const
    {
        // The low 32 bits of the difference, read as signed, undo a wrap: from 4294967295 to 1 the
        // difference is -4294967294, whose low 32 bits are 2, so the counter grew by 2. A real
        // step back from 5 to 3 still gives -2.
        const long long d = *after - *before;
        if (!wraps)
            return d;
        return static_cast<int32_t>(static_cast<uint32_t>(d));
    }
};

std::string plural(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// mark_counter_jump builds this same text again to find and cut it out of a reason, so the wording
// has to come from here in both places.
std::string delta_text(const Evidence &e)
{
    const long long d = e.growth();
    if (d == 0)
        return std::string(e.name) + " stayed at " + std::to_string(*e.before);
    if (d < 0)
        return std::string(e.name) + " went down from " + std::to_string(*e.before) + " to " + std::to_string(*e.after);
    return std::string(e.name) + " grew from " + std::to_string(*e.before) + " to " + std::to_string(*e.after);
}

// The counter before the sleep; unknown_why says why there is none.
void counter_before(const SleepFacts &f, Evidence &counter, std::string &unknown_why)
{
    // A null c.before means there is no wake-up ahead of this sleep in the run, and the kernel
    // reading taken before it stands in. The kept flag is tested ahead of the value, so a count
    // that quorvel merely carried over is never taken for a fresh reading.
    const SleepContext &c = f.phase;
    if (c.before == nullptr) {
        if (f.kernel.before && f.kernel.before->counter)
            counter.before = *f.kernel.before->counter;
        else
            unknown_why = "no counter reading before the first sleep";
    } else if (c.before->kept) {
        unknown_why = "the counter file at the wake-up before it had no total_slp_cnt value (quorvel kept its last "
                      "count)";
    } else if (c.before->failed) {
        unknown_why = "the counter read at the wake-up before it failed";
    } else if (!c.before->value) {
        unknown_why = "no counter reading at the wake-up before it";
    } else {
        counter.before = *c.before->value;
    }
}

void counter_after(const Sleep &s, const SleepFacts &f, Evidence &counter, std::string &unknown_why)
{
    // Runs after counter_before and shares its unknown_why. A kept or failed read here overwrites
    // the earlier explanation, while a reading that is simply absent fills it in only if it is
    // still empty.
    const SleepContext &c = f.phase;
    // A failed read after the sleep says more than a missing reading before it.
    if (s.ended && c.after != nullptr) {
        if (c.after->kept)
            unknown_why = "the counter file at its wake-up had no total_slp_cnt value (quorvel kept its last count)";
        else if (c.after->failed)
            unknown_why = "the counter read at its wake-up failed";
        else if (c.after->value)
            counter.after = *c.after->value;
        else if (unknown_why.empty())
            unknown_why = "no counter reading at its wake-up";
    } else if (c.last_of_finished) {
        // The run finished without a wake-up line for its last sleep, so the kernel reading after
        // it is the one source left for this side.
        if (f.kernel.after && f.kernel.after->counter)
            counter.after = *f.kernel.after->counter;
        else if (unknown_why.empty())
            unknown_why = "no counter reading after the last sleep: quorvel ends the run at its last sleep transition";
    }
}

// Notes from --live's suspend_stats and wakeup_count around the sleep.
void live_notes(Sleep &s, const KernelFacts &k, Evidence &success)
{
    // With one end missing, success keeps both sides empty and weigh drops it, which leaves the
    // counter to decide alone.
    if (!k.before || !k.after)
        return;
    const KernelReading &b = *k.before, &a = *k.after;
    success.before = b.stat("success");
    success.after = a.stat("success");
    const auto fail_before = b.stat("fail"), fail_after = a.stat("fail");
    // Only a rise is reported, and only as a note: the verdict comes from the success count. The
    // device and error name the last failure, which may be one of several.
    if (fail_before && fail_after && *fail_after > *fail_before) {
        std::string note =
            plural(*fail_after - *fail_before, "failed suspend", "failed suspends") + " (suspend_stats fail)";
        if (a.last_failed_dev)
            note += ", last_failed_dev " + *a.last_failed_dev;
        if (a.last_failed_errno)
            note += ", last_failed_errno " + std::to_string(*a.last_failed_errno);
        s.notes.push_back(note);
    }
    if (b.wakeup_count && a.wakeup_count && *a.wakeup_count != *b.wakeup_count)
        s.notes.push_back("wakeup_count went from " + std::to_string(*b.wakeup_count) + " to " +
                          std::to_string(*a.wakeup_count));
}

// Picks the most telling cause first: a reboot seen in the phase, then the end of the log, then a
// new run. Called only for a sleep that has no end and is not the last of a finished run.
std::string no_wake_up_reason(const Sleep &s, const SleepContext &c)
{
    if (c.reboot.number > 0) {
        std::string reason = "no wake-up: the board rebooted in this sleep phase, line " +
                             std::to_string(c.reboot.number) + ": " + c.reboot.text;
        // The gap is left out when the next run's stamp lies before the start, as after a clock
        // set back, since a negative delay would mislead.
        if (s.start_time && c.next_run_time && *c.next_run_time >= *s.start_time)
            reason += "; the next run's first line came " + std::to_string(*c.next_run_time - *s.start_time) +
                      " s after the phase began";
        return reason;
    }
    std::string reason = c.log_ends ? "no wake-up: the log ends in this sleep phase"
                                    : "no wake-up: a new run starts in this sleep phase";
    if (s.start_time) {
        // A stamp before the start, or one later than the asked length plus kAbsurdSeconds, points
        // to a clock change and not to elapsed time, so the reason then omits it.
        const int64_t after = c.last_time - *s.start_time;
        if (after >= 0 && after <= c.asked.value_or(0) + kAbsurdSeconds)
            reason += ", " + std::to_string(after) + " s after it began";
    }
    if (c.last_line.number > 0)
        reason += "; the last line seen, line " + std::to_string(c.last_line.number) + ": " + c.last_line.text;
    return reason;
}

// The verdict from the evidence that is there on both sides of the sleep.
void weigh(Sleep &s, const std::vector<const Evidence *> &evidence, const std::string &unknown_why)
{
    // Evidence with one side missing is dropped here and counts neither for nor against the sleep.
    std::vector<const Evidence *> known;
    for (const Evidence *e : evidence)
        if (e->before && e->after)
            known.push_back(e);
    std::vector<std::string> grew, not_grew;
    for (const Evidence *e : known)
        (e->growth() > 0 ? grew : not_grew).push_back(delta_text(*e));
    // One witness that did not grow is enough to fail the sleep, even if the other did: with the
    // counter staying at 4 and success going from 7 to 8, the reason reads "counter stayed at 4,
    // although suspend_stats success grew from 7 to 8: the two must agree".
    if (!not_grew.empty()) {
        s.verdict = Verdict::fail;
        s.failure = FailureClass::counter;
        s.reason = not_grew[0];
        for (size_t i = 1; i < not_grew.size(); i++)
            s.reason += "; " + not_grew[i];
        if (!grew.empty())
            s.reason += ", although " + grew[0] + ": the two must agree";
    } else if (!grew.empty()) {
        s.verdict = Verdict::pass;
        s.reason = grew[0];
        for (size_t i = 1; i < grew.size(); i++)
            s.reason += "; " + grew[i];
        // More than one suspend in a phase still passes, but is noted. mark_counter_jump removes
        // this note by its exact text, so the two wordings must stay the same.
        for (const Evidence *e : known)
            if (e->growth() > 1)
                s.notes.push_back(std::string(e->name) + " grew by " + std::to_string(e->growth()));
    } else {
        // Reached when no witness has both sides. unknown_why then holds what the two counter
        // lookups found missing.
        s.verdict = Verdict::unknown;
        s.reason = unknown_why.empty() ? "the log cannot tell" : unknown_why;
    }
}

// "2 sleeps, counter grew by 1 (sleeps 3 and 4: it read 2 before them and 3
// after, the reading between them lost)"
std::string account_text(const CounterAccount &a)
{
    const long long g = a.growth();
    // The sleeps are numbered without gaps, so an account of 2 sleeps that starts at 3 ends at 4.
    const int last = a.first + a.sleeps - 1;
    std::string text = plural(a.sleeps, "sleep", "sleeps") + ", counter " +
                       (g > 0   ? "grew by " + std::to_string(g)
                        : g < 0 ? "went down by " + std::to_string(-g)
                                : std::string("stayed"));
    text += " (sleeps " + std::to_string(a.first) + (a.sleeps == 2 ? " and " : " to ") + std::to_string(last) +
            ": it read " + std::to_string(a.from) + " before them and " + std::to_string(a.to) + " after, " +
            (a.sleeps == 2 ? std::string("the reading between them") : "the readings between them") + " lost)";
    return text;
}

// The most suspends a sleep's readings can show: one a second of the sleep
// (its stamps, else what was asked) and of the awake phase before it, and
// one more for the whole-second stamps; nothing without a length.
std::optional<long long> growth_bound(const Sleep &s, const SleepContext &c)
{
    // Measured stamps win over the asked length. A sleep of 10 s after an awake phase of 10 s
    // gives 10 + 10 + 1 = 21. The floor of 1 covers a negative length from a clock set back, so
    // that a single suspend is never called a jump.
    const std::optional<int64_t> sleep = s.seconds ? *s.seconds
                                         : c.asked ? std::optional<int64_t>(*c.asked)
                                                   : std::nullopt;
    if (!sleep)
        return std::nullopt;
    return std::max<long long>(1, *sleep + c.awake_asked.value_or(0) + 1);
}

// "counter jumped from 2 to 1215752191: more than 21 s can hold (one suspend
// a second)"
std::string jump_text(long long from, long long to, long long bound, int sleeps)
{
    return "counter jumped from " + std::to_string(from) + " to " + std::to_string(to) + ": more than " +
           (sleeps == 1 ? "its phase" : std::to_string(sleeps) + " phases") + " can hold (" + std::to_string(bound) +
           " suspends at one a second; quorvel prints the count in 32 bits, so a larger one wraps)";
}

} // namespace

void counter_verdict(Sleep &s, const SleepFacts &f)
{
    // Everything an earlier call may have left is cleared first, so judging the same sleep again
    // does not pile up notes. This also means that the passes which add notes must run afterwards.
    const SleepContext &c = f.phase;
    s.notes.clear();
    s.reason.clear();
    s.failure.reset();
    s.counter_before.reset();
    s.counter_after.reset();
    measure(s, c.asked);

    std::string unknown_why;
    Evidence counter{std::nullopt, std::nullopt, "counter", true};
    // Before first, then after: counter_after looks at whether unknown_why is already filled. Both
    // run ahead of the branches below, so the counter values are recorded even for an interrupted
    // sleep.
    counter_before(f, counter, unknown_why);
    counter_after(s, f, counter, unknown_why);
    if (counter.before)
        s.counter_before = static_cast<int>(*counter.before);
    if (counter.after)
        s.counter_after = static_cast<int>(*counter.after);
    Evidence success{std::nullopt, std::nullopt, "suspend_stats success"};
    live_notes(s, f.kernel, success);

    // The order matters: an interrupted run or a reading that stopped early explains a missing
    // wake-up without blaming the board, so both are ruled out before no_wakeup is declared.
    if (s.interrupted) {
        s.verdict = Verdict::unknown;
        s.reason = "the run was interrupted in this phase";
    } else if (!s.ended && !c.last_of_finished && !c.reading_stopped.empty()) {
        s.verdict = Verdict::unknown;
        s.reason = "the reading stopped in this phase (" + c.reading_stopped + ")";
    } else if (!s.ended && !c.last_of_finished) {
        s.verdict = Verdict::fail;
        s.failure = FailureClass::no_wakeup;
        s.reason = no_wake_up_reason(s, c);
    } else {
        // Reached by a sleep that ended, or by the last one of a finished run, which has no
        // wake-up line of its own but may have a kernel reading after it.
        weigh(s, {&counter, &success}, unknown_why);
    }
}

// Called once for each sleep an account covers, with the same account, so whatever concerns the
// whole group must not be written by every one of them. Needs the verdict of counter_verdict,
// since it depends on whether other evidence has already decided.
void account_counter(Sleep &s, const SleepContext &c)
{
    if (c.unaccounted_within > 0)
        s.notes.push_back("no counter reading was kept within " + std::to_string(c.unaccounted_within) +
                          " sleeps: the counter cannot account for this one");
    if (!c.account || !s.ended)
        return;
    const CounterAccount &a = *c.account;
    const std::string text = account_text(a);
    const std::optional<long long> bound = growth_bound(s, c);
    // The bound of this one sleep is multiplied by the number of sleeps: at 21 for each, two
    // sleeps can hold a growth of 42. Anything above that proves nothing, so the verdict stays and
    // only notes are added.
    if (bound && a.growth() > *bound * a.sleeps) {
        const std::string jump = jump_text(a.from, a.to, *bound * a.sleeps, a.sleeps);
        s.notes.push_back(jump + ": no proof of the sleeps " + std::to_string(a.first) + " to " +
                          std::to_string(a.first + a.sleeps - 1));
        // Only the first sleep of the group writes the run note, so the jump is told once for the
        // run.
        if (s.number == a.first)
            s.run_notes.push_back("sleeps " + std::to_string(a.first) + " to " +
                                  std::to_string(a.first + a.sleeps - 1) + ": " + jump);
        return;
    }
    // Enough suspends for every sleep. For example, a growth of 2 over 2 sleeps turns an unknown
    // into a pass, while a verdict already reached keeps its own reason and gets this as a note.
    if (a.growth() >= a.sleeps) {
        if (a.damaged)
            s.notes.push_back(text + ", but a damaged line among them may hide a phase");
        else if (s.verdict == Verdict::unknown) {
            s.verdict = Verdict::pass;
            s.reason = text;
        } else {
            s.notes.push_back(text);
        }
        return;
    }
    // A counter that went down counts as no growth: a growth of 1 over 3 sleeps leaves 2 short,
    // and a growth of -1 leaves all 3 short.
    const long long short_by = a.sleeps - std::max(0LL, a.growth());
    // A pass survives here unless the account is contradicted: the shortfall is then put down to
    // the others in the group, and this sleep only notes it.
    if (s.verdict == Verdict::fail || (s.verdict == Verdict::pass && !a.contradicted)) {
        s.notes.push_back(text + ": at least " + std::to_string(short_by) + " of them did not sleep");
        return;
    }
    // The pass is about to be overturned, so its reason moves to the notes before the next
    // statement overwrites it.
    if (s.verdict == Verdict::pass)
        s.notes.push_back(s.reason);
    // The text depends on the old verdict, so it has to be built before the verdict is set to
    // fail.
    s.reason =
        text + ": at least " + std::to_string(short_by) + " of them did not sleep" +
        (s.verdict == Verdict::pass ? ", although the other evidence shows each asleep: the two must agree" : "");
    s.verdict = Verdict::fail;
    s.failure = FailureClass::counter;
}

void mark_counter_jump(Sleep &s, const SleepContext &c)
{
    // Works from the values counter_verdict stored in the sleep, so it has nothing to do before
    // that has run or when either reading is missing.
    if (!s.counter_before || !s.counter_after)
        return;
    const Evidence counter{*s.counter_before, *s.counter_after, "counter", true};
    const std::optional<long long> bound = growth_bound(s, c);
    // A growth equal to the bound is still possible and passes. With a bound of 21, going from 2
    // to 23 is accepted and going from 2 to 24 is a jump.
    if (!bound || counter.growth() <= *bound)
        return;
    const std::string jump = jump_text(*s.counter_before, *s.counter_after, *bound, 1);
    const std::string grew = "counter grew by " + std::to_string(counter.growth());
    // "grew by" would present the impossible growth as a fact beside the jump, so weigh's note
    // goes.
    s.notes.erase(std::remove(s.notes.begin(), s.notes.end(), grew), s.notes.end());
    s.run_notes.push_back("sleep " + std::to_string(s.number) + ": " + jump);
    if (s.verdict == Verdict::fail) {
        s.notes.push_back(jump);
        return;
    }
    // The reason without the counter's own words, which the jump replaces.
    std::string rest = s.reason;
    const std::string own = delta_text(counter);
    for (const std::string &part : {"; " + own, own})
        if (const size_t at = rest.find(part); at != std::string::npos) {
            rest.erase(at, part.size());
            break;
        }
    // The verdict falls to unknown even if the kernel's success count grew as well; what remains
    // of the old reason is kept in brackets so that evidence is not lost.
    s.verdict = Verdict::unknown;
    s.reason = jump + ": no proof of a sleep" + (rest.empty() ? "" : " (" + rest + ")");
}

std::optional<std::string> late_wake(const Sleep &s, const std::optional<int> &asked, double late_s)
{
    if (!s.ended || !asked || !s.seconds)
        return std::nullopt;
    const double length = s.millis ? static_cast<double>(*s.millis) / 1000 : static_cast<double>(*s.seconds);
    // Asked 10 s with late_s 2, the limit is 13 s. A stamped 14 s may have been 13 s and is not
    // late, while 15 s is. A length in milliseconds needs no allowance, so 13.001 s is already
    // late.
    const double shortest = s.millis ? length : length - 1;
    if (shortest <= *asked + 1 + late_s)
        return std::nullopt;
    // The text reports the full measured length and not the shortest one used for the test: a
    // stamped 15 s for 10 s asked reads "woke 5 s late".
    char text[200];
    if (s.millis)
        std::snprintf(text, sizeof text, "woke %.3f s late (%.3f s from its entry to its wake-up, asked %d s)",
                      length - *asked, length, *asked);
    else
        std::snprintf(text, sizeof text, "woke %lld s late (%lld s by its whole-second stamps, asked %d s)",
                      static_cast<long long>(*s.seconds - *asked), static_cast<long long>(*s.seconds), *asked);
    return std::string(text) + (s.millis ? "" : whole_hours_note(*s.seconds - *asked));
}

void mark_damaged(Sleep &s)
{
    // Holds the damage in the wake-up before the sleep, or stays empty when damaged_before is 0.
    // It weighs less than damage in the phase itself: on its own it never overturns a pass.
    const std::string before = s.damaged_before == 0 ? ""
                                                     : "line " + std::to_string(s.damaged_before) + " " +
                                                           s.damage_before + ", in the wake-up before it";
    if (s.damaged_line == 0) {
        // Only its reading before is lost: what other evidence shows stands.
        if (s.verdict == Verdict::fail)
            s.notes.push_back(before);
        else if (s.verdict == Verdict::unknown)
            s.reason = before + ": the log cannot tell this phase" + (s.reason.empty() ? "" : " (" + s.reason + ")");
        return;
    }
    // damaged_line has three cases: 0 for no damage in the phase, a positive line number, and a
    // negative value when the status line is absent from the log.
    const std::string damage = s.damaged_line < 0 ? "its status:(sleep) line is not in the log"
                                                  : "line " + std::to_string(s.damaged_line) + " " + s.damage;
    if (!before.empty())
        s.notes.push_back(before);
    if (s.verdict == Verdict::fail) {
        s.notes.push_back(damage);
        return;
    }
    // The old reason is kept in brackets, so a reader still sees what the pass rested on. It must
    // be read before the new reason replaces it.
    const std::string evidence = s.reason.empty() ? "" : " (" + s.reason + ")";
    s.verdict = Verdict::unknown;
    s.reason = damage + ": the log cannot tell this phase" + evidence;
}

} // namespace quorvel_report
