// What the tests of quorvel-report share: running the program, reading its
// JSON and JUnit, and writing logs as quorvel prints them.
#ifndef QUORVEL_TESTS_REPORT_SUPPORT_H
#define QUORVEL_TESTS_REPORT_SUPPORT_H

#include "scratch.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ReportResult {
    int status = -1;
    std::string out, err;
};

// Runs quorvel-report with args, its output captured in dir; stdout_path
// sends its standard output elsewhere (for example /dev/full).
ReportResult run_report(const std::vector<std::string> &args, const ScratchDir &dir,
                        std::vector<std::pair<std::string, std::string>> env = {}, const std::string &stdout_path = "");

int xmllint(const std::string &file);

// The LAVA signal lines of the output.
std::vector<std::string> lava_lines(const std::string &text);

// A reported (failed or unknown) sleep of a run in the JSON model, by its number.
const nlohmann::json &reported(const nlohmann::json &run, int number);

// A reported sleep's class in the JSON model, "" for none.
std::string json_class(const nlohmann::json &sleep);

// The sleeps' letters of every run in the JSON model, "/" between runs.
std::string json_verdicts(const nlohmann::json &j);

// The JUnit file agrees with the JSON model: a suite per run with a case per
// sleep and one for its ending, and counts that add up at both levels.
void expect_junit_matches(const std::string &file, const nlohmann::json &j);

// A quorvel log as quorvel prints it, line by line, on a clock the test moves.
class QuorvelLog
{
  public:
    explicit QuorvelLog(int64_t start = 1772445600); // 2026-03-02 10:00:00

    QuorvelLog &line(const std::string &level_and_text); // "-D- ..." stamped now
    QuorvelLog &raw(const std::string &text);            // a line as it is
    QuorvelLog &advance(int64_t seconds);
    QuorvelLog &startup(int sleep, int wake, int count, const std::string &counter_file = kLineCounterFile);
    // The sleep transition with count entries left afterwards; then the
    // sleep phase passes.
    QuorvelLog &sleep(int seconds, int left);
    // A wake transition reading the line-layout counter (nothing: a failed read).
    QuorvelLog &wake(std::optional<int> counter, int awake_seconds);
    // One reading the keyword layout: its file text, and the count quorvel prints.
    QuorvelLog &wake_keyword(const std::string &file_text, int printed, int awake_seconds);
    QuorvelLog &finish();
    // A whole run of count cycles whose counter starts at first and does not
    // move in the sleeps listed in missed.
    QuorvelLog &run(int count, int first, const std::vector<int> &missed = {}, bool finished = true);

    // The lines with the given line end.
    std::string text(const std::string &line_end = "\n") const;

    static constexpr const char *kLineCounterFile = "/proc/qelt-debugstat/slp_cnt";
    static constexpr const char *kKeywordCounterFile = "/proc/qelt_pdbg/slp_info/AP";

  private:
    std::vector<std::string> lines_;
    int64_t now_;
    int sleep_ = 1, wake_ = 1;
};

#endif
