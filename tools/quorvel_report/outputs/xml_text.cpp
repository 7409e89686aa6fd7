// Text for the XML outputs, and the lengths and names the outputs share.
#include "outputs/outputs.h"

#include "console/text_scan.h"

#include <cstdio>

namespace quorvel_report
{

// Tab and newline pass; other control characters, DEL and bytes with a sequence length of 0 each
// become one '?', so an escape code "\x1b[0m" comes out as "?[0m".
std::string xml_safe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence_length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (len == 1)
            out += (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7f ? static_cast<char>(c) : '?';
        else if (len == 0)
            out += '?';
        else
            out.append(text, i, len);
        // A length of 0 still moves on one byte, or the loop would never end.
        i += len == 0 ? 1 : len;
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
            // An XML parser turns a raw newline or tab in an attribute into a space; the character
            // reference keeps it.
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

// Milliseconds win over whole seconds: 1500 ms gives "1.500", while 10 s alone gives "10"; none
// when the sleep has neither.
std::optional<std::string> sleep_length(const Sleep &s)
{
    if (s.millis)
        return seconds_text(static_cast<double>(*s.millis) / 1000);
    if (s.seconds)
        return std::to_string(*s.seconds);
    return std::nullopt;
}

// Empty for a report's only run, so callers need a wording without it.
std::string run_label(const Run &run, const Report &report)
{
    return report.runs.size() == 1 ? std::string() : "run " + std::to_string(run.number);
}

} // namespace quorvel_report
