#include "input/capture_prefix.h"

#include "console/text_scan.h"

#include <iterator>

namespace quorvel_report
{

namespace
{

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

const CapturePrefix kPrefixes[] = {
    {"ISO time stamps", iso_prefix},
    {"grabserial's time stamps", grabserial_prefix},
    {"syslog priorities", syslog_prefix},
    {"LAVA job log", lava_prefix},
};

} // namespace

bool is_lava_job_log(const CapturePrefix &prefix)
{
    return prefix.length == lava_prefix;
}

void PrefixVote::add(std::string_view line)
{
    if (line.empty())
        return;
    non_empty_++;
    for (size_t i = 0; i < kKinds; i++)
        with_[i] += kPrefixes[i].length(line) > 0;
}

// Three in four at least, the most of them if more than one kind has so many.
const CapturePrefix *PrefixVote::winner() const
{
    static_assert(std::size(kPrefixes) == kKinds);
    const CapturePrefix *prefix = nullptr;
    size_t best = 0;
    for (size_t i = 0; i < kKinds; i++)
        if (non_empty_ > 0 && with_[i] * 4 >= non_empty_ * 3 && (prefix == nullptr || with_[i] > best)) {
            prefix = &kPrefixes[i];
            best = with_[i];
        }
    return prefix;
}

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

} // namespace quorvel_report
