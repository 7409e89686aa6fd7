// What quorvel-report makes of a log's runs: the human summary, the JSON
// model, the JUnit file, the SVG timeline and the LAVA test cases. Each
// format has a file of its own; JUnit and LAVA take the sleeps one by one as
// they are decided, so that no output needs the whole log in memory.
#ifndef QUORVEL_REPORT_OUTPUTS_H
#define QUORVEL_REPORT_OUTPUTS_H

#include "run_model.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel_report
{

// summary.cpp
std::string summary_text(const Report &report);

// json_output.cpp: the model as JSON text; bytes that are not UTF-8 are
// replaced by U+FFFD.
std::string json_text(const Report &report);

// junit_output.cpp: one test suite per run, one test case per sleep and one
// for the run's ending. The cases are kept in a temporary file until the
// counts are known.
class JunitWriter
{
  public:
    JunitWriter();
    ~JunitWriter();
    JunitWriter(const JunitWriter &) = delete;
    JunitWriter &operator=(const JunitWriter &) = delete;

    void add_sleep(const Run &run, const Sleep &sleep);
    void end_run(const Run &run);
    // The whole file; false with errno set when it cannot be written.
    bool write(const std::string &path, const Report &report);

  private:
    std::FILE *spool_;
    long run_begin_ = 0;
    std::vector<std::pair<long, long>> runs_; // each run's cases in the spool
    bool spool_failed_ = false;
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
