// The pieces of the quorvel-report program that its two modes share: the
// options, the result files, and what is done with each decided sleep.
#ifndef QUORVEL_REPORT_PROGRAM_H
#define QUORVEL_REPORT_PROGRAM_H

#include "judgement/sleep_facts.h"
#include "model/run_model.h"
#include "outputs/outputs.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// Exit status for wrong usage or a file that cannot be read or written.
inline constexpr int kUsageError = 3;

struct Options {
    std::string log = "-";
    std::string json, junit, svg, root = "/";
    bool lava = false, live = false;
    bool kernel_times = true; // --live turns the kernel's PM times on for the run
    std::optional<double> final_wait;
    Thresholds thresholds;
    // --fleet: the reports or logs of several boards, and their names.
    std::vector<std::string> fleet, names;
    // --compare: the two reports or fleet JSONs, BASE then NEW.
    std::vector<std::string> compare;
};

// "quorvel-report: cannot WHAT PATH: <errno text>" on standard error.
void cannot(const char *what, const std::string &path);
// The summary, the help or the version on standard output; a failed write
// is an error with its cause, not a silent success.
bool flush_stdout(const char *what);
// CONTENT into the file PATH ("-": standard output), whole or not at all;
// false (said on standard error) when it cannot be written.
bool write_file(const std::string &path, const std::string &content);
// The JSON report of a saved log, as --json writes it; false with errno set
// when the log cannot be read.
bool log_json(const std::string &path, const Thresholds &thresholds, std::string &json);

// How a mode gathers the kernel's facts of a sleep (ParserEvents::kernel_facts).
using FactsSource = std::function<void(const Run &, const Sleep &, KernelFacts &)>;

// The result files (--json, --junit, --svg; "-" is standard output) and
// the LAVA cases, fed as the sleeps are decided. A file is written to a
// temporary file in its directory, then renamed over the old one, so that
// it is always whole; rewrite() also writes them in the middle of a run.
class ResultFiles
{
  public:
    // clock_ms: the milliseconds by which a rewrite's cost is measured
    // (CLOCK_MONOTONIC; a test's own clock).
    explicit ResultFiles(const Options &o, std::function<int64_t()> clock_ms = {});
    // The parser's events: the kernel's facts of each sleep, each sleep's
    // and run's records, its LAVA case, and under --live the files rewritten
    // after it. before_lava runs before each LAVA case is reported.
    ParserEvents events(FactsSource facts, std::function<void()> before_lava);
    // The parser whose report the rewrites write, and under --live what was
    // read of its runs as a whole.
    void follow(const LogParser &parser, const std::map<int, LiveRun> *live = nullptr)
    {
        parser_ = &parser;
        live_ = live;
    }
    // Every file, from the report so far; false when one cannot be written
    // (said on standard error).
    bool write(const Report &report);
    // The JSON file's text, as write() would write it.
    std::string json_text(const Report &report);
    // --live: a rewrite put off because the last one was dear is due in
    // this many ms (-1: none is waiting); rewrite_if_due() makes it once it
    // is, so that the files catch up when the input goes quiet.
    int64_t rewrite_due_in_ms() const;
    void rewrite_if_due();

  private:
    bool write_files(const Report &report, bool say_errors);
    void rewrite();
    // How long the last rewrite's cost asks the next to wait (0: none).
    int64_t wait_before_rewrite_ms() const;

    const Options &o_;
    std::function<int64_t()> clock_ms_;
    JsonWriter json_;
    JunitWriter junit_;
    const LogParser *parser_ = nullptr;
    const std::map<int, LiveRun> *live_ = nullptr;
    int64_t last_start_ms_ = 0, last_cost_ms_ = 0;
    bool put_off_ = false; // sleeps were decided since the last rewrite
    bool failed_ = false;
};

// The two modes: a saved log (or standard input), and --live behind quorvel.
int run_file(const Options &o);
int run_live(const Options &o);
// The fleet view: a row per board from several reports or logs.
int run_fleet(const Options &o);
// Two reports or fleet JSONs compared: exit 1 when the second is worse.
int run_compare(const Options &o);

} // namespace quorvel_report

#endif
