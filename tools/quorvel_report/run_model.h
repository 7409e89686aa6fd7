// The runs of quorvel rebuilt from a console log: their parameters, a
// verdict for every sleep phase, their errors and how each run ended. A log
// may hold several runs (a re-run appended after a power cycle); each is
// judged on its own.
//
// LogParser takes the log one line at a time and keeps only what is
// reported: counts and aggregates of every run, and the full record of the
// sleeps that failed or stayed unknown. A sleep is decided as soon as its
// wake transition is over, and handed to the caller then, so that the same
// code reads a saved log and follows a live run in a pipe.
#ifndef QUORVEL_REPORT_RUN_MODEL_H
#define QUORVEL_REPORT_RUN_MODEL_H

#include "device_times.h"
#include "grammar.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_report
{

// What --live reads from the kernel at a transition.
struct Snapshot {
    int64_t boot_ms = 0;
    std::optional<long long> success; // /sys/power/suspend_stats/success
    std::optional<long long> fail;    // /sys/power/suspend_stats/fail
    std::optional<std::string> last_failed_dev;
    std::optional<long long> last_failed_errno;
    std::optional<long long> wakeup_count; // /sys/power/wakeup_count
    std::optional<long long> counter;      // the sleep counter file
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
    std::vector<std::string> notes;
    std::optional<std::string> clock_jump; // "clock jumped by about N s", also in notes
    std::optional<int> counter_before, counter_after;
    std::optional<Snapshot> live_before, live_after;
    std::vector<ErrorLine> errors;
    std::string lines; // the log lines that decide it, up to its "status:(wakeup)" (bounded)
    // The kernel's phase and device times, where it logged them (every
    // device's totals only until the run's ranking has them).
    SleepDeviceTimes device_times;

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

// The run's cycles in at most kMaxBins bins of equal size, for the timeline.
struct CycleBin {
    int first = 0, cycles = 0; // sleep numbers first .. first + cycles - 1
    int pass = 0, fail = 0, unknown = 0;
    int64_t sleep_seconds = 0;  // summed over the sleeps of known length
    int timed = 0;              // how many of them
    std::optional<int> counter; // the last reading in the bin
};

struct Timeline {
    static constexpr size_t kMaxBins = 256;
    int per_bin = 1;
    std::vector<CycleBin> bins;
    void add(const Sleep &s);
};

struct Parameters {
    std::optional<int> sleep_time, wakeup_time, count; // from the summary line
    std::optional<std::string> counter_file;           // from "sleep cnt file:(...)"
    bool from_summary = false;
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

    std::string verdicts;        // one letter per sleep, in order: P, F, U
    std::vector<Sleep> reported; // the sleeps that failed or stayed unknown
    int counts[3] = {0, 0, 0};   // by Verdict
    int readings = 0;            // wake transitions that read the counter
    std::optional<int> first_reading, last_reading;
    int timed_sleeps = 0;     // sleeps of known length
    double sleep_seconds = 0; // their lengths summed
    Timeline timeline;
    DeviceRanking devices; // the devices the kernel timed, over the run's sleeps

    int errors = 0;
    std::map<std::string, int> errors_by_kind;
    std::vector<ErrorLine> error_lines; // the first kMaxListed
    std::vector<ErrorLine> startup_errors;
    int unrecognised = 0;
    std::vector<LogLine> unrecognised_lines; // the first kMaxListed, each cut to 200 bytes
    // The notes of passed sleeps whose clock jumped, which are not kept in
    // reported: "sleep N: clock jumped by about S s", the first kMaxListed.
    std::vector<std::string> passed_clock_jumps;
    // The same of the kernel's slow device callbacks: "sleep N: kernel: slow
    // suspend: qelt_slp suspend took 1001 ms".
    std::vector<std::string> passed_slow_devices;

    bool live = false;
    std::optional<Snapshot> live_start, live_end;
    std::vector<std::string> unavailable; // --live: files that could not be read

    int sleeps() const
    {
        return static_cast<int>(verdicts.size());
    }
    int count(Verdict v) const
    {
        return counts[static_cast<int>(v)];
    }
    // 0: every verifiable sleep passed and the run finished; 1: a sleep
    // failed or the run did not finish; 2: not a quorvel run.
    int exit_status() const;
};

// The whole log: its runs in order. A log without a line quorvel prints
// has one run that is not quorvel's.
struct Report {
    std::vector<Run> runs;
    int lines = 0;

    bool is_quorvel_log() const;
    // The runs that hold quorvel's messages (all of them in a quorvel log).
    std::vector<const Run *> quorvel_runs() const;
    // The worst of the runs: 2 not a quorvel log, 1 a run failed or did not
    // finish, 0 every run finished without a failed sleep.
    int exit_status() const;
};

// What the parser tells its caller as it goes.
struct ParserEvents {
    // --live: the kernel's state now, taken when a wake transition is over.
    std::function<std::optional<Snapshot>()> wake_snapshot;
    // A sleep has its verdict and may have it amended (by the kernel's
    // evidence) before it counts.
    std::function<void(const Run &, Sleep &)> amend_sleep;
    // A sleep was decided.
    std::function<void(const Run &, const Sleep &)> sleep_decided;
    // A phase is over (or the run ended in it).
    std::function<void(const Run &, const Phase &)> phase_ended;
    // A run is over (its last sleep decided): the next line is another run's,
    // or the log ended.
    std::function<void(const Run &)> run_done;
};

class LogParser
{
  public:
    // live: the run is followed by --live, whose snapshots feed the verdicts.
    explicit LogParser(ParserEvents events = {}, bool live = false);
    ~LogParser();
    LogParser(const LogParser &) = delete;
    LogParser &operator=(const LogParser &) = delete;

    // One line without its line end; too_long: it was cut at kMaxLineLength.
    // arrival_ms is the --live CLOCK_BOOTTIME reading when it arrived.
    void add_line(std::string_view line, bool too_long = false, std::optional<int64_t> arrival_ms = std::nullopt);

    // --live evidence: before the first sleep, and after the log's end.
    void set_start_snapshot(const Snapshot &s);
    void set_end_snapshot(const Snapshot &s);
    // --live: CLOCK_BOOTTIME when the final wait's alarm woke the device from
    // the last sleep of a finished run, which ends that sleep.
    void set_final_wake(int64_t ms);
    void add_unavailable(const std::string &what);

    // The run being read.
    const Run &current() const;
    // Whether the run being read has printed its finish line.
    bool finished_seen() const;
    // The end of the log: settles the last run's ending and decides its sleeps.
    Report &finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The report of a whole log text.
Report parse_log(std::string_view text, ParserEvents events = {});

} // namespace quorvel_report

#endif
