#include "input/capture_reader.h"

#include "console/kernel_line.h"
#include "console/text_scan.h"
#include "input/line_splitter.h"
#include "judgement/judge.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

namespace quorvel_report
{

namespace
{

// The first lines, of which the prefix is told: so many that are not
// empty, of at most so many.
constexpr size_t kSampleLines = 32;
constexpr size_t kMaxSampleLines = 256;
// The most memory an xz or zstd stream may ask for (zstd's own default
// bound for a frame's window; xz -9 needs 65 MiB).
constexpr uint64_t kMaxDecoderMemory = 128ull << 20;
constexpr size_t kOutputBuffer = 65536;

size_t digits_at(std::string_view s, size_t at)
{
    size_t n = 0;
    while (at + n < s.size() && is_digit(s[at + n]))
        n++;
    return n;
}

// A stamp of the capture tool ends at the line's end or a blank, which goes with it.
size_t end_of_stamp(std::string_view s, size_t at)
{
    if (at == s.size())
        return at;
    return s[at] == ' ' ? at + 1 : 0;
}

// "2026-12-24T10:00:00.123456 " (a fraction and a zone are optional).
size_t iso_prefix(std::string_view s)
{
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    if (s.size() < 19)
        return 0;
    for (size_t i = 0; i < 19; i++)
        if (pattern[i] == 'd' ? !is_digit(s[i]) : s[i] != pattern[i])
            return 0;
    size_t at = 19;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        const size_t n = digits_at(s, at + 1);
        if (n == 0)
            return 0;
        at += 1 + n;
    }
    if (at < s.size() && s[at] == 'Z') {
        at++;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const size_t h = digits_at(s, at + 1);
        at += 1 + h;
        if (h == 2 && at < s.size() && s[at] == ':' && digits_at(s, at + 1) == 2)
            at += 3;
        else if (h != 2 && h != 4)
            return 0;
    }
    return end_of_stamp(s, at);
}

// grabserial's "[   1.000007 0.010000] ": the time since it began and since
// the line before.
size_t grabserial_prefix(std::string_view s)
{
    if (s.empty() || s[0] != '[')
        return 0;
    size_t at = 1;
    for (int number = 0; number < 2; number++) {
        while (at < s.size() && s[at] == ' ')
            at++;
        const size_t whole = digits_at(s, at);
        if (whole == 0 || at + whole >= s.size() || s[at + whole] != '.')
            return 0;
        at += whole + 1;
        const size_t frac = digits_at(s, at);
        if (frac == 0)
            return 0;
        at += frac;
        if (number == 0 && (at >= s.size() || s[at] != ' '))
            return 0;
    }
    if (at >= s.size() || s[at] != ']')
        return 0;
    return end_of_stamp(s, at + 1);
}

// syslog's priority, "<14>" (facility and severity; a kernel line's own
// "<6>" is on the kernel's lines only).
size_t syslog_prefix(std::string_view s)
{
    if (s.empty() || s[0] != '<')
        return 0;
    const size_t n = digits_at(s, 1);
    if (n == 0 || n > 3 || 1 + n >= s.size() || s[1 + n] != '>')
        return 0;
    int v = 0;
    for (size_t i = 1; i <= n; i++)
        v = v * 10 + (s[i] - '0');
    return v <= 191 ? 2 + n : 0;
}

// An entry of a LAVA job log: "- {"dt": "...", "lvl": "target", "msg": "..."}".
size_t lava_prefix(std::string_view s)
{
    return s.substr(0, 9) == "- {\"dt\": " ? 2 : 0;
}

struct PrefixKind {
    const char *name;
    size_t (*length)(std::string_view);
};

const PrefixKind kPrefixes[] = {
    {"ISO time stamps", iso_prefix},
    {"grabserial's time stamps", grabserial_prefix},
    {"syslog priorities", syslog_prefix},
    {"LAVA job log", lava_prefix},
};

// Takes ANSI escape sequences (colour codes and the like) out of text.
bool strip_escapes(std::string &text)
{
    if (text.find('\x1b') == std::string::npos)
        return false;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x3f)
                j++;
            i = j < text.size() && text[j] >= 0x40 && text[j] <= 0x7e ? j : j - 1;
        } else if (i + 1 < text.size()) {
            i++;
        }
    }
    text = std::move(out);
    return true;
}

