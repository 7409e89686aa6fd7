// The runs of quorvel rebuilt from a console log: their parameters, a
// verdict for every sleep phase, their errors and how each run ended. A log
// may hold several runs (a re-run appended after a power cycle); each is
// judged on its own.
//
// LogParser takes the log one line at a time and keeps only what is
// reported: counts and aggregates of every run, and the full record of the
// sleeps that failed or stayed unknown. A sleep is decided as soon as its
// wake transition is over, and handed to the caller then, so that the same
// code reads a saved log and follows a live run in a pipe; in a saved log
// with the kernel's lines, once the first line of the kernel's next suspend
// attempt after it has come too (Sleep::kernel_after_wake). Sleeps and
// phases are handed on in order either way.
#ifndef QUORVEL_REPORT_RUN_MODEL_H
#define QUORVEL_REPORT_RUN_MODEL_H

#include "console/grammar.h"
#include "console/kernel_line.h"
#include "model/after_wake.h"
#include "model/console_excerpt.h"
#include "model/device_times.h"
#include "model/failure_class.h"
#include "model/kernel_fold.h"
#include "model/kernel_lines.h"
#include "model/residency.h"
#include "model/run_status.h"
#include "model/thresholds.h"
#include "model/timeline.h"
#include "model/verdict_letters.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_report
{

// One interrupt line of /proc/interrupts: the sum over the CPUs and the
// action's name (the last word, "rtc-pl031").
struct IrqCount {
    long long count = 0;
    std::string name;
};

// A wakeup source of /sys/class/wakeup/wakeupN/: its name (the device's,
// "00:05"), the driver of its device ("rtc_cmos"; empty for a virtual one)
// and how many wakeup events it has signalled.
struct WakeupSource {
    std::string name, driver;
    long long events = 0;
};

// What --live reads from the kernel at a moment: at the start and end of the
// run, when a sleep phase has been entered and when it ends.
struct KernelReading {
    int64_t boot_ms = 0; // CLOCK_BOOTTIME
    int64_t mono_ms = 0; // CLOCK_MONOTONIC
    // /sys/power/suspend_stats: success, fail and the failed_* counters.
    std::map<std::string, long long> stats;
    std::optional<std::string> last_failed_dev, last_failed_step;
    std::optional<long long> last_failed_errno;
    std::optional<long long> wakeup_count; // /sys/power/wakeup_count
    std::optional<long long> counter;      // the sleep counter file
    std::map<int, IrqCount> irqs;          // numbered interrupts only (IPIs left out)
    std::optional<long long> pm_wakeup_irq;
    std::map<std::string, WakeupSource> wakeup_sources; // by wakeupN
    Residency residency;                                // the cpuidle states and residency counters

    // A suspend_stats counter, when it could be read.
    std::optional<long long> stat(const std::string &name) const
    {
        auto it = stats.find(name);
        return it == stats.end() ? std::nullopt : std::optional<long long>(it->second);
    }
};

// What --live read of a run as a whole: the readings at its start and end,
// and the files that could not be read.
struct LiveRun {
    std::optional<KernelReading> start, end;
    std::vector<std::string> unavailable;
};

enum class Verdict { pass, fail, unknown };
const char *verdict_name(Verdict v); // "PASS", "FAIL", "UNKNOWN"

enum class Ending { finished, interrupted, startup_failed, cut_off };
const char *ending_name(Ending e); // "finished", "interrupted", "start-up failed", "cut off"

// A recognised error line.
struct ErrorLine {
    int line = 0;
    std::string stamp;
    std::string kind;  // what kind of error, for the summary
    std::string text;  // after the level tag, continuation lines joined with '\n'
    std::string where; // "start-up", "awake 2", "sleep 3", "after the end"
};

struct LogLine {
    int number = 0;
    std::string text;
};

// A step of the wall clock that stamps quorvel's lines (NTP, an RTC reset),
// found against a clock that does not step: where it fell ("sleep 2",
// "awake 4"; "sleep 2 or awake 3" where the stamps cannot tell which), its
// size in whole seconds and what it was found against ("CLOCK_BOOTTIME",
// "the kernel log's stamps", "the phase asked for" for a jump beyond any
// phase). No length is taken across it.
struct ClockStep {
    std::string where;
    int64_t seconds = 0;
    std::string against;
};

// One sleep phase, decided: from its "status:(sleep)" to the first line of
// the wake transition that ends it (the alarm).
struct Sleep {
    int number = 0;
    int first_line = 0, last_line = 0;
    std::string start_stamp, end_stamp;
    std::optional<int64_t> start_time, end_time; // the stamps in seconds
    std::optional<int64_t> start_ms, end_ms;     // --live: CLOCK_BOOTTIME when its lines arrived
    bool ended = false;                          // its wake-up is in the log
    bool interrupted = false;                    // the interruption line fell in it
    Verdict verdict = Verdict::unknown;
    std::string reason;
    // A failed sleep's class, set with its verdict where the cause is
    // decided; none for a sleep that did not fail.
    std::optional<FailureClass> failure;
    std::vector<std::string> notes;
    // The wall clock's steps found in it (and, in a saved log, in the awake
    // phase after it, which the kernel's stamps across both show).
    std::vector<ClockStep> clock_steps;
    // What it shows of the run as a whole, for the run's notes (Run::notes):
    // a counter jump no phase can hold.
    std::vector<std::string> run_notes;
    std::optional<int> counter_before, counter_after;
    std::optional<KernelReading> live_before, live_after;
    std::vector<ErrorLine> errors;
    // The console's lines of it, up to its "status:(wakeup)": its first and
    // last ones, for display (console, while it is read; lines, once decided).
    ConsoleExcerpt console;
    std::string lines;
    // Its kernel lines (a saved log's from the awake phase before it on,
    // --live's /dev/kmsg records from the wake-up before it on), kept once
    // decided only for a failed or unknown sleep, within the run's bound.
    KernelLines kernel_lines;
    // --live: the board's check after its wake-up (--after-wake).
    std::optional<AfterWakeCheck> after_wake;
    // The kernel's events of it in a saved log, folded as they came (the
    // console's kernel lines from the awake phase before it on); given to
    // its judgement, then let go.
    KernelFold kernel;
    // A saved log: the first line of the kernel's next suspend attempt after
    // its wake transition (normally the next sleep's suspend entry), its
    // stamp, and quorvel's stamp of the same moment, in seconds: across the
    // phase from its status:(sleep) to them, the wall clock counted the time
    // asleep and a kernel log clock that stops in suspend did not.
    std::string kernel_after_wake;
    KernelStamp kernel_after_wake_stamp;
    std::optional<int64_t> kernel_after_wake_time;
    // A damaged line in it (its number): a line of quorvel's that a kernel
    // line broke and that could not be rejoined, one garbled on the way (a
    // NUL, an overrun), or a kernel line whose numbers do not fit; or its own
    // lost "status:(sleep)" (-1 when no damaged line shows where). What
    // happened to the line, for its reason.
    int damaged_line = 0;
    const char *damage = "";
    // A damaged line of the wake-up before it that took that wake-up's
    // counter reading, its reading before (0: none), and what happened to it.
    int damaged_before = 0;
    const char *damage_before = "";
    // The kernel's phase and device times, where it logged them (every
    // device's totals only until the run's ranking has them).
    SleepDeviceTimes device_times;
    // The kernel's side as the page shows it beside the reason: what woke
    // the device (an interrupt, a wakeup source; "" when nothing says), and
    // the suspend attempt's entry and exit on the kernel log's clock.
    std::string woken_by;
    std::optional<int64_t> kernel_entry_us, kernel_exit_us;
    // --live: how deep it went, from the readings around it.
    std::optional<SleepResidency> residency;

    // Its length, when both ends are known and the clock did not jump.
    std::optional<int64_t> seconds, millis;
};

// Any phase, awake or asleep, as it ends: for checks of the phases' lengths.
// An awake phase runs from the arming of its alarm ("status:(wakeup)", or
// the end of the start-up wake lock) to the next "status:(sleep)".
enum class PhaseKind { awake, sleep };
struct Phase {
    PhaseKind kind = PhaseKind::awake;
    int number = 0;
    std::string start_stamp, end_stamp;
    bool ended = false;
    std::optional<int64_t> seconds; // when both ends are known and the clock did not jump
};

struct Parameters {
    std::optional<int> sleep_time, wakeup_time, count; // from the summary line
    std::optional<std::string> counter_file;           // from "sleep cnt file:(...)"
    bool from_summary = false;
};

// A kernel error outside the sleeps (the start-up's, an awake phase's):
// where it fell ("before sleep 3", "after sleep 10") and what it was.
struct OutsideKernelError {
    std::string where;
    KernelError error;
};

struct Run {
    static constexpr size_t kMaxListed = 100; // errors and unrecognised lines listed, each

    int number = 1; // in the log, from 1
    int first_line = 0, last_line = 0;
    bool quorvel = false; // holds at least one message quorvel prints
    Parameters params;
    std::string first_stamp;
    Ending ending = Ending::cut_off;
    std::string ending_detail;         // the start-up error, the signal, or the last line seen
    int ending_line = 0;               // the line that says so (the last line seen when cut off)
    std::optional<std::string> signal; // interrupted: "SIGINT"
    std::optional<int> entries_left;   // interrupted: sleep entries left

    VerdictLetters verdicts;
    // The sleeps that failed or stayed unknown, the first kMaxListed of each
    // (the outputs that list them all take them as they are decided).
    std::vector<Sleep> reported;
    // The passed sleeps with notes or errors of their own: how many, and the
    // first kMaxListed.
    int noted_passes = 0;
    std::vector<Sleep> noted;
    int counts[3] = {0, 0, 0}; // by Verdict
    // The unknown sleeps after the first, and whether the last one decided
    // is one of them (untold_sleeps()).
    int unknown_after_first = 0;
    bool last_unknown = false;
    std::array<int, kFailureClasses> failed_by_class{};
    int readings = 0; // wake transitions that read the counter
    std::optional<int> first_reading, last_reading;
    int timed_sleeps = 0;     // sleeps of known length
    double sleep_seconds = 0; // their lengths summed
    Timeline timeline;
    DeviceRanking devices;    // the devices the kernel timed, over the run's sleeps
    ResidencyTally residency; // --live: the deepest state each CPU entered, over the run's sleeps

    int errors = 0;
    std::map<std::string, int> errors_by_kind;
    std::vector<ErrorLine> error_lines; // the first kMaxListed
    std::vector<ErrorLine> startup_errors;
    int unrecognised = 0;
    std::vector<LogLine> unrecognised_lines; // the first kMaxListed, each cut to 200 bytes
    // The kernel's and the boot loader's lines on a shared serial console.
    int kernel_lines = 0;
    // The failed and unknown sleeps' kernel lines kept, at most
    // kKeptKernelBytes in a run: their bytes, and the sleeps past the
    // bound, which keep none.
    static constexpr size_t kKeptKernelBytes = 2 << 20;
    size_t kept_kernel_bytes = 0;
    int sleeps_without_kernel_lines = 0;
    // Lines of quorvel's that a kernel line broke in two: rejoined from
    // their pieces, or damaged (their numbers, the first kMaxListed), as
    // are kernel lines whose numbers are out of range.
    int rejoined_lines = 0;
    std::vector<int> damaged_lines;
    // A finished run whose sleep entries in the log differ from its
    // loop_n: how many the log shows.
    std::optional<int> entries_shown;
    // The wall clock's steps in any phase, the first kMaxListed.
    std::vector<ClockStep> clock_steps;
    // What the run shows beyond its sleeps' verdicts (a counter that jumped,
    // an awake phase far longer than asked), the first kMaxListed.
    std::vector<std::string> notes;
    // The kernel's errors outside the sleeps, noted and failing none: how
    // many error lines, and the first kMaxListed errors.
    int kernel_error_lines_outside = 0;
    std::vector<OutsideKernelError> kernel_errors_outside;

    bool live = false; // followed by --live, whose readings are the outputs' too (LiveRun)

    int sleeps() const
    {
        return counts[0] + counts[1] + counts[2];
    }
    int count(Verdict v) const
    {
        return counts[static_cast<int>(v)];
    }
    // Whether lines of quorvel's in it are damaged (by a kernel line, a NUL,
    // a UART overrun) or a sleep's entry line is missing.
    bool damaged() const;
    // The sleeps whose verdicts the damaged line cost (none, as in the
    // start-up): the sleep it falls in, or the one after an awake phase, and
    // the one after a wake-up whose counter reading it took. A damaged sleep
    // is always reported: its pass is unknown.
    std::vector<int> sleeps_damaged_by(int line) const;
    // The unknown sleeps between the run's first and its last (so far),
    // which the log could have told: quorvel reads the counter after every
    // sleep but the last, and before every one but the first.
    int untold_sleeps() const
    {
        return unknown_after_first - (last_unknown ? 1 : 0);
    }
    // kPassed, kFailed (also a finished run whose log shows fewer or more
    // sleep entries than its loop_n), kNotQuorvel, kNothingVerified (the
    // run finished and no sleep failed, but none was confirmed either), or
    // kVerifiedExceptUntold (damaged(), or untold_sleeps()).
    int exit_status() const;
};

// The whole log: its runs in order. A log without a line quorvel prints
// has one run that is not quorvel's.
struct Report {
    std::vector<Run> runs;
    int lines = 0;
    // How the capture came: "gzip", "xz", "zstd" or empty; the capture
    // tool's prefix taken off every line ("ISO time stamps", ...) or empty;
    // whether ANSI colour codes were taken out.
    std::string compression, capture_prefix;
    bool colour_codes = false;
    // What the kernel's boot banner said: its release ("6.1.0-61-arm64") and
    // the board ("Machine model: ..."), the first of each; empty without one.
    std::string kernel_release, machine;
    // A LAVA job log: lines of quorvel's that LAVA split across two records, rejoined.
    int rejoined_records = 0;
    // Why the reading ended before the input did ("interrupted by SIGTERM",
    // "the file shrank while it was read: ..."), or empty.
    std::string read_short;

    bool is_quorvel_log() const;
    // The runs that hold quorvel's messages (all of them in a quorvel log).
    std::vector<const Run *> quorvel_runs() const;
    // The worst of the runs (worse_status).
    int exit_status() const;
};

struct KernelFacts;
struct SleepFacts;

// What decides a sleep from its facts: the judgement's judge(), which the
// modes give the parser (the model reads the log and does not judge).
using JudgeSleep = void (*)(Sleep &, const SleepFacts &, const Thresholds &);

// What the parser tells its caller as it goes.
struct ParserEvents {
    // A sleep phase was entered (its "status:(sleep)"), or the wake
    // transition that ends it began (its first line): called before the
    // parser hands on anything else of the line.
    std::function<void(const Run &, const Sleep &)> sleep_entered;
    std::function<void(const Run &, const Sleep &)> wake_started;
    // The kernel's facts of a sleep about to be judged, as the mode
    // gathered them (none: the sleep is judged by quorvel's lines alone).
    std::function<void(const Run &, const Sleep &, KernelFacts &)> kernel_facts;
    // A sleep was decided.
    std::function<void(const Run &, const Sleep &)> sleep_decided;
    // A kernel line (or a boot loader's) of the sleep whose lines are being
    // gathered: the sleep in effect, or between two sleeps the next one, as
    // Sleep::kernel_lines has them. kernel_lines_ended: the sleep's lines are
    // all in, the next line is another sleep's (or, once a run is done, no
    // sleep's). Every line as it comes, for files that hold them all.
    std::function<void(const Run &, std::string_view)> kernel_line;
    std::function<void(const Run &, const Sleep &)> kernel_lines_ended;
    // A phase is over (or the run ended in it).
    std::function<void(const Run &, const Phase &)> phase_ended;
    // A run is over (its last sleep decided): the next line is another run's,
    // or the log ended.
    std::function<void(const Run &)> run_done;
};

class LogParser
{
  public:
    // judge decides each sleep; live: the run is followed by --live (its
    // readings come with the kernel's facts).
    explicit LogParser(JudgeSleep judge, ParserEvents events = {}, Thresholds thresholds = {}, bool live = false);
    ~LogParser();
    LogParser(const LogParser &) = delete;
    LogParser &operator=(const LogParser &) = delete;

    // One line without its line end; too_long: it was cut at kMaxLineLength.
    // arrival_ms is the --live CLOCK_BOOTTIME reading when it arrived. The
    // line's pieces (console_splicer.h) are read in the order they were
    // written, a kernel line that broke into it before it.
    void add_line(std::string_view line, bool too_long = false, std::optional<int64_t> arrival_ms = std::nullopt);
    // A kernel line from outside the log (--live's /dev/kmsg records): kept
    // with the lines of the sleep it falls in, as the log's own are, and no
    // evidence here (the mode folds it into the sleep's facts).
    void add_kernel_record(std::string_view line);
    // A run of bytes without a line end inside the log, cut at
    // kMaxLineLength: a damaged line, whose phase cannot be told.
    void add_burst(std::string_view line);
    // A line of the capture that is not the console's (a LAVA log's own):
    // it only keeps the numbers of the lines after it.
    void skip_line();

    // The run being read, and the report so far.
    const Run &current() const;
    const Report &report() const;
    // Whether the run being read has printed its finish line.
    bool finished_seen() const;
    // The reading ends before the input does, for why: the report says so,
    // and the sleep the log ends in is unknown, not failed.
    void stopped_short(std::string why);
    // The end of the log: settles the last run's ending and decides its sleeps.
    Report &finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorvel_report

#endif
