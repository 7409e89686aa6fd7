/*
 * Splits kernel log text into a time stamp and a message, for printk's seconds since boot, the
 * civil dates of dmesg -T and the records of /dev/kmsg. The small take_ helpers consume characters
 * from the front of a view, and the stamp readers work on a copy and commit it only when the whole
 * form matched, so a failed attempt leaves the text ready for the next one. take_stamp joins them,
 * and finding, measuring and parsing a line go through it, so they agree on what a stamp is. The
 * remaining checks look for numbers too large to read and for the first lines of a boot.
 */
#include "judgement/kernel_line.h"

#include "input/text_scan.h"
#include "model/grammar.h"

namespace quorvel_report
{

namespace
{

// Takes 1 to max_digits digits off the front of s.
std::optional<int64_t> take_number(std::string_view &s, size_t max_digits)
{
    size_t n = 0;
    while (n < s.size() && n < max_digits && is_digit(s[n]))
        n++;
    // A longer run of digits is refused rather than cut: with max_digits 3, "1234" gives nothing
    // instead of 123. On failure s is left as it was.
    if (n < s.size() && is_digit(s[n]))
        return std::nullopt;
    const std::optional<int64_t> v = parse_decimal(s.substr(0, n));
    if (v)
        s.remove_prefix(n);
    return v;
}

bool take_char(std::string_view &s, char c)
{
    if (s.empty() || s[0] != c)
        return false;
    s.remove_prefix(1);
    return true;
}

void skip_blanks(std::string_view &s)
{
    while (!s.empty() && s[0] == ' ')
        s.remove_prefix(1);
}

// "[  780.000000]": the time since boot in microseconds.
std::optional<int64_t> take_boot_stamp(std::string_view &s)
{
    // Works on a copy, so that s still starts at the bracket when take_wall_stamp tries it next.
    // "[  780.000000]" gives 780 * 1000000 + 0 = 780000000.
    std::string_view t = s;
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    t.remove_prefix(1);
    skip_blanks(t);
    // Twelve digits of seconds stay below 10^18 once multiplied to microseconds, which fits in 64
    // bits.
    auto secs = take_number(t, 12);
    if (!secs || t.empty() || t[0] != '.')
        return std::nullopt;
    t.remove_prefix(1);
    // printk's own form: six digits of microseconds.
    const size_t before = t.size();
    auto usec = take_number(t, 6);
    // The shrinkage of t counts the digits taken. Without this test "780.5" would be read as 780 s
    // and 5 microseconds, not half a second.
    if (!usec || before - t.size() != 6 || t.empty() || t[0] != ']')
        return std::nullopt;
    s = t.substr(1);
    return *secs * 1000000 + *usec;
}

const char *const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "[Thu Dec 24 10:00:51 2026]" (dmesg -T): seconds of the civil calendar.
std::optional<int64_t> take_wall_stamp(std::string_view &s)
{
    std::string_view t = s;
    // 26 is the length of the full form with a two-digit day and a four-digit year; the check also
    // keeps the fixed positions read below within the text.
    if (t.size() < 26 || t[0] != '[' || t[4] != ' ' || t[8] != ' ')
        return std::nullopt;
    bool weekday = false;
    for (const char *d : kWeekdays)
        weekday |= t.substr(1, 3) == d;
    unsigned month = 0;
    for (unsigned m = 0; m < 12; m++)
        if (t.substr(5, 3) == kMonths[m])
            month = m + 1;
    if (!weekday || month == 0)
        return std::nullopt;
    t.remove_prefix(9);
    // A day below 10 is padded with a blank, as in "Dec  3".
    skip_blanks(t);
    auto day = take_number(t, 2);
    if (!day || !take_char(t, ' '))
        return std::nullopt;
    auto hour = take_number(t, 2);
    if (!hour || !take_char(t, ':'))
        return std::nullopt;
    auto minute = take_number(t, 2);
    if (!minute || !take_char(t, ':'))
        return std::nullopt;
    auto second = take_number(t, 2);
    if (!second || !take_char(t, ' '))
        return std::nullopt;
    auto year = take_number(t, 4);
    if (!year || t.empty() || t[0] != ']')
        return std::nullopt;
    // Second 60 is let through for a leap second. The day is held to 31 whatever the month.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    s = t.substr(1);
    // The time of day is added to whole days: 10:00:51 adds 36000 + 0 + 51 = 36051 seconds. No
    // time zone is applied.
    return days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// "[  T123]" or "[   C2]": printk's caller id, with or without a blank before.
void skip_caller_id(std::string_view &s)
{
    // s moves only once the closing bracket is found, so a message that itself starts with a
    // bracket, like "[drm] ...", keeps it.
    std::string_view t = s;
    if (!t.empty() && t[0] == ' ')
        t.remove_prefix(1);
    if (t.empty() || t[0] != '[')
        return;
    t.remove_prefix(1);
    skip_blanks(t);
    if (t.empty() || (t[0] != 'T' && t[0] != 'C'))
        return;
    t.remove_prefix(1);
    if (!take_number(t, 10) || t.empty() || t[0] != ']')
        return;
    s = t.substr(1);
}

// The stamp at the front of text, with what it says.
struct Stamp {
    // length covers all that precedes the message: the level, the stamp, the caller id and one
    // blank. whole_seconds marks a civil date, whose usec is a multiple of 1000000 and cannot
    // order events within a second.
    size_t length = 0;
    int64_t usec = 0;
    bool whole_seconds = false;
};

std::optional<Stamp> take_stamp(std::string_view text)
{
    std::string_view t = text;
    // A raw log line may start with its level, as "<6>". In "<6>[  780.000000] PM: ..." the length
    // is 3 + 14 + 1 = 18.
    if (!t.empty() && t[0] == '<') {
        std::string_view level = t.substr(1);
        if (!take_number(level, 3) || level.empty() || level[0] != '>')
            return std::nullopt;
        t = level.substr(1);
    }
    Stamp s;
    if (auto usec = take_boot_stamp(t)) {
        s.usec = *usec;
    } else if (auto secs = take_wall_stamp(t)) {
        s.usec = *secs * 1000000;
        s.whole_seconds = true;
    } else {
        return std::nullopt;
    }
    skip_caller_id(t);
    // A stamp must be followed by a blank or the end of the text. Only one blank is taken, so a
    // message's own indentation is kept.
    if (!t.empty() && t[0] != ' ')
        return std::nullopt;
    if (!t.empty())
        t.remove_prefix(1);
    s.length = text.size() - t.size();
    return s;
}

} // namespace

size_t kernel_stamp_length(std::string_view text)
{
    // A stamp is never empty, so 0 can stand for none.
    auto s = take_stamp(text);
    return s ? s->length : 0;
}

std::optional<KernelRecord> parse_kernel_line(std::string_view line)
{
    auto s = take_stamp(line);
    if (!s)
        return std::nullopt;
    return KernelRecord{s->usec, std::string(line.substr(s->length)), s->whole_seconds};
}

size_t find_kernel_line(std::string_view text)
{
    // Starts at 1 because a stamp at 0 belongs to the line itself; this looks for a second line
    // run into it. '<' is searched along with '[' so that a level before the stamp goes with the
    // line found.
    for (size_t at = text.find_first_of("[<", 1); at != std::string_view::npos; at = text.find_first_of("[<", at + 1))
        if (take_stamp(text.substr(at)))
            return at;
    return std::string_view::npos;
}

std::optional<KernelRecord> parse_kmsg_record(std::string_view record)
{
    const size_t semi = record.find(';');
    if (semi == std::string_view::npos)
        return std::nullopt;
    const size_t c1 = record.find(',');
    // The test for npos matters: npos + 1 wraps to 0, and the search would find a comma from the
    // start again.
    const size_t c2 = c1 == std::string_view::npos ? c1 : record.find(',', c1 + 1);
    // Commas after the semicolon belong to the message, not to the header. In
    // "6,339,780000000,-;PM: suspend entry" the stamp begins after the second comma and is already
    // in microseconds.
    if (c2 == std::string_view::npos || c2 > semi)
        return std::nullopt;
    std::string_view stamp = record.substr(c2 + 1);
    auto usec = take_number(stamp, 19);
    if (!usec)
        return std::nullopt;
    std::string_view text = record.substr(semi + 1);
    // Lines after the first hold the record's key and value pairs, not message text.
    return KernelRecord{*usec, std::string(text.substr(0, text.find('\n'))), false};
}

bool has_number_out_of_range(std::string_view text)
{
    static const std::string_view kErrorCodeWords[] = {"error ", "returned ", "returns "};
    for (size_t at = 0; at < text.size();) {
        if (!is_digit(text[at])) {
            at++;
            continue;
        }
        // The sign is part of the number, so "error -110" is tested as -110 and the words before
        // it still end in "error ".
        const size_t start = at > 0 && text[at - 1] == '-' ? at - 1 : at;
        while (at < text.size() && is_digit(text[at]))
            at++;
        const std::string_view number = text.substr(start, at - start), before = text.substr(0, start);
        bool error_code = false;
        for (std::string_view word : kErrorCodeWords)
            error_code |= before.size() >= word.size() && before.substr(before.size() - word.size()) == word;
        // Numbers after the error words must fit in 32 bits, others in 64: "returned 3000000000"
        // is out of range, the same number elsewhere is not.
        if (error_code ? !parse_decimal32(number) : !parse_decimal(number))
            return true;
    }
    return false;
}

bool is_boot_banner(std::string_view line)
{
    // The boot loader prints before any kernel runs, so its banner is looked for without a stamp;
    // the kernel's banners are accepted with or without one.
    if (starts_with(line, "U-Boot "))
        return true;
    auto r = parse_kernel_line(line);
    // text may point into r, which therefore has to live until the return.
    const std::string_view text = r ? std::string_view(r->text) : line;
    return starts_with(text, "Booting Linux on physical CPU") || starts_with(text, "Linux version ");
}

} // namespace quorvel_report