void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::optional<uint32_t> hex4(std::string_view s, size_t at)
{
    if (at + 4 > s.size())
        return std::nullopt;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; i++) {
        const char c = s[i];
        const int d = is_digit(c)            ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0)
            return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// The JSON string value of key in a one-line JSON object; nothing when the
// key is missing or its value is no string.
std::optional<std::string> json_string(std::string_view object, std::string_view key)
{
    const std::string quoted = "\"" + std::string(key) + "\": \"";
    const size_t at = object.find(quoted);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string out;
    for (size_t i = at + quoted.size(); i < object.size(); i++) {
        const char c = object[i];
        if (c == '"')
            return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == object.size())
            return std::nullopt;
        switch (object[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u': {
            auto c1 = hex4(object, i + 1);
            if (!c1)
                return std::nullopt;
            i += 4;
            uint32_t code = *c1;
            if (code >= 0xd800 && code < 0xdc00 && object.substr(i + 1, 2) == "\\u") {
                auto c2 = hex4(object, i + 3);
                if (c2 && *c2 >= 0xdc00 && *c2 < 0xe000) {
                    code = 0x10000 + ((code - 0xd800) << 10) + (*c2 - 0xdc00);
                    i += 6;
                }
            }
            append_utf8(out, code);
            break;
        }
        default:
            out += object[i]; // \" \\ \/
            break;
        }
    }
    return std::nullopt;
}

// Whether piece, the start of the next LAVA record, is the rest of held, a
// line of quorvel's that LAVA's read ended in the middle of: together they
// are a whole message, and held is not one that takes continuation lines
// (whose next line is a line of its own).
bool rejoins(const std::string &held, std::string_view piece)
{
    if (piece.empty() || parse_prefix(piece) || kernel_stamp_length(piece) > 0 ||
        held.size() + piece.size() > kMaxLineLength || !is_whole_message(held + std::string(piece)))
        return false;
    if (!is_whole_message(held))
        return true;
    const auto prefix = parse_prefix(held);
    return !takes_continuation(classify(prefix->is_error, std::string_view(held).substr(kPrefixLength)).kind);
}

enum class Compression { undecided, none, gzip, xz, zstd };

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

} // namespace

struct CaptureReader::State {
    LogParser &parser;
    uint64_t max_output;
    uint64_t output = 0;
    std::string error;
    Report *report = nullptr;

    Compression compression = Compression::undecided;
    std::string magic;      // the first bytes, until they tell the compression
    bool stream_end = true; // the compressed data ends where a stream (or frame) does
    z_stream zlib{};
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DStream *zstd = nullptr;
    std::vector<char> out = std::vector<char>(kOutputBuffer);

    LineSplitter splitter;
    bool sampled = false;
    std::vector<std::pair<std::string, bool>> sample; // the first lines, and whether each was too long
    size_t sample_text_lines = 0;
    const PrefixKind *prefix = nullptr;
    bool colour_codes = false;
    uint64_t since_line_end = 0; // decoded bytes since the last line end
    bool not_text = false;
    // The last line of a LAVA record that may go on in the next record.
    std::optional<std::string> held;
    int rejoined_records = 0;

    explicit State(LogParser &p, uint64_t max) : parser(p), max_output(max)
    {
    }
    ~State()
    {
        if (compression == Compression::gzip)
            inflateEnd(&zlib);
        lzma_end(&xz);
        ZSTD_freeDStream(zstd);
    }

