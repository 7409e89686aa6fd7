// The summary for a human: per run its parameters, ending, counts, and the
// sleeps that failed or stayed unknown, then the log's result.
#include "outputs/outputs.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace quorvel_report
{

namespace
{

// The summary's line of how the capture was read: its compression, the
// prefix taken off, the kernel's lines, the lines rejoined or damaged, the
// runs whose sleep entries differ from loop_n; empty for a plain capture.
std::string capture_text(const Report &report)
{
    // The parts are gathered in reading order and joined at the end, so that each one needs to
    // know nothing of its neighbours. With no part the text is empty, and summary_text leaves the
    // whole line out.
    std::vector<std::string> parts;
    if (!report.compression.empty())
        parts.push_back(report.compression + "-compressed");
    // A job log gets wording of its own, and the records rejoined in it are counted by the report,
    // apart from the rejoined lines that each run counts below.
    if (report.capture_prefix == "LAVA job log")
        parts.push_back("a LAVA job log, its target's lines read" +
                        (report.rejoined_records == 0
                             ? std::string()
                             : ", " + std::to_string(report.rejoined_records) + " split across two records rejoined"));
    else if (!report.capture_prefix.empty())
        parts.push_back(report.capture_prefix + " taken off every line");
    if (report.colour_codes)
        parts.push_back("ANSI colour codes taken out");
    // These totals run over all of report.runs, while the sections of the summary cover only the
    // runs that quorvel_runs() returns.
    int kernel = 0, rejoined = 0, damaged = 0;
    std::string damaged_at;
    for (const Run &r : report.runs) {
        kernel += r.kernel_lines;
        rejoined += r.rejoined_lines;
        for (int line : r.damaged_lines)
            damaged_at += (damaged_at.empty() ? "" : ", ") + std::to_string(line);
        damaged += static_cast<int>(r.damaged_lines.size());
    }
    if (kernel > 0)
        parts.push_back(std::to_string(kernel) + " kernel or boot " + (kernel == 1 ? "line" : "lines"));
    if (rejoined > 0)
        parts.push_back(std::to_string(rejoined) + " broken " + (rejoined == 1 ? "line" : "lines") +
                        " of quorvel's rejoined");
    if (damaged > 0)
        parts.push_back("damaged " + std::string(damaged == 1 ? "line " : "lines ") + damaged_at);
    // entries_shown is only set where there is something to say, so it guards its own dereference
    // below. The run is named only when the log has several, and a missing loop_n shows as 0.
    for (const Run &r : report.runs)
        if (r.entries_shown)
            parts.push_back((report.runs.size() > 1 ? "run " + std::to_string(r.number) + ": " : std::string()) +
                            std::to_string(*r.entries_shown) + " sleep entries in the log, loop_n " +
                            std::to_string(r.params.count.value_or(0)));
    std::string out;
    for (const auto &p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

// A value the log did not give shows as a bare "?", without its unit: "5 s" but "?".
std::string optional_int(const std::optional<int> &v, const char *unit)
{
    return v ? std::to_string(*v) + unit : std::string("?");
}

// Each piece stands on its own condition: a missing start shows as "?", the end appears only for a
// sleep that ended, and the length only when sleep_length can give one.
std::string sleep_times(const Sleep &s)
{
    std::string text = "from " + (s.start_stamp.empty() ? std::string("?") : s.start_stamp);
    if (s.ended)
        text += " to " + s.end_stamp;
    if (auto length = sleep_length(s))
        text += " (" + *length + " s)";
    return text;
}

void run_header(std::ostream &out, const Run &run)
{
    const Parameters &p = run.params;
    out << "run: sleep " << optional_int(p.sleep_time, " s") << ", awake " << optional_int(p.wakeup_time, " s") << ", "
        << optional_int(p.count, "") << " sleep entries, counter "
        << (p.counter_file ? "(" + *p.counter_file + ")" : std::string("?")) << "\n";
    out << "ending: " << ending_name(run.ending);
    // A run that was cut off has no finishing line to point at, so ending_line is worded as the
    // last line seen instead of the place of the ending.
    if (run.ending == Ending::cut_off)
        out << ": no finish line; the last line seen, line " << run.ending_line << ": " << run.ending_detail;
    else
        out << " at line " << run.ending_line << ": " << run.ending_detail;
    out << "\n";
}

// A sleep with its reason, and its notes and errors beside it.
void sleep_entry(std::ostream &out, const Sleep &s)
{
    out << "  sleep " << s.number << " " << sleep_times(s) << ": " << s.reason << "\n";
    for (const auto &remark : sleep_remarks(s))
        out << "    - " << remark << "\n";
}

// sleeps holds the sleeps the run kept, possibly of several verdicts, and total is the run's full
// count for v. The difference is what the list leaves out: with a total of 120 and 100 listed, the
// last line says 20 more.
void sleep_list(std::ostream &out, const char *header, const std::vector<Sleep> &sleeps, Verdict v, int total)
{
    int listed = 0;
    for (const Sleep &s : sleeps) {
        if (s.verdict != v)
            continue;
        // The header waits for the first match, so a verdict without sleeps leaves no empty
        // heading.
        if (listed++ == 0)
            out << header << "\n";
        sleep_entry(out, s);
    }
    if (total > listed)
        out << "  ... and " << total - listed << " more (every one in --json and --junit)\n";
}

// --live: the deepest state each CPU entered, counted over the run's
// sleeps, and the note of those whose residency cannot be told.
void run_residency(std::ostream &out, const Run &run)
{
    const ResidencyTally &t = run.residency;
    if (!run.live || (t.told == 0 && t.untold == 0))
        return;
    if (t.told > 0) {
        out << "deepest idle state entered (sleeps):";
        for (const auto &[cpu, states] : t.deepest) {
            out << " cpu" << cpu;
            // The last state is recognised by the address of its key, so state must stay a
            // reference into states; a copy would never match and would leave a comma after the
            // last one. An empty state name is shown as "none".
            for (const auto &[state, sleeps] : states)
                out << " " << (state.empty() ? "none" : state) << " " << sleeps
                    << (&state == &states.rbegin()->first ? "" : ",");
            out << (cpu == t.deepest.rbegin()->first ? "" : ";");
        }
        out << "\n";
    }
    if (t.untold > 0)
        out << "note: " << residency_note(t) << "\n";
}

void run_sleeps(std::ostream &out, const Run &run, const LiveRun *live)
{
    // Failed and unknown sleeps share run.reported and are told apart by verdict, while passes
    // with notes or errors come from run.noted. Each total must count the same kind of sleep as
    // its list, or the number of omitted ones comes out wrong.
    sleep_list(out, "failed phases:", run.reported, Verdict::fail, run.count(Verdict::fail));
    sleep_list(out, "unknown phases:", run.reported, Verdict::unknown, run.count(Verdict::unknown));
    sleep_list(out, "confirmed with notes:", run.noted, Verdict::pass, run.noted_passes);
    if (live != nullptr && !live->unavailable.empty()) {
        out << "unavailable:";
        // Comparing addresses, not texts, keeps the separator right even when two entries read the
        // same.
        for (const auto &u : live->unavailable)
            out << " " << u << (&u == &live->unavailable.back() ? "" : ";");
        out << "\n";
    }
}

// What the errors show of the run's cause, when they show it: a bus without
// the power manager's service answers every call with ServiceUnknown.
void run_cause(std::ostream &out, const Run &run)
{
    constexpr std::string_view kUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
    // The startup errors are searched before the run's other errors, and the first match ends the
    // search, so at most one cause is printed, with that error's line.
    for (const auto *list : {&run.startup_errors, &run.error_lines})
        for (const ErrorLine &e : *list) {
            const size_t at = e.text.find(kUnknown);
            if (at == std::string::npos)
                continue;
            std::string_view text(e.text);
            std::string name = "the power manager's service";
            // Both searches start at the error's name, so earlier text cannot match. The 9 is the
            // length of "The name ": from "The name org.example.Power was not provided" it takes
            // "org.example.Power". If either phrase is missing, or nothing stands between them,
            // the general wording stays.
            const size_t begin = text.find("The name ", at), end = text.find(" was not provided", at);
            if (begin != std::string_view::npos && end != std::string_view::npos && end > begin + 9)
                name = std::string(text.substr(begin + 9, end - begin - 9));
            out << "cause: no service owns " << name << " on the bus (" << kUnknown << ", first at line " << e.line
                << ")\n";
            return;
        }
}

// What a damaged line did to the verdicts of the sleeps it touched, a sleep
// in whose phase it fell or one whose reading before it took: "costs the
// verdicts of sleeps 3 and 4 (unknown)", "in sleep 3, whose failure stands".
std::string damage_costs(const Run &run, int line)
{
    std::vector<std::string> unknown, failed;
    for (int sleep : run.sleeps_damaged_by(line)) {
        auto it = std::find_if(run.reported.begin(), run.reported.end(),
                               [sleep](const Sleep &s) { return s.number == sleep; });
        // Only a failure found in run.reported is said to stand. A sleep that is not in that list
        // is counted among the unknown ones, just like one listed with another verdict.
        if (it == run.reported.end() || it->verdict != Verdict::fail) {
            unknown.push_back(std::to_string(sleep));
            continue;
        }
        const bool in_it = it->damaged_line > 0 && it->damaged_line <= line;
        failed.push_back(std::string(in_it ? "in" : "before") + " sleep " + std::to_string(sleep) +
                         ", whose failure stands");
    }
    std::string text, list;
    // The last number is joined with "and", the others with commas: 3, 4 and 7.
    for (size_t i = 0; i < unknown.size(); i++)
        list += (i == 0 ? "" : i + 1 == unknown.size() ? " and " : ", ") + unknown[i];
    if (!unknown.empty())
        text = (unknown.size() == 1 ? "costs the verdict of sleep " : "costs the verdicts of sleeps ") + list +
               " (unknown)";
    for (const std::string &f : failed)
        text += (text.empty() ? "" : "; ") + f;
    return text.empty() ? "costs no sleep's verdict" : text;
}

// Each damaged line of quorvel's with every verdict it cost.
void run_damage(std::ostream &out, const Run &run)
{
    if (run.damaged_lines.empty())
        return;
    out << "damaged lines:\n";
    for (int line : run.damaged_lines) {
        out << "  line " << line;
        // The damaged text is quoted only if the line is also among the unrecognised lines kept;
        // otherwise its number stands alone.
        for (const LogLine &u : run.unrecognised_lines)
            if (u.number == line)
                out << " (" << u.text << ")";
        out << ": " << damage_costs(run, line) << "\n";
    }
    // A list that has reached kMaxListed looks the same whether or not more followed, hence
    // "perhaps". The other capped lists of a run are worded the same way.
    if (run.damaged_lines.size() >= Run::kMaxListed)
        out << "  ... and perhaps more (the first " << Run::kMaxListed << " are listed)\n";
}

// The wall clock's steps: "wall clock stepped: +5 s in sleep 2, -3 s in
// awake 4 (against the kernel log's stamps)".
void run_clock_steps(std::ostream &out, const Run &run)
{
    if (run.clock_steps.empty())
        return;
    out << "wall clock stepped:";
    const char *sep = " ";
    for (const ClockStep &c : run.clock_steps) {
        // A negative step prints its own minus sign, so only the plus has to be added.
        out << sep << (c.seconds > 0 ? "+" : "") << c.seconds << " s in " << c.where << " (against " << c.against
            << ")";
        sep = ", ";
    }
    if (run.clock_steps.size() >= Run::kMaxListed)
        out << " ... and perhaps more (the first " << Run::kMaxListed << " are listed)";
    out << "; no length is taken across a step\n";
}

// What the run shows beyond its sleeps' verdicts.
void run_notes(std::ostream &out, const Run &run)
{
    if (run.notes.empty())
        return;
    out << "run notes:\n";
    for (const std::string &note : run.notes)
        out << "  " << note << "\n";
    if (run.notes.size() >= Run::kMaxListed)
        out << "  ... and perhaps more (the first " << Run::kMaxListed << " are listed)\n";
}

// The kernel's errors outside the sleeps: noted, failing none.
void run_kernel_errors(std::ostream &out, const Run &run)
{
    if (run.kernel_errors_outside.empty())
        return;
    // The heading counts lines from a counter of its own, not from the size of the list, which
    // holds entries and may be capped.
    const int n = run.kernel_error_lines_outside;
    out << "kernel errors outside the sleeps (failing none): " << n << (n == 1 ? " line\n" : " lines\n");
    for (const auto &o : run.kernel_errors_outside)
        out << "  " << o.where << ": " << kernel_error_text(o.error) << "\n";
    if (run.kernel_errors_outside.size() >= Run::kMaxListed)
        out << "  ... and perhaps more (the first " << Run::kMaxListed << " are listed)\n";
}

void run_counts(std::ostream &out, const Run &run)
{
    out << "sleeps: " << run.sleeps() << " (" << run.count(Verdict::pass) << " confirmed, " << run.count(Verdict::fail)
        << " failed, " << run.count(Verdict::unknown) << " unknown)\n";
    out << "errors: " << run.errors;
    if (!run.errors_by_kind.empty()) {
        out << " (";
        bool first = true;
        for (const auto &[kind, n] : run.errors_by_kind) {
            out << (first ? "" : ", ") << kind << ": " << n;
            first = false;
        }
        out << ")";
    }
    out << "\n";
    // The cause comes straight after the error counts it explains, before the details that matter
    // less once it is known.
    run_cause(out, run);
    run_kernel_errors(out, run);
    out << "unrecognised lines: " << run.unrecognised << "\n";
    run_damage(out, run);
    run_clock_steps(out, run);
    run_notes(out, run);
}

std::string ms_text(int64_t us)
{
    char buf[32];
    // Microseconds become milliseconds with one decimal: 1234 gives "1.2".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(us) / 1000.0);
    return buf;
}

// The devices the kernel timed: per side the slowest by worst time and by
// mean per sleep timed (those under 0.05 ms left to the JSON), then the
// phases' own totals.
void run_devices(std::ostream &out, const Run &run)
{
    const DeviceRanking &d = run.devices;
    if (d.empty())
        return;
    out << "device times (ms), " << d.sleeps << (d.sleeps == 1 ? " sleep" : " sleeps") << " timed by the kernel:\n";
    for (bool resume : {true, false}) {
        const char *side = resume ? "resume" : "suspend";
        auto line = [&](const char *what, const std::vector<DeviceStat> &stats, bool worst) {
            std::string items;
            for (const auto &s : stats) {
                const int64_t us = worst ? s.worst_us : d.mean_us(s);
                // 50 us is the least that still prints as 0.1 ms. Stopping here instead of
                // skipping relies on by_worst and by_mean giving the slowest first, each by the
                // same figure that is tested.
                if (us < 50)
                    break; // slowest first
                items += (items.empty() ? " " : ", ") + s.device + " " + ms_text(us) +
                         (worst ? " (sleep " + std::to_string(s.worst_sleep) + ")" : "");
            }
            if (!items.empty())
                out << "  " << side << ", " << what << ":" << items << "\n";
        };
        line("worst", d.by_worst(resume), true);
        line("mean", d.by_mean(resume), false);
    }
    bool header = false;
    for (const auto &p : d.phases) {
        // A phase that was never timed is left out, which also keeps the division for its mean
        // below from dividing by zero.
        if (p.sleeps == 0)
            continue;
        // header serves as the separator too: the first phase shown brings the heading, later ones
        // a comma, and the line is ended only if one was shown.
        out << (header ? ", " : "  phases, worst / mean: ") << p.device << " " << ms_text(p.worst_us) << " / "
            << ms_text(p.total_us / p.sleeps);
        header = true;
    }
    if (header)
        out << "\n";
}

// The result of runs whose exit status is exit_status. Verified except
// where untold: by damaged lines where any run has them, else by sleeps
// between a run's first and last that the log cannot tell.
std::string result_text(int exit_status, const std::vector<const Run *> &runs)
{
    if (exit_status != kVerifiedExceptUntold)
        return result_name(exit_status);
    // Damage takes precedence: a single damaged run among several chooses this wording, and the
    // untold sleeps are then not counted.
    if (std::any_of(runs.begin(), runs.end(), [](const Run *r) { return r->damaged(); }))
        return "VERIFIED EXCEPT WHERE DAMAGED: no sleep failed, but damaged lines cost verdicts";
    int untold = 0;
    for (const Run *r : runs)
        untold += r->untold_sleeps();
    return "VERIFIED EXCEPT WHERE UNTOLD: no sleep failed, but the log cannot tell " + std::to_string(untold) +
           (untold == 1 ? " sleep" : " sleeps") + " between the first and the last";
}

} // namespace

const char *result_name(int exit_status)
{
    // The exit status alone cannot tell damage from untold sleeps, so the name here covers both;
    // result_text, which has the runs, picks the one that applies. A status not listed reads as
    // FAIL.
    switch (exit_status) {
    case kPassed:
        return "PASS";
    case kNothingVerified:
        return "NOTHING VERIFIED: no sleep was confirmed";
    case kVerifiedExceptUntold:
        return "VERIFIED EXCEPT WHERE DAMAGED OR UNTOLD: no sleep failed, but some verdicts could not be told";
    default:
        return "FAIL";
    }
}

const LiveRun *live_run(const std::map<int, LiveRun> *live, const Run &run)
{
    // A null map and a run without an entry both give null, so callers need one test. The pointer
    // refers into the caller's map and lasts only as long as that entry.
    if (live == nullptr)
        return nullptr;
    auto it = live->find(run.number);
    return it == live->end() ? nullptr : &it->second;
}

std::string residency_note(const ResidencyTally &t)
{
    const int sleeps = t.told + t.untold;
    // With nothing told the note speaks of the whole run and gives no count; with 7 told and 3
    // untold it says "in 3 of 10 sleeps".
    return "residency cannot be told" +
           (t.told == 0 ? std::string()
                        : " in " + std::to_string(t.untold) + " of " + std::to_string(sleeps) + " sleeps") +
           ": " + t.untold_why + "; their verdicts do not weigh it";
}

std::vector<std::string> sleep_remarks(const Sleep &s)
{
    std::vector<std::string> out = s.notes;
    // Only the first line of an error is kept, so that a remark stays on one line. Without a line
    // feed find gives npos, and substr then takes the whole text.
    for (const ErrorLine &e : s.errors)
        out.push_back("error at line " + std::to_string(e.line) + ": " + e.text.substr(0, e.text.find('\n')));
    return out;
}

std::string summary_text(const Report &report, const std::map<int, LiveRun> *live)
{
    std::ostringstream out;
    // A log with no line of quorvel's ends here, without a result line, since there is no run to
    // judge.
    if (!report.is_quorvel_log()) {
        out << "quorvel-report: not a quorvel log: none of its " << report.lines << " lines is a line quorvel prints";
        if (!report.read_short.empty())
            out << " (the reading ended early: " << report.read_short << ")";
        out << "\n";
        return out.str();
    }
    const auto runs = report.quorvel_runs();
    if (!report.read_short.empty())
        out << "read: " << report.read_short << " after line " << report.lines
            << "; the verdicts are those of the lines read\n";
    if (const std::string capture = capture_text(report); !capture.empty())
        out << "capture: " << capture << "\n";
    if (runs.size() > 1)
        out << "runs: " << runs.size() << " in one log, each judged on its own\n";
    for (const Run *run : runs) {
        // The run's heading and its own result appear only when there are several runs; for a
        // single one the closing result says it already.
        if (runs.size() > 1)
            out << "\nrun " << run->number << ", lines " << run->first_line << "-" << run->last_line << ":\n";
        run_header(out, *run);
        run_counts(out, *run);
        run_sleeps(out, *run, live_run(live, *run));
        run_residency(out, *run);
        run_devices(out, *run);
        if (runs.size() > 1)
            out << "run " << run->number << " result: " << result_text(run->exit_status(), {run}) << "\n";
    }
    if (runs.size() > 1)
        out << "\n";
    // The closing result takes the report's exit status and all its runs together, so the untold
    // sleeps in it are summed over the log: 1 in one run and 2 in another give 3.
    out << "result: " << result_text(report.exit_status(), runs) << "\n";
    return out.str();
}

} // namespace quorvel_report
