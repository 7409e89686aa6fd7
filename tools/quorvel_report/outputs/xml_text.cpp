// Text for the XML outputs, and the lengths and names the outputs share.
#include "outputs/outputs.h"

#include <cstdio>

namespace quorvel_report
{

std::string xml_safe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7f ? static_cast<char>(c) : '?';
            i++;
            continue;
        }
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++)
            ok = (s[i + k] & 0xc0) == 0x80;
        // No overlong forms, surrogates, U+FFFE/U+FFFF or values past U+10FFFF.
        if (ok && len == 3)
            ok = !(c == 0xe0 && s[i + 1] < 0xa0) && !(c == 0xed && s[i + 1] >= 0xa0) &&
                 !(c == 0xef && s[i + 1] == 0xbf && s[i + 2] >= 0xbe);
        if (ok && len == 4)
            ok = !(c == 0xf0 && s[i + 1] < 0x90) && !(c == 0xf4 && s[i + 1] >= 0x90);
        if (!ok) {
            out += '?';
            i++;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

std::string xml_escape(const std::string &text, bool attribute)
{
    const std::string safe = xml_safe(text);
    std::string out;
    out.reserve(safe.size());
    for (char c : safe) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += attribute ? "&#10;" : "\n";
            break;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

std::optional<std::string> sleep_length(const Sleep &s)
{
    if (s.millis)
        return seconds_text(static_cast<double>(*s.millis) / 1000);
    if (s.seconds)
        return std::to_string(*s.seconds);
    return std::nullopt;
}

std::string run_label(const Run &run, const Report &report)
{
    return report.runs.size() == 1 ? std::string() : "run " + std::to_string(run.number);
}

} // namespace quorvel_report