    bool start(Compression c);
    bool bytes(const char *data, size_t size);
    bool decode(const char *data, size_t size);
    bool decode_gzip(const char *data, size_t size);
    bool decode_xz(const char *data, size_t size, bool finishing);
    bool decode_zstd(const char *data, size_t size);
    void decoded(const char *data, size_t size);
    void line(std::string_view text, bool too_long);
    void choose_prefix();
    void console_line(std::string text, bool too_long);
    void target_lines(std::string_view msg, bool too_long);
    void release_held();
};

bool CaptureReader::State::start(Compression c)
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
        if (zstd == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, 27))) {
            error = "cannot start the zstd decoder";
            return false;
        }
    }
    return true;
}

// The first bytes tell the compression: gzip's 1f 8b, xz's fd "7zXZ" 00,
// zstd's 28 b5 2f fd.
bool CaptureReader::State::bytes(const char *data, size_t size)
{
    if (compression != Compression::undecided)
        return decode(data, size);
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
        if (magic.size() < m.size() && m.substr(0, magic.size()) == magic)
            c = Compression::undecided; // more bytes tell
    }
    if (c == Compression::undecided)
        return true; // all of data is in magic
    if (!start(c))
        return false;
    const std::string first = std::move(magic);
    magic.clear();
    return decode(first.data(), first.size()) && decode(data + take, size - take);
}

bool CaptureReader::State::decode(const char *data, size_t size)
{
    if (size == 0 || output >= max_output)
        return true;
    switch (compression) {
    case Compression::gzip:
        return decode_gzip(data, size);
    case Compression::xz:
        return decode_xz(data, size, false);
    case Compression::zstd:
        return decode_zstd(data, size);
    default:
        decoded(data, size);
        return true;
    }
}

bool CaptureReader::State::decode_gzip(const char *data, size_t size)
{
    zlib.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    zlib.avail_in = static_cast<uInt>(size);
    while (zlib.avail_in > 0 && output < max_output) {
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
        decoded(out.data(), produced);
        if (r == Z_STREAM_END) {
            stream_end = true;
        } else if (r != Z_OK && (r != Z_BUF_ERROR || (produced == 0 && zlib.avail_in == in_before))) {
            error = std::string("corrupt gzip data") + (zlib.msg ? std::string(": ") + zlib.msg : "");
            return false;
        }
    }
    return true;
}

bool CaptureReader::State::decode_xz(const char *data, size_t size, bool finishing)
{
    xz.next_in = reinterpret_cast<const uint8_t *>(data);
    xz.avail_in = size;
    for (;;) {
        xz.next_out = reinterpret_cast<uint8_t *>(out.data());
        xz.avail_out = out.size();
        const lzma_ret r = lzma_code(&xz, finishing ? LZMA_FINISH : LZMA_RUN);
        decoded(out.data(), out.size() - xz.avail_out);
        if (r == LZMA_STREAM_END)
            return true;
        if (r != LZMA_OK) {
            error = r == LZMA_MEMLIMIT_ERROR ? "xz data that needs more than 128 MiB to decode"
                    : r == LZMA_BUF_ERROR    ? "xz data cut short"
                                             : "corrupt xz data";
            return false;
        }
        if (xz.avail_in == 0 && xz.avail_out > 0 && !finishing)
            return true;
        if (output >= max_output)
            return true;
    }
}

bool CaptureReader::State::decode_zstd(const char *data, size_t size)
{
    ZSTD_inBuffer in{data, size, 0};
    while ((in.pos < in.size || !stream_end) && output < max_output) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        const size_t r = ZSTD_decompressStream(zstd, &o, &in);
        if (ZSTD_isError(r)) {
            error = std::string("corrupt zstd data: ") + ZSTD_getErrorName(r);
            return false;
        }
        decoded(out.data(), o.pos);
        stream_end = r == 0;
        if (in.pos == in.size && o.pos < o.size)
            break;
    }
    return true;
}

