// A capture as it reaches the report: bytes, perhaps compressed
// (decompression.h), into lines, each perhaps with a capture tool's prefix
// and ANSI colour codes (capture_prefix.h) or in a LAVA job log's records
// (lava_records.h), and the console's lines handed to a sink. Memory stays
// bounded: the decoders work on fixed buffers and only the first lines are
// kept, to tell the prefix.
#ifndef QUORVEL_REPORT_CAPTURE_READER_H
#define QUORVEL_REPORT_CAPTURE_READER_H

#include "input/capture_sink.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel_report
{

// How the capture came, as the reader found it.
struct CaptureInfo {
    std::string compression; // "gzip", "xz", "zstd"; empty for none
    std::string prefix;      // the capture tool's prefix ("ISO time stamps", ...); empty for none
    bool colour_codes = false;
    // A LAVA job log: lines of quorvel's that LAVA split across two records, rejoined.
    int rejoined_records = 0;
    // Why the reading ended before the input did ("interrupted by SIGTERM",
    // ...), or empty.
    std::string read_short;
};

class CaptureReader
{
  public:
    // max_output bounds the bytes decoded from a compressed capture (the
    // fuzzer's bound on a decompression bomb); the rest is not read.
    explicit CaptureReader(CaptureSink sink, uint64_t max_output = UINT64_MAX);
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    // The next bytes of the capture; false when no more is to be read: its
    // compressed data is corrupt or it is no text.
    bool feed(const char *data, size_t size);
    // The end of the capture, its last lines handed over: false when it is
    // no text, or when its compressed data is cut short or corrupt before
    // anything was decoded. Compressed data cut short or corrupt after that
    // ends the reading there, for the reason in info().read_short.
    bool finish();
    // The reading ends before the input does, for why: the sleep it leaves
    // open is not known to have failed.
    void stopped_short(std::string why);
    // How the capture came (whole once finish() is done).
    const CaptureInfo &info() const;
    // What is wrong with the compressed data, or with the text.
    const std::string &error() const;
    // Whether the capture is no text: kMaxLineGap bytes before its first
    // line end (/dev/zero, a binary), of which no more is read. After lines
    // such a run is damage inside the log (CaptureSink::burst_line), and
    // the reading goes on.
    bool not_text() const;
    static constexpr uint64_t kMaxLineGap = 16ull << 20;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorvel_report

#endif
