// The bytes of a capture as they were written: gzip, xz or zstd data, told
// by their magic bytes, decoded on a fixed buffer; any other bytes as they
// are. Memory stays bounded: an xz or zstd stream that asks for more than
// 128 MiB to decode is refused.
#ifndef QUORVEL_REPORT_DECOMPRESSION_H
#define QUORVEL_REPORT_DECOMPRESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel_report
{

enum class Compression { undecided, none, gzip, xz, zstd };

// "gzip", "xz", "zstd"; empty for none.
const char *compression_name(Compression c);

class Decompressor
{
  public:
    using Decoded = std::function<void(const char *data, size_t size)>;
    // decoded takes the bytes as they come out, at most max_output of them
    // (the fuzzer's bound on a decompression bomb); the rest is not read.
    explicit Decompressor(Decoded decoded, uint64_t max_output = UINT64_MAX);
    ~Decompressor();
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    // The next bytes of the capture; false when its compressed data is corrupt.
    bool feed(const char *data, size_t size);
    // The end of the capture: false when its compressed data is cut short or corrupt.
    bool finish();
    Compression compression() const;
    // What is wrong with the compressed data.
    const std::string &error() const;
    // Whether it is cut short: its last stream (or frame) ends before its end.
    bool cut_short() const;
    // The bytes of the capture fed to the decoder before it stopped at an
    // error (where the data is corrupt), and those decoded from them.
    uint64_t consumed() const;
    uint64_t decoded() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorvel_report

#endif
