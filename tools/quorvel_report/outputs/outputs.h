// What quorvel-report makes of a log's runs: the human summary, the JSON
// model, the JUnit file, the SVG timeline and the LAVA test cases. Each
// format has a file of its own; JUnit and LAVA take the sleeps one by one as
// they are decided, so that no output needs the whole log in memory.
#ifndef QUORVEL_REPORT_OUTPUTS_H
#define QUORVEL_REPORT_OUTPUTS_H

#include "model/run_model.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quorvel_report
{

// What --live read of a run as a whole, when it was followed live.
const LiveRun *live_run(const std::map<int, LiveRun> *live, const Run &run);

// summary.cpp
// The log's or a run's result as the summary names it: "PASS", "FAIL", ...
const char *result_name(int exit_status);
std::string summary_text(const Report &report, const std::map<int, LiveRun> *live = nullptr);
// A sleep's notes and its own errors ("error at line N: TEXT"), as every
// output shows them beside the sleep.
std::vector<std::string> sleep_remarks(const Sleep &s);
// The run's note of the sleeps whose residency cannot be told, said once:
// "residency cannot be told: WHY; their verdicts do not weigh it".
std::string residency_note(const ResidencyTally &t);

// spool.cpp: a temporary file that keeps an output's records of each run
// as they come, so that no output holds a long run's records in memory; the
// file is written from it as often as wanted.
class Spool
{
  public:
    Spool();
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    void add(const std::string &text);
    // The records added since the last end_run() are one run's.
    void end_run();
    size_t runs_ended() const
    {
        return runs_.size();
    }
    // Copies run i's records to out, but for the first skip bytes;
    // i == runs_ended(): the run in progress.
    bool copy(size_t i, std::FILE *out, long skip = 0);
    // false with errno set once a record could not be kept.
    bool ok() const;

  private:
    std::FILE *file_;
    long run_begin_ = 0;
    std::vector<std::pair<long, long>> runs_;
    int error_ = 0;
};

// result_files.cpp: writes the regular file path whole through fill: into
// a temporary file in its directory, synced, then renamed over it, so that
// a reader, or a board power-cycled right after, finds the old file or the
// new one, never a torn one. kept: the new file's descriptor, left open.
bool replace_file(const std::string &path, const std::function<bool(std::FILE *)> &fill, int *kept = nullptr);

// live_file.cpp: a result file under --live, laid out whole once and then
// kept up to date in place after every sleep: slots of fixed room patched
// as the counts in them change, and records written over the closing tail
// with the new tail after them, in one write, so that the file is well
// formed after each. Slots and tails are padded with spaces, which JSON and
// XML take where each format puts them. A slot that outgrows its room asks
// for the file to be laid out anew.
class LiveFile
{
  public:
    explicit LiveFile(std::string path) : path_(std::move(path))
    {
    }
    ~LiveFile();
    LiveFile(const LiveFile &) = delete;
    LiveFile &operator=(const LiveFile &) = delete;

    // The file anew: fill writes it through put(), out() and slot(), then
    // the tail closes it. false (errno set) when it cannot be written.
    bool lay_out(const std::function<bool()> &fill, const std::string &tail);
    bool put(const std::string &text);
    std::FILE *out()
    {
        return out_;
    }
    // A slot of at least room bytes (its first text written by write, the
    // rest spaces): its number.
    size_t slot(size_t room, const std::function<bool(std::FILE *)> &write);

    // Whether size bytes fit the slot from its byte at; writes text there,
    // blanking what is left of the slot's former text after it.
    bool fits(size_t slot, size_t size, size_t at = 0) const;
    bool patch(size_t slot, const std::string &text, size_t at = 0);
    // Records after the last, and the new tail after them.
    bool append(const std::string &records, const std::string &tail);
    // The updates on the disk: a board that hangs in its next suspend and is
    // power-cycled finds them.
    bool sync();

  private:
    struct Slot {
        off_t begin = 0;
        size_t room = 0, used = 0;
    };
    std::string path_;
    int fd_ = -1;
    std::FILE *out_ = nullptr; // while laid out
    std::vector<Slot> slots_;
    off_t end_ = 0;   // where the tail begins
    size_t tail_ = 0; // its length
};

// json_output.cpp: the model as JSON; bytes that are not UTF-8 are replaced
// by U+FFFD. Per run its parameters, ending, counts, a letter per sleep and
// the full record of every sleep that failed, stayed unknown or passed with
// notes or errors, one record a line.
class JsonWriter
{
  public:
    // The sleep's record kept for the file, and its text as it follows the
    // run's records so far (empty: a plain pass has none).
    std::string add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    // The whole file to out, the run in progress included; false with errno
    // set when it cannot be written.
    bool write(std::FILE *out, const Report &report, const std::map<int, LiveRun> *live = nullptr);
    // --live: the file brought up to date after the sleep just decided
    // (record: add_sleep's text of it), in place where it can be.
    bool update(LiveFile &file, const Report &report, const std::map<int, LiveRun> *live, const Sleep &sleep,
                const std::string &record);

  private:
    bool write_run(std::FILE *out, const Report &report, size_t i, const std::map<int, LiveRun> *live);
    bool lay_out(LiveFile &file, const Report &report, const std::map<int, LiveRun> *live);

    Spool spool_;
    int run_records_ = 0; // of the run in progress
    int laid_run_ = 0;    // the run in progress when the live file was laid out
    size_t head_slot_ = 0, verdicts_slot_ = 0;
};

// junit_output.cpp: one test suite per run, one test case per sleep and one
// for the run's ending (a failure for a run still in progress). The cases
// wait in a spool until the counts are known; passed cases carry their
// reason and notes, failed and unknown ones their log lines too.
class JunitWriter
{
  public:
    // The sleep's case kept for the file, and its text.
    std::string add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    bool write(std::FILE *out, const Report &report);
    // --live: the file brought up to date after the sleep just decided
    // (record: add_sleep's text of it), in place where it can be.
    bool update(LiveFile &file, const Report &report, const std::string &record);

  private:
    bool write_suite(std::FILE *out, const Report &report, size_t i);
    bool lay_out(LiveFile &file, const Report &report);

    Spool spool_;
    int laid_run_ = 0; // the run in progress when the live file was laid out
    size_t head_slot_ = 0, suite_slot_ = 0;
};

// svg_output.cpp: a row per run of its cycles, binned beyond a few hundred,
// with every failed or unknown sleep marked and labelled.
std::string svg_text(const Report &report);

// html_output.cpp: the page of a log's runs, one HTML file that needs
// nothing else (its style, script and data inline): each run on its time
// axis, the counter's growth, the failed, unknown and noted sleeps in a
// table, and each listed sleep's story with its devices' waterfall. Its
// size is bounded however long the run: the time axis in at most kMaxBins
// bins, the table's first kMaxRows sleeps of each run, the stories of the
// sleeps the run keeps (Run::reported, Run::noted), their waterfalls up to
// kMaxPageSpans callbacks in all.
class HtmlWriter
{
  public:
    static constexpr size_t kMaxBins = 4096;
    static constexpr size_t kMaxRows = 2000;
    static constexpr size_t kReasonLength = 300;
    // The callbacks the page's waterfalls draw in all: a hundred sleeps'
    // worth (SleepDeviceTimes::kMaxSpans each), a few MB.
    static constexpr size_t kMaxPageSpans = 20000;

    void add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    // The page, the run in progress included (in_progress: it is still
    // going); board: the board's name where the caller knows it (--fleet).
    std::string page(const Report &report, bool in_progress = false, const std::string &board = "") const;

  private:
    struct Row {
        int number = 0;
        Verdict verdict = Verdict::unknown;
        std::string failure, reason;
    };
    struct RunPage {
        Timeline timeline{kMaxBins};
        std::vector<Row> rows;
        int rows_cut = 0; // the failed, unknown or noted sleeps beyond kMaxRows
    };
    nlohmann::json run_json(const Run &run, const Report &report, const RunPage &page, size_t &spans_left) const;

    std::vector<RunPage> ended_;
    RunPage current_;
};

// The page around its data (a run's: "kind": "run"; a fleet's: "fleet"):
// one style and one script draw both. The data is embedded as JSON, "</"
// escaped so that no text in it can end the script element.
std::string html_page(const std::string &title, const nlohmann::json &data);

// lava_output.cpp: one LAVA test case per sleep ("sleep-N") and one per
// run's ending ("run-end"); runs after the first carry their number
// ("run-2-sleep-N", "run-2-end").
struct LavaCase {
    std::string id;
    std::string result;                     // pass, fail, unknown
    std::optional<std::string> measurement; // seconds
};
LavaCase lava_case(const Run &run, const Sleep &sleep);
LavaCase lava_run_case(const Run &run);
// "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=... RESULT=...[ MEASUREMENT=... UNITS=seconds]>"
std::string lava_signal(const LavaCase &c);
// Reports the case through lava-test-case when it is on PATH, otherwise
// writes its signal line to standard output; when lava-test-case cannot be
// run or fails, says so on standard error and writes the signal line.
void emit_lava(const LavaCase &c);
// Writes all of data to fd (the passed-through log, the signal lines),
// again after EINTR; false when a write fails.
bool write_all(int fd, const char *data, size_t size);

// xml_text.cpp: the text made safe for XML 1.0 (valid UTF-8, and no control
// characters other than tab and line feed), and escaped for a text node or
// an attribute value (whose tabs and line feeds are kept as references).
std::string xml_safe(const std::string &text);
std::string xml_escape(const std::string &text, bool attribute = false);

// The lengths and times of a sleep as the outputs show them.
std::string seconds_text(double s); // "12.345"
std::optional<std::string> sleep_length(const Sleep &s);
std::string run_label(const Run &run, const Report &report); // "" for the only run, "run 2" otherwise

} // namespace quorvel_report

#endif
