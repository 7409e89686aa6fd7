/*
 * Turns a capture that arrives in chunks of any size into plain bytes and hands them to a
 * callback. feed() gathers the first bytes until they settle the compression, then start() sets up
 * the matching library decoder and later chunks go through decode() to that format's loop. The
 * loops share one output buffer and pass it to emit(), which holds the total to max_output.
 * finish() has to follow the last feed(), as it passes on an input too short to decide and tells
 * whether the data stopped mid-stream. The first error sticks: feed() and finish() return false
 * from then on.
 */
#include "input/decompression.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel_report
{

namespace
{

// The most memory an xz or zstd stream may ask for (zstd's own default
// bound for a frame's window; xz -9 needs 65 MiB).
constexpr uint64_t kMaxDecoderMemory = 128ull << 20;
constexpr size_t kOutputBuffer = 65536;

} // namespace

const char *compression_name(Compression c)
{
    switch (c) {
    case Compression::gzip:
        return "gzip";
    case Compression::xz:
        return "xz";
    case Compression::zstd:
        return "zstd";
    default:
        return "";
    }
}

struct Decompressor::State {
    Decoded decoded;
    uint64_t max_output;
    uint64_t output = 0;
    uint64_t input = 0; // the bytes of the capture decoded, up to an error
    std::string error;
    bool cut = false;

    Compression compression = Compression::undecided;
    std::string magic;      // the first bytes, until they tell the compression
    // Kept by the gzip and zstd loops only; for xz, liblzma itself judges the end when finish()
    // asks.
    bool stream_end = true; // the compressed data ends where a stream (or frame) does
    z_stream zlib{};
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DStream *zstd = nullptr;
    // Overwritten by each decoding step, so the callback has to copy what it wants to keep.
    std::vector<char> out = std::vector<char>(kOutputBuffer);

    State(Decoded d, uint64_t max) : decoded(std::move(d)), max_output(max)
    {
    }
    ~State()
    {
        // inflateEnd is only due once start() has chosen gzip; the two calls below do nothing on a
        // stream never set up or a null pointer.
        if (compression == Compression::gzip)
            inflateEnd(&zlib);
        lzma_end(&xz);
        ZSTD_freeDStream(zstd);
    }

    bool full() const
    {
        return output >= max_output;
    }
    bool start(Compression c);
    bool bytes(const char *data, size_t size);
    bool decode(const char *data, size_t size);
    bool decode_gzip(const char *data, size_t size);
    bool decode_xz(const char *data, size_t size, bool finishing);
    bool decode_zstd(const char *data, size_t size);
    void emit(const char *data, size_t size);
};

bool Decompressor::State::start(Compression c)
{
    compression = c;
    if (c == Compression::gzip) {
        // 15 + 16: a gzip header and trailer around the deflate data.
        if (inflateInit2(&zlib, 15 + 16) != Z_OK) {
            error = "cannot start the gzip decoder";
            return false;
        }
    } else if (c == Compression::xz) {
        if (lzma_stream_decoder(&xz, kMaxDecoderMemory, LZMA_CONCATENATED) != LZMA_OK) {
            error = "cannot start the xz decoder";
            return false;
        }
    } else if (c == Compression::zstd) {
        zstd = ZSTD_createDStream();
        // The window bound is a power of two: 2^27 bytes is 128 MiB, the same limit that xz gets
        // through kMaxDecoderMemory.
        if (zstd == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, 27))) {
            error = "cannot start the zstd decoder";
            return false;
        }
    }
    return true;
}

// The first bytes tell the compression: gzip's 1f 8b, xz's fd "7zXZ" 00,
// zstd's 28 b5 2f fd.
bool Decompressor::State::bytes(const char *data, size_t size)
{
    if (compression != Compression::undecided)
        return decode(data, size);
    // magic never grows past 6 bytes, the longest signature. With 1 byte held and 100 arriving, 5
    // are taken here and the other 95 go straight to the decoder below.
    const size_t take = std::min(size, 6 - magic.size());
    magic.append(data, take);
    const std::pair<std::string_view, Compression> magics[] = {
        {std::string_view("\x1f\x8b", 2), Compression::gzip},
        {std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6), Compression::xz},
        {std::string_view("\x28\xb5\x2f\xfd", 4), Compression::zstd},
    };
    Compression c = Compression::none;
    for (const auto &[m, kind] : magics) {
        if (magic.size() >= m.size() && magic.compare(0, m.size(), m) == 0) {
            c = kind;
            break;
        }
        // A proper prefix keeps the question open: a lone 1f waits for its second byte, while 1f
        // 00 matches nothing and is plain data. The signatures differ in their first byte, so no
        // two of them compete once a byte is held.
        if (magic.size() < m.size() && m.substr(0, magic.size()) == magic)
            c = Compression::undecided; // more bytes tell
    }
    if (c == Compression::undecided)
        return true; // all of data is in magic
    if (!start(c))
        return false;
    // The decoder needs the signature too, so the held bytes are replayed before the rest of this
    // chunk.
    const std::string first = std::move(magic);
    magic.clear();
    return decode(first.data(), first.size()) && decode(data + take, size - take);
}

bool Decompressor::State::decode(const char *data, size_t size)
{
    // Once the output limit is reached, further input is dropped and reported as success, and the
    // consumed count stops growing.
    if (size == 0 || full())
        return true;
    switch (compression) {
    case Compression::gzip:
        return decode_gzip(data, size);
    case Compression::xz:
        return decode_xz(data, size, false);
    case Compression::zstd:
        return decode_zstd(data, size);
    default:
        input += size;
        emit(data, size);
        return true;
    }
}

