/*
 * Turns the text of a service log into call records. The text is cut at line feeds, and each
 * complete line is split into a time stamp and key=value words, whose values are unescaped one by
 * one. A malformed stamp, a word without "=" or a missing required field throws, so a test does
 * not go on with half a record.
 */
#include "service_log.h"

#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace
{

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // An escape needs two characters after the percent sign: "a%20b" becomes "a b", while a
        // "%" too near the end is kept as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::chrono::system_clock::time_point parse_time(const std::string &date, const std::string &clock)
{
    struct tm local = {};
    int ms = 0;
    if (sscanf((date + " " + clock).c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
               &local.tm_hour, &local.tm_min, &local.tm_sec, &ms) != 7)
        throw std::runtime_error("bad time stamp '" + date + " " + clock + "'");
    // struct tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124 and 2.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local)) + std::chrono::milliseconds(ms);
}

ServiceCall parse_line(const std::string &line)
{
    std::istringstream words(line);
    std::string date, clock, word;
    words >> date >> clock;
    ServiceCall call;
    call.time = date + " " + clock;
    call.when = parse_time(date, clock);
    bool has_screen = false;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("bad field '" + word + "' in service log line: " + line);
        std::string key = word.substr(0, eq);
        // Unescaping comes after the split into words, so an escaped space stays within its value.
        // The cut is at the first "=", so a value may contain more of them.
        std::string value = unescape(word.substr(eq + 1));
        // The lock count's key carries more text after "locks[", so it is matched by prefix. An
        // unknown key is ignored.
        if (key == "sender")
            call.sender = value;
        else if (key == "dest")
            call.destination = value;
        else if (key == "path")
            call.path = value;
        else if (key == "interface")
            call.interface = value;
        else if (key == "method")
            call.method = value;
        else if (key == "signature")
            call.signature = value;
        else if (key == "arg")
            call.arg = value;
        else if (key.rfind("locks[", 0) == 0)
            call.locks = std::stoi(value);
        else if (key == "total")
            call.total = std::stoi(value);
        else if (key == "screen")
            call.screen = value, has_screen = true;
        else if (key == "sleeps")
            call.sleeps = std::stol(value);
        else if (key == "reply")
            call.reply = value;
    }
    // The screen has a flag of its own, so the field must be present but may be empty; method and
    // reply must have text.
    if (call.method.empty() || !has_screen || call.reply.empty())
        throw std::runtime_error("incomplete service log line: " + line);
    return call;
}

} // namespace

std::vector<ServiceCall> parse_service_log(const std::string &text)
{
    std::vector<ServiceCall> calls;
    size_t start = 0;
    // Only text that ends in a line feed is parsed: "a\nb" yields just "a". Empty lines are
    // skipped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            calls.push_back(parse_line(text.substr(start, end - start)));
    return calls;
}
