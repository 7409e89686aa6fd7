// What quorvel-report makes of a Run: the human summary, the JSON model, the
// JUnit file, the SVG timeline and the LAVA test cases.
#ifndef QUORVEL_REPORT_OUTPUTS_H
#define QUORVEL_REPORT_OUTPUTS_H

#include "run_model.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel_report
{

std::string summary_text(const Run &run);
nlohmann::json to_json(const Run &run);
std::string junit_xml(const Run &run);
std::string svg_timeline(const Run &run);

// One LAVA test case: a sleep phase ("sleep-N") or the run's ending ("run-end").
struct LavaCase {
    std::string id;
    std::string result;                     // pass, fail, unknown
    std::optional<std::string> measurement; // seconds
};
LavaCase lava_case(const Phase &sleep);
LavaCase lava_run_case(const Run &run);
// "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=... RESULT=...[ MEASUREMENT=... UNITS=seconds]>"
std::string lava_signal(const LavaCase &c);
// Reports the case through lava-test-case when it is on PATH, otherwise
// writes its signal line (and a line end) to standard output.
void emit_lava(const LavaCase &c);

// The text made safe for XML 1.0: valid UTF-8, and no control characters
// other than tab and line feed.
std::string xml_safe(const std::string &text);

} // namespace quorvel_report

#endif