bool Decompressor::State::decode_gzip(const char *data, size_t size)
{
    zlib.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    zlib.avail_in = static_cast<uInt>(size);
    while (zlib.avail_in > 0 && !full()) {
        // True before the first member as well, where the reset merely repeats the fresh state.
        // Resetting only when input is left means that a file ending right after a member does not
        // count as cut short.
        if (stream_end) {
            // Another gzip member follows (concatenated .gz files).
            stream_end = false;
            if (inflateReset(&zlib) != Z_OK) {
                error = "corrupt gzip data";
                return false;
            }
        }
        zlib.next_out = reinterpret_cast<Bytef *>(out.data());
        zlib.avail_out = static_cast<uInt>(out.size());
        const uInt in_before = zlib.avail_in;
        const int r = inflate(&zlib, Z_NO_FLUSH);
        const size_t produced = out.size() - zlib.avail_out;
        // Counted before the result is checked, so that after an error consumed() includes what
        // this last call took in.
        input += in_before - zlib.avail_in;
        emit(out.data(), produced);
        if (r == Z_STREAM_END) {
            stream_end = true;
        } else if (r != Z_OK && (r != Z_BUF_ERROR || (produced == 0 && zlib.avail_in == in_before))) {
            error = std::string("corrupt gzip data") + (zlib.msg ? std::string(": ") + zlib.msg : "");
            return false;
        }
    }
    return true;
}

bool Decompressor::State::decode_xz(const char *data, size_t size, bool finishing)
{
    xz.next_in = reinterpret_cast<const uint8_t *>(data);
    xz.avail_in = size;
    for (;;) {
        xz.next_out = reinterpret_cast<uint8_t *>(out.data());
        xz.avail_out = out.size();
        const size_t in_before = xz.avail_in;
        // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only under LZMA_FINISH, since
        // another stream could still follow; that is why finish() calls in here with no data.
        const lzma_ret r = lzma_code(&xz, finishing ? LZMA_FINISH : LZMA_RUN);
        input += in_before - xz.avail_in;
        emit(out.data(), out.size() - xz.avail_out);
        if (r == LZMA_STREAM_END)
            return true;
        if (r != LZMA_OK) {
            cut = r == LZMA_BUF_ERROR;
            error = r == LZMA_MEMLIMIT_ERROR ? "xz data that needs more than 128 MiB to decode"
                    : r == LZMA_BUF_ERROR    ? "xz data cut short"
                                             : "corrupt xz data";
            return false;
        }
        // Room left in the buffer means that liblzma has nothing more to give for this input. A
        // full buffer may hide pending output, so the loop goes round again even with no input
        // left. When finishing, only the end of the stream, an error or the output limit stops it;
        // a truncated stream makes no progress and ends in LZMA_BUF_ERROR.
        if (xz.avail_in == 0 && xz.avail_out > 0 && !finishing)
            return true;
        if (full())
            return true;
    }
}

bool Decompressor::State::decode_zstd(const char *data, size_t size)
{
    ZSTD_inBuffer in{data, size, 0};
    // zstd can swallow all the input while decoded bytes still wait inside it, so an unfinished
    // frame keeps the loop going after the input is used up.
    while ((in.pos < in.size || !stream_end) && !full()) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        const size_t in_before = in.pos;
        const size_t r = ZSTD_decompressStream(zstd, &o, &in);
        input += in.pos - in_before;
        if (ZSTD_isError(r)) {
            error = std::string("corrupt zstd data: ") + ZSTD_getErrorName(r);
            return false;
        }
        emit(out.data(), o.pos);
        // Zero means that a frame is fully decoded and flushed; any other value that is no error
        // means that more is expected.
        stream_end = r == 0;
        // The output buffer was not filled, so nothing is left to flush and the frame needs the
        // next chunk.
        if (in.pos == in.size && o.pos < o.size)
            break;
    }
    return true;
}

// The decoded bytes out, as far as max_output allows.
void Decompressor::State::emit(const char *data, size_t size)
{
    // output never exceeds max_output, so the subtraction cannot wrap. With a limit of 100 and 90
    // already out, a block of 65536 is cut to 10 and full() becomes true.
    size = static_cast<size_t>(std::min<uint64_t>(size, max_output - output));
    output += size;
    if (size > 0)
        decoded(data, size);
}

Decompressor::Decompressor(Decoded decoded, uint64_t max_output)
    : state_(std::make_unique<State>(std::move(decoded), max_output))
{
}

// Defined here, where State is complete, because unique_ptr needs the whole type to delete it.
Decompressor::~Decompressor() = default;

bool Decompressor::feed(const char *data, size_t size)
{
    return state_->error.empty() && state_->bytes(data, size);
}

bool Decompressor::finish()
{
    State &s = *state_;
    if (!s.error.empty())
        return false;
    // The input ended while it still looked like the start of a signature, for example a single
    // 1f, so the held bytes go out as plain data.
    if (s.compression == Compression::undecided) {
        s.compression = Compression::none;
        s.emit(s.magic.data(), s.magic.size());
        return true;
    }
    if (s.compression == Compression::xz && !s.full())
        return s.decode_xz(nullptr, 0, true);
    // Stopping at the output limit leaves a stream unfinished on purpose, so that is no error.
    if (s.compression != Compression::none && !s.stream_end && !s.full()) {
        s.error = std::string(compression_name(s.compression)) + " data cut short";
        s.cut = true;
        return false;
    }
    return true;
}

Compression Decompressor::compression() const
{
    return state_->compression;
}

const std::string &Decompressor::error() const
{
    return state_->error;
}

bool Decompressor::cut_short() const
{
    return state_->cut;
}

uint64_t Decompressor::consumed() const
{
    return state_->input;
}

uint64_t Decompressor::decoded() const
{
    return state_->output;
}

} // namespace quorvel_report
