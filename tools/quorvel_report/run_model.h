// The model of one quorvel run rebuilt from its console log: the run
// parameters, the awake and sleep phases, the counter readings, the error
// lines and how the run ended, with a verdict for every sleep phase.
//
// RunBuilder takes the log one line at a time, so that the same code reads a
// saved log and follows a live run in a pipe.
#ifndef QUORVEL_REPORT_RUN_MODEL_H
#define QUORVEL_REPORT_RUN_MODEL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// What one time-stamped message of quorvel's log is.
enum class MessageKind {
    option_echo,   // "sleep opt: ", "wakeup opt: ", "loop n opt: "
    default_set,   // "<name> set default: N"
    rtc_ok,        // "rtc init is ok"
    counter_path,  // "sleep cnt file:(...)"
    summary,       // "s_sleep_time =(S), s_wakeup_time =(W), loop_n = (N)"
    lock_step,     // the progress lines of get_wake_lock, except its first
    lock_start,    // "get_wake_lock start"
    release_step,  // the progress lines of release_wake_lock
    read_counter,  // "read_sleep_cnt_1", "read_sleep_cnt_2"
    buf,           // "buf:..." (the keyword-layout counter file, echoed)
    status_sleep,  // "status:(sleep)"
    run_counts,    // "test:s_run_counts = (N)"
    counter_value, // "s_sleep_cnt= N"
    status_wakeup, // "status:(wakeup)"
    finish,        // "sleep/wakeup test is finish !"
    interrupted,   // "run interrupted by SIG<NAME>, N sleep entries left"
    force_suspend, // the forced-suspend worker's progress lines
    startup_error, // an error line after which quorvel ends at start-up
    read_fail,     // "read s_sleep_cnt fail"
    error,         // any other recognised "-E-" line
    unrecognised,  // a time-stamped line quorvel does not print
};

struct Message {
    int line = 0;      // its first line, 1-based
    int last_line = 0; // its last line (continuation lines included)
    std::string stamp; // "YYYY-MM-DD HH:MM:SS"
    int64_t time = 0;  // the stamp in seconds (of the civil calendar, no time zone)
    bool is_error = false;
    std::string text; // after the level tag; continuation lines joined with '\n'
    MessageKind kind = MessageKind::unrecognised;
    std::string error_kind;            // for error lines: what kind of error, for the summary
    std::optional<int64_t> arrival_ms; // --live: CLOCK_BOOTTIME when it arrived
};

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

enum class PhaseKind { awake, sleep };

struct Phase {
    PhaseKind kind = PhaseKind::awake;
    int number = 0;     // sleep phases 1..N, awake phases 1..N
    int first_line = 0; // log lines of the phase
    int last_line = 0;
    // Time stamps of the phase's own start and end: a sleep phase runs from
    // its "status:(sleep)" to the first line of the wake transition (the
    // alarm), an awake phase from the arming of its alarm ("status:(wakeup)",
    // or the end of the start-up wake lock) to the next "status:(sleep)".
    std::optional<int64_t> start_time, end_time;
    std::string start_stamp, end_stamp;
    std::optional<int64_t> start_ms, end_ms; // --live arrival times of the same lines
    bool ended = false;                      // its end is in the log
    bool interrupted = false;                // the interruption line fell in it
    std::vector<size_t> errors;              // indices into Run::messages

    // Awake phases begun by a wake transition: that transition's reading.
    bool has_reading = false;
    bool reading_failed = false; // "read s_sleep_cnt fail" came before the value
    std::optional<int> reading;
    int wake_end_line = 0; // the line of its "status:(wakeup)"

    // Sleep phases.
    std::optional<Snapshot> live_before, live_after;
    Verdict verdict = Verdict::unknown;
    std::string reason; // why the verdict is what it is
    std::vector<std::string> notes;
    std::optional<int> counter_before, counter_after;
    bool decided = false;

    std::optional<int64_t> seconds() const;
    std::optional<int64_t> millis() const;
};

enum class Ending { finished, interrupted, startup_failed, cut_off };
const char *ending_name(Ending e); // "finished", "interrupted", "start-up failed", "cut off"

struct Parameters {
    std::optional<int> sleep_time, wakeup_time, count; // from the summary line
    std::optional<std::string> counter_file;           // from "sleep cnt file:(...)"
    bool from_summary = false;
};

struct LogLine {
    int number = 0;
    std::string text;
};

struct Run {
    Parameters params;
    std::vector<std::string> lines; // every line read, without its line end
    std::vector<Message> messages;
    std::vector<Phase> phases;
    std::vector<size_t> startup_errors; // errors before the first phase
    std::vector<size_t> end_errors;     // errors after the run's end
    std::vector<LogLine> unrecognised;
    Ending ending = Ending::cut_off;
    std::string ending_detail;         // the start-up error, the signal, or the last line seen
    int ending_line = 0;               // the line that says so (the last line seen when cut off)
    std::optional<std::string> signal; // interrupted: "SIGINT"
    std::optional<int> entries_left;   // interrupted: sleep entries left
    bool live = false;
    std::optional<Snapshot> live_start, live_end;
    std::vector<std::string> unavailable; // --live: files that could not be read

    bool is_quorvel_log() const; // at least one message quorvel prints
    std::vector<const Phase *> sleeps() const;
    int count(Verdict v) const;
    int error_count() const;
    std::map<std::string, int> errors_by_kind() const;
    // 0: every verifiable sleep passed and the run finished; 1: a sleep
    // failed or the run did not finish; 2: not a quorvel log.
    int exit_status() const;
};

// Builds a Run from log lines.
class RunBuilder
{
  public:
    // live: the run is followed by --live, whose snapshots feed the verdicts.
    explicit RunBuilder(bool live = false);

    // One line without its line end (a trailing '\r' is dropped too).
    // arrival_ms is the --live CLOCK_BOOTTIME reading when it arrived.
    void add_line(const std::string &line, std::optional<int64_t> arrival_ms = std::nullopt);
    // Sleep phases whose wake transition has completed since the last call
    // (by their index in Run::phases).
    std::vector<size_t> take_woken();

    // --live evidence: before the first sleep, at every "status:(wakeup)",
    // and after the run's end.
    void set_start_snapshot(const Snapshot &s);
    void set_wake_snapshot(size_t sleep_phase, const Snapshot &s);
    void set_end_snapshot(const Snapshot &s);
    void add_unavailable(const std::string &what);

    // Decides one sleep phase now (for --live, right after its wake-up).
    const Phase &decide(size_t sleep_phase);
    // The end of the log: settles the ending and decides every sleep phase.
    Run &finish();
    Run &run()
    {
        return run_;
    }
    bool finished_seen() const
    {
        return run_.ending == Ending::finished && ended_;
    }
    bool ended() const
    {
        return ended_;
    }

  private:
    void apply(Message &m);
    void attribute_error(size_t index);
    void begin_wake(const Message &m);
    Phase *current();
    void judge(size_t index);

    Run run_;
    bool ended_ = false; // finish, interruption or a fatal start-up error seen
    bool startup_failed_ = false;
    int current_ = -1;     // index of the phase in effect, -1 before the first
    bool in_wake_ = false; // a wake transition began and its "status:(wakeup)" has not come
    std::vector<size_t> woken_;
};

// Builds the run of a whole log text.
Run parse_log(const std::string &text);

} // namespace quorvel_report

#endif