void CaptureReader::State::decoded(const char *data, size_t size)
{
    if (not_text)
        return;
    size = static_cast<size_t>(std::min<uint64_t>(size, max_output - output));
    size_t last_end = size;
    while (last_end > 0 && data[last_end - 1] != '\n' && data[last_end - 1] != '\r')
        last_end--;
    since_line_end = last_end > 0 ? size - last_end : since_line_end + size;
    if (since_line_end > kMaxLineGap && !not_text) {
        not_text = true;
        error = "has no line end in " + std::to_string(kMaxLineGap >> 20) + " MiB";
    }
    output += size;
    splitter.feed(data, size, [this](std::string_view text, bool too_long, size_t) { line(text, too_long); });
}

void CaptureReader::State::line(std::string_view text, bool too_long)
{
    if (sampled) {
        console_line(std::string(text), too_long);
        return;
    }
    sample.emplace_back(std::string(text), too_long);
    sample_text_lines += !text.empty();
    if (sample_text_lines >= kSampleLines || sample.size() >= kMaxSampleLines)
        choose_prefix();
}

// The prefix that (nearly) every non-empty line of the sample carries.
void CaptureReader::State::choose_prefix()
{
    sampled = true;
    size_t non_empty = 0;
    size_t with[std::size(kPrefixes)] = {};
    for (auto &[text, too_long] : sample) {
        std::string t = text;
        strip_escapes(t);
        if (t.empty())
            continue;
        non_empty++;
        for (size_t i = 0; i < std::size(kPrefixes); i++)
            with[i] += kPrefixes[i].length(t) > 0;
    }
    for (size_t i = 0; i < std::size(kPrefixes); i++)
        if (non_empty > 0 && with[i] * 4 >= non_empty * 3 && (prefix == nullptr || with[i] > with[prefix - kPrefixes]))
            prefix = &kPrefixes[i];
    auto lines = std::move(sample);
    sample.clear();
    for (auto &[text, too_long] : lines)
        console_line(std::move(text), too_long);
}

// A line of the capture as the console printed it.
void CaptureReader::State::console_line(std::string text, bool too_long)
{
    colour_codes |= strip_escapes(text);
    if (prefix == nullptr) {
        parser.add_line(text, too_long);
        return;
    }
    const size_t n = prefix->length(text);
    if (prefix->length != lava_prefix) {
        parser.add_line(std::string_view(text).substr(n), too_long);
        return;
    }
    // Only the target's lines are the console's; the rest are LAVA's own.
    auto msg = n > 0 && json_string(text, "lvl") == "target" ? json_string(text, "msg") : std::nullopt;
    if (!msg) {
        release_held();
        parser.skip_line();
        return;
    }
    strip_escapes(*msg);
    target_lines(*msg, too_long);
}

// The lines of a LAVA target record. A line whose rest LAVA put in the next
// record is rejoined, and counts as the lines of both records.
void CaptureReader::State::target_lines(std::string_view m, bool too_long)
{
    while (!m.empty() && (m.back() == '\r' || m.back() == '\n'))
        m.remove_suffix(1);
    for (size_t at = 0;;) {
        const size_t nl = m.find('\n', at);
        std::string_view part = m.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!part.empty() && part.back() == '\r')
            part.remove_suffix(1);
        const bool last = nl == std::string_view::npos, cut = too_long || part.size() > kMaxLineLength;
        part = part.substr(0, kMaxLineLength);
        if (at == 0 && held && !cut && rejoins(*held, part)) {
            *held += part;
            rejoined_records++;
            parser.add_line(*held);
            parser.skip_line();
            held.reset();
        } else {
            release_held();
            if (last && !cut && parse_prefix(part))
                held = std::string(part);
            else
                parser.add_line(part, cut);
        }
        if (last)
            break;
        at = nl + 1;
    }
}

void CaptureReader::State::release_held()
{
    if (held)
        parser.add_line(*held);
    held.reset();
}

