// A capture read into the parser: the reader's lines go to the parser, and
// the report says how the capture came.
#ifndef QUORVEL_REPORT_PARSE_LOG_H
#define QUORVEL_REPORT_PARSE_LOG_H

#include "input/capture_reader.h"
#include "model/run_model.h"

#include <cstdint>
#include <string_view>

namespace quorvel_report
{

// The parser's lines: the console's, and the capture's other lines counted.
CaptureSink parser_sink(LogParser &parser);

// The end of a capture the reader has finished reading: the parser's report,
// with how the capture came and why its reading stopped short.
Report &finish_parse(LogParser &parser, const CaptureReader &reader);

// The report of a whole capture in memory (corrupt compressed data ends it).
Report parse_log(std::string_view text, ParserEvents events = {}, uint64_t max_output = UINT64_MAX);

} // namespace quorvel_report

#endif
