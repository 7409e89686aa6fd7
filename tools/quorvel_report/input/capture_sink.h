// Where the capture reader hands the lines it read: the console's lines,
// and a mark for each line of the capture that is not the console's, so
// that whoever numbers the lines keeps the capture's numbers.
#ifndef QUORVEL_REPORT_CAPTURE_SINK_H
#define QUORVEL_REPORT_CAPTURE_SINK_H

#include <functional>
#include <string_view>

namespace quorvel_report
{

struct CaptureSink {
    // A line of the console without its line end; too_long: it was cut at kMaxLineLength.
    std::function<void(std::string_view line, bool too_long)> console_line;
    // A line of the capture that is not the console's (a LAVA job log's own entries).
    std::function<void()> other_line;
    // A run of CaptureReader::kMaxLineGap bytes or more without a line end
    // after lines of the console, cut at kMaxLineLength: damage inside the
    // log, not its end.
    std::function<void(std::string_view line)> burst_line;
};

} // namespace quorvel_report

#endif
