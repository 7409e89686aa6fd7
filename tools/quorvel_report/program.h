// The pieces of the quorvel-report program that its two modes share: the
// options, the result files, and what is done with each decided sleep.
#ifndef QUORVEL_REPORT_PROGRAM_H
#define QUORVEL_REPORT_PROGRAM_H

#include "kernel_evidence.h"
#include "outputs.h"
#include "run_model.h"

#include <functional>
#include <optional>
#include <string>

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
};

// "quorvel-report: cannot WHAT PATH: <errno text>" on standard error.
void cannot(const char *what, const std::string &path);
// The summary, the help or the version on standard output; a failed write
// is an error with its cause, not a silent success.
bool flush_stdout(const char *what);
// The outputs that need the whole log, and the JUnit cases gathered on the way.
bool write_outputs(const Options &o, const Report &report, JunitWriter &junit);
// What is done with each sleep and each run as soon as it is decided;
// before_lava runs before each LAVA case is reported.
ParserEvents report_events(const Options &o, JunitWriter &junit, std::function<void()> before_lava);

// The two modes: a saved log (or standard input), and --live behind quorvel.
int run_file(const Options &o);
int run_live(const Options &o);

} // namespace quorvel_report

#endif
