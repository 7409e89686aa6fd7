// The pieces of the quorvel-report program that its two modes share: the
// options, the result files, and what is done with each decided sleep.
#ifndef QUORVEL_REPORT_PROGRAM_H
#define QUORVEL_REPORT_PROGRAM_H

#include "kernel_files.h"
#include "model/run_model.h"
#include "model/sleep_facts.h"
#include "outputs/outputs.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// Exit status for wrong usage or a file that cannot be read or written.
inline constexpr int kUsageError = 3;

struct Options {
    std::string log = "-";
    std::string json, junit, svg, html, root = "/";
    bool lava = false, live = false;
    bool check = false;       // --check: whether a run on this board can prove its sleeps
    bool kernel_times = true; // --live turns the kernel's PM times on for the run
    std::optional<double> final_wait;
    // --keep-kernel: the directory of the failed and unknown sleeps' kernel lines, a file each.
    std::string keep_kernel;
    // --after-wake: the board's check after each wake-up, and its time limit.
    std::string after_wake;
    double after_wake_timeout = 30;
    Thresholds thresholds;
    // --fleet: the reports or logs of several boards, and their names.
    std::vector<std::string> fleet, names;
    // --compare: the two reports or fleet JSONs, BASE then NEW.
    std::vector<std::string> compare;
};

// Whether the result files are refused before anything is read (said on
// standard error): one that is a file the report reads (the same path or
// the same file), two on one path, or one whose target is a symbolic
// link, a FIFO, a device or a directory.
bool outputs_refused(const Options &o);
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
// html: also its page, as --html writes it, under the board's name.
bool log_json(const std::string &path, const Thresholds &thresholds, std::string &json, std::string *html = nullptr,
              const std::string &board = "");

// How a mode gathers the kernel's facts of a sleep (ParserEvents::kernel_facts).
using FactsSource = std::function<void(const Run &, const Sleep &, KernelFacts &)>;

// The result files (--json, --junit, --svg, --html; "-" is standard output) and
// the LAVA cases, fed as the sleeps are decided. A file is written whole to
// a new file in its directory (never one that was there: O_EXCL,
// O_NOFOLLOW), then renamed over the old one; under
// --live it is also brought up to date after every sleep, in place where
// the format lets it be (LiveFile), so that it is whole at every moment.
class ResultFiles
{
  public:
    explicit ResultFiles(const Options &o);
    // The parser's events: the kernel's facts of each sleep, each sleep's
    // and run's records, its LAVA case, and under --live the files updated
    // after it. before_lava runs before each LAVA case is reported.
    ParserEvents events(FactsSource facts, std::function<void()> before_lava);
    // The parser whose report the updates write, and under --live what was
    // read of its runs as a whole.
    void follow(const LogParser &parser, const std::map<int, LiveRun> *live = nullptr)
    {
        parser_ = &parser;
        live_ = live;
    }
    // Every file whole, from the report so far; false when one cannot be
    // written (said on standard error).
    bool write(const Report &report);
    // The JSON file's text, as write() would write it.
    std::string json_text(const Report &report);
    // The page's text, as write() would write it; board: the board's name.
    std::string html_text(const Report &report, const std::string &board = "") const
    {
        return html_.page(report, false, board);
    }

  private:
    void update(const Sleep &sleep, const std::string &json_record, const std::string &junit_record);

    const Options &o_;
    JsonWriter json_;
    JunitWriter junit_;
    HtmlWriter html_;
    std::optional<LiveFile> json_file_, junit_file_;
    bool svg_live_ = false, html_live_ = false;
    std::array<size_t, 4> svg_picture_ = {}; // what the SVG last written shows (update())
    const LogParser *parser_ = nullptr;
    const std::map<int, LiveRun> *live_ = nullptr;
    bool failed_ = false;
    std::unique_ptr<KernelFiles> kernel_files_; // --keep-kernel
};

// The two modes: a saved log (or standard input), and --live behind quorvel.
int run_file(const Options &o);
int run_live(const Options &o);
// The fleet view: a row per board from several reports or logs.
int run_fleet(const Options &o);
// Two reports or fleet JSONs compared: exit 1 when the second is worse.
int run_compare(const Options &o);
// The board checked before a run: exit 1 when a run there cannot prove its sleeps.
int run_check(const Options &o);

} // namespace quorvel_report

#endif
