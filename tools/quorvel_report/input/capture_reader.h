// A capture as it reaches the report: bytes, perhaps compressed (gzip, xz,
// zstd, told by their magic bytes), into lines, each perhaps with a capture
// tool's prefix (ISO time stamps, grabserial's, syslog's priority, a LAVA
// job log's entries) and ANSI colour codes, and the console's lines left
// for the parser. Memory stays bounded: the decoders work on fixed buffers
// and only the first lines are kept, to tell the prefix.
#ifndef QUORVEL_REPORT_CAPTURE_READER_H
#define QUORVEL_REPORT_CAPTURE_READER_H

#include "model/run_model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel_report
{

class CaptureReader
{
  public:
    // max_output bounds the bytes decoded from a compressed capture (the
    // fuzzer's bound on a decompression bomb); the rest is not read.
    explicit CaptureReader(LogParser &parser, uint64_t max_output = UINT64_MAX);
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    // The next bytes of the capture; false when its compressed data is corrupt.
    bool feed(const char *data, size_t size);
    // The end of the capture: false when its compressed data is cut short
    // or corrupt. The report is the parser's, with how the capture came.
    bool finish();
    // The reading ends before the input does (why: "interrupted by SIGTERM",
    // ...): the sleep it leaves open is not known to have failed.
    void stopped_short(std::string why);
    Report &report();
    // What is wrong with the compressed data, or with the text.
    const std::string &error() const;
    // Whether the capture is no text: kMaxLineGap bytes without a line end
    // (/dev/zero, a binary), of which no more is read.
    bool not_text() const;
    static constexpr uint64_t kMaxLineGap = 16ull << 20;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The report of a whole capture in memory (corrupt compressed data ends it).
Report parse_log(std::string_view text, ParserEvents events = {}, uint64_t max_output = UINT64_MAX);

} // namespace quorvel_report

#endif
