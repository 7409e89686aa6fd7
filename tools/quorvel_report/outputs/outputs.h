// What quorvel-report makes of a log's runs: the human summary, the JSON
// model, the JUnit file, the SVG timeline and the LAVA test cases. Each
// format has a file of its own; JUnit and LAVA take the sleeps one by one as
// they are decided, so that no output needs the whole log in memory.
#ifndef QUORVEL_REPORT_OUTPUTS_H
#define QUORVEL_REPORT_OUTPUTS_H

#include "model/run_model.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel_report
{

// What --live read of a run as a whole, when it was followed live.
const LiveRun *live_run(const std::map<int, LiveRun> *live, const Run &run);

// summary.cpp
std::string summary_text(const Report &report, const std::map<int, LiveRun> *live = nullptr);
// A sleep's notes and its own errors ("error at line N: TEXT"), as every
// output shows them beside the sleep.
std::vector<std::string> sleep_remarks(const Sleep &s);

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

// json_output.cpp: the model as JSON; bytes that are not UTF-8 are replaced
// by U+FFFD. Per run its parameters, ending, counts, a letter per sleep and
// the full record of every sleep that failed, stayed unknown or passed with
// notes or errors, one record a line.
class JsonWriter
{
  public:
    void add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    // The whole file to out, the run in progress included; false with errno
    // set when it cannot be written.
    bool write(std::FILE *out, const Report &report, const std::map<int, LiveRun> *live = nullptr);

  private:
    Spool spool_;
};

// junit_output.cpp: one test suite per run, one test case per sleep and one
// for the run's ending (a failure for a run still in progress). The cases
// wait in a spool until the counts are known; passed cases carry their
// reason and notes, failed and unknown ones their log lines too.
class JunitWriter
{
  public:
    void add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    bool write(std::FILE *out, const Report &report);

  private:
    Spool spool_;
};

// svg_output.cpp: a row per run of its cycles, binned beyond a few hundred,
// with every failed or unknown sleep marked and labelled.
std::string svg_text(const Report &report);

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
