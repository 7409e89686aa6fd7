// The records of a LAVA job log ("- {"dt": ..., "lvl": "target", "msg":
// ...}"): the target's are the console's lines, the rest LAVA's own. A
// line of quorvel's that LAVA's read of the serial port ended in the
// middle of is in two records; it is rejoined, also where the read ended
// inside its time stamp, when the two records have the same "dt".
#ifndef QUORVEL_REPORT_LAVA_RECORDS_H
#define QUORVEL_REPORT_LAVA_RECORDS_H

#include "input/capture_sink.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

class LavaRecords
{
  public:
    explicit LavaRecords(const CaptureSink &sink) : sink_(sink)
    {
    }

    // A record, the "- " before it taken off; too_long: the line was cut
    // at kMaxLineLength.
    void record(std::string_view json, bool too_long);
    // A line of the log that is no record of the target's.
    void other_line();
    // The end of the log.
    void finish();
    // The lines of quorvel's rejoined from two records.
    int rejoined() const
    {
        return rejoined_;
    }

  private:
    void target_lines(std::string_view msg, const std::string &dt, bool too_long);
    void release_held();

    const CaptureSink &sink_;
    // The last line of a record, which may go on in the next record.
    std::optional<std::string> held_;
    std::string held_dt_; // the record's "dt"
    int rejoined_ = 0;
};

} // namespace quorvel_report

#endif
