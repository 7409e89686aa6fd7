// The small text tests and the one number parser that every reader of the
// report uses: console lines, kernel records and /sys files alike. Numbers
// come from outside text, so a value out of range is no number, never a
// crash or a wrapped value.
#ifndef QUORVEL_REPORT_TEXT_SCAN_H
#define QUORVEL_REPORT_TEXT_SCAN_H

#include <charconv>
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

} // namespace quorvel_report

#endif
