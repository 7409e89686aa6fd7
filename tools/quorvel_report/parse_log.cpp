/*
 * Joins the capture reader to the log parser: the reader pushes lines through a sink into the
 * parser, and once both are finished the reader's facts about the capture are copied into the
 * parser's report.
 */
#include "parse_log.h"

#include "judgement/judge.h"

#include <utility>

namespace quorvel_report
{

// The callbacks hold the parser by reference, so it must outlive the sink.
CaptureSink parser_sink(LogParser &parser)
{
    return {[&parser](std::string_view line, bool too_long) { parser.add_line(line, too_long); },
            [&parser] { parser.skip_line(); }, [&parser](std::string_view line) { parser.add_burst(line); }};
}

Report &finish_parse(LogParser &parser, const CaptureReader &reader)
{
    const CaptureInfo &info = reader.info();
    // Before the end, which decides the sleep the reading left open.
    if (!info.read_short.empty())
        parser.stopped_short(info.read_short);
    Report &report = parser.finish();
    report.compression = info.compression;
    report.capture_prefix = info.prefix;
    report.colour_codes = info.colour_codes;
    report.rejoined_records = info.rejoined_records;
    return report;
}

Report parse_log(std::string_view text, ParserEvents events, uint64_t max_output)
{
    LogParser parser(judge, std::move(events));
    CaptureReader reader(parser_sink(parser), max_output);
    reader.feed(text.data(), text.size());
    reader.finish();
    // Moved out because the report reference comes from the local parser.
    return std::move(finish_parse(parser, reader));
}

} // namespace quorvel_report