CaptureReader::CaptureReader(LogParser &parser, uint64_t max_output)
    : state_(std::make_unique<State>(parser, max_output))
{
}

CaptureReader::~CaptureReader() = default;

bool CaptureReader::feed(const char *data, size_t size)
{
    return state_->error.empty() && state_->bytes(data, size);
}

void CaptureReader::stopped_short(std::string why)
{
    state_->parser.stopped_short(std::move(why));
}

bool CaptureReader::finish()
{
    State &s = *state_;
    bool ok = s.error.empty();
    if (ok && s.compression == Compression::undecided) {
        s.compression = Compression::none;
        s.decoded(s.magic.data(), s.magic.size());
    }
    if (ok && s.compression == Compression::xz && s.output < s.max_output)
        ok = s.decode_xz(nullptr, 0, true);
    else if (ok && s.compression != Compression::none && !s.stream_end && s.output < s.max_output) {
        s.error = std::string(compression_name(s.compression)) + " data cut short";
        ok = false;
    }
    s.splitter.finish([&s](std::string_view text, bool too_long, size_t) { s.line(text, too_long); });
    if (!s.sampled)
        s.choose_prefix();
    s.release_held();
    s.report = &s.parser.finish();
    s.report->rejoined_records = s.rejoined_records;
    s.report->compression = compression_name(s.compression);
    s.report->capture_prefix = s.prefix ? s.prefix->name : "";
    s.report->colour_codes = s.colour_codes;
    return ok;
}

Report &CaptureReader::report()
{
    return *state_->report;
}

const std::string &CaptureReader::error() const
{
    return state_->error;
}

bool CaptureReader::not_text() const
{
    return state_->not_text;
}

Report parse_log(std::string_view text, ParserEvents events, uint64_t max_output)
{
    LogParser parser(judge, std::move(events));
    CaptureReader reader(parser, max_output);
    reader.feed(text.data(), text.size());
    reader.finish();
    return std::move(reader.report());
}

std::string capture_text(const Report &report)
{
    std::vector<std::string> parts;
    if (!report.compression.empty())
        parts.push_back(report.compression + "-compressed");
    if (report.capture_prefix == "LAVA job log")
        parts.push_back("a LAVA job log, its target's lines read" +
                        (report.rejoined_records == 0
                             ? std::string()
                             : ", " + std::to_string(report.rejoined_records) + " split across two records rejoined"));
    else if (!report.capture_prefix.empty())
        parts.push_back(report.capture_prefix + " taken off every line");
    if (report.colour_codes)
        parts.push_back("ANSI colour codes taken out");
    int kernel = 0, rejoined = 0, damaged = 0;
    std::string damaged_at;
    for (const Run &r : report.runs) {
        kernel += r.kernel_lines;
        rejoined += r.rejoined_lines;
        for (int line : r.damaged_lines)
            damaged_at += (damaged_at.empty() ? "" : ", ") + std::to_string(line);
        damaged += static_cast<int>(r.damaged_lines.size());
    }
    if (kernel > 0)
        parts.push_back(std::to_string(kernel) + " kernel or boot " + (kernel == 1 ? "line" : "lines"));
    if (rejoined > 0)
        parts.push_back(std::to_string(rejoined) + " broken " + (rejoined == 1 ? "line" : "lines") +
                        " of quorvel's rejoined");
    if (damaged > 0)
        parts.push_back("damaged " + std::string(damaged == 1 ? "line " : "lines ") + damaged_at);
    for (const Run &r : report.runs)
        if (r.entries_shown)
            parts.push_back((report.runs.size() > 1 ? "run " + std::to_string(r.number) + ": " : std::string()) +
                            std::to_string(*r.entries_shown) + " sleep entries in the log, loop_n " +
                            std::to_string(r.params.count.value_or(0)));
    std::string out;
    for (const auto &p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

} // namespace quorvel_report
