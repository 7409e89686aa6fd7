// The small text tests and the one number parser that every reader of the
// report uses: console lines, kernel records and /sys files alike. Numbers
// come from outside text, so a value out of range is no number, never a
// crash or a wrapped value.
#ifndef QUORVEL_REPORT_TEXT_SCAN_H
#define QUORVEL_REPORT_TEXT_SCAN_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel_report
{

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

inline bool contains(std::string_view s, std::string_view part)
{
    return s.find(part) != std::string_view::npos;
}

// A decimal integer that is the whole of text: an optional '-' and at least
// one digit, within int64_t; nothing otherwise.
inline std::optional<int64_t> parse_decimal(std::string_view text)
{
    if (text.empty() || text[0] == '+')
        return std::nullopt;
    int64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [at, err] = std::from_chars(text.data(), end, value);
    if (err != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// The same within int32_t.
inline std::optional<int32_t> parse_decimal32(std::string_view text)
{
    const std::optional<int64_t> v = parse_decimal(text);
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// The length of the UTF-8 sequence that begins text at i, 0 when the bytes
// there are none: no overlong forms, surrogates, U+FFFE/U+FFFF or values
// past U+10FFFF. An ASCII byte is a sequence of one.
inline size_t utf8_sequence_length(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    const size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; k++)
        ok = (byte(i + k) & 0xc0) == 0x80;
    if (ok && len == 3)
        ok = !(c == 0xe0 && byte(i + 1) < 0xa0) && !(c == 0xed && byte(i + 1) >= 0xa0) &&
             !(c == 0xef && byte(i + 1) == 0xbf && byte(i + 2) >= 0xbe);
    if (ok && len == 4)
        ok = !(c == 0xf0 && byte(i + 1) < 0x90) && !(c == 0xf4 && byte(i + 1) >= 0x90);
    return ok ? len : 0;
}

} // namespace quorvel_report

#endif
