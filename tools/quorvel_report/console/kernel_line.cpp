/*
 * Takes the stamp off the front of a kernel line and turns it into microseconds. The take_ helpers
 * move the caller's view on only when their whole form matched, so take_stamp() can try one form
 * after another on the same text. split_kernel_line() tries take_stamp() and then the /dev/kmsg
 * head, and parse_kernel_line() falls back to the message table for lines without a stamp. A line
 * in none of these forms yields nothing.
 */
#include "console/kernel_line.h"

#include "console/grammar.h"
#include "console/pm_messages.h"
#include "console/text_scan.h"

namespace quorvel_report
{

namespace
{

// Takes 1 to max_digits digits off the front of s.
std::optional<int64_t> take_number(std::string_view &s, size_t max_digits)
{
    // All the digits are counted before the limit is applied, so "123" with a limit of 2 is
    // refused, not read as 12 with a 3 left over. On a refusal s stays as it was.
    size_t n = 0;
    while (n < s.size() && is_digit(s[n]))
        n++;
    if (n == 0 || n > max_digits)
        return std::nullopt;
    const auto v = parse_decimal(s.substr(0, n));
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
    std::string_view t = s;
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    t.remove_prefix(1);
    skip_blanks(t);
    // Twelve digits of seconds stay below 10^18 once multiplied by 1000000, which int64_t holds.
    auto secs = take_number(t, 12);
    if (!secs || t.empty() || t[0] != '.')
        return std::nullopt;
    t.remove_prefix(1);
    // printk's own form: six digits of microseconds.
    const size_t before = t.size();
    // take_number() would accept fewer digits, and ".5" would then count as 5 microseconds; the
    // length check below insists on all six.
    auto usec = take_number(t, 6);
    if (!usec || before - t.size() != 6 || t.empty() || t[0] != ']')
        return std::nullopt;
    s = t.substr(1);
    return *secs * 1000000 + *usec;
}

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Dec": the month's number, 0 for none.
unsigned month_of(std::string_view name)
{
    for (unsigned m = 0; m < 12; m++)
        if (name == kMonths[m])
            return m + 1;
    return 0;
}

// "24 10:00:51" (the day with or without a blank before it): the seconds
// since that day's month began, or nothing.
struct DayTime {
    int64_t day = 0, seconds = 0;
};

std::optional<DayTime> take_day_time(std::string_view &s)
{
    std::string_view t = s;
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
    // 60 is let through as the number of a leap second.
    if (!second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    s = t;
    // For "24 10:00:51" the seconds are 10 * 3600 + 0 * 60 + 51 = 36051; the day is kept apart,
    // for the caller to join with its month.
    return DayTime{*day, *hour * 3600 + *minute * 60 + *second};
}

// "[Thu Dec 24 10:00:51 2026]" (dmesg -T): seconds of the civil calendar.
std::optional<int64_t> take_wall_stamp(std::string_view &s)
{
    std::string_view t = s;
    // 26 is the length of the example above, with a two-character day; the size check also keeps
    // the fixed indexes up to 8 within the text.
    if (t.size() < 26 || t[0] != '[' || t[4] != ' ' || t[8] != ' ')
        return std::nullopt;
    bool weekday = false;
    for (std::string_view d : kWeekdays)
        weekday |= t.substr(1, 3) == d;
    const unsigned month = month_of(t.substr(5, 3));
    if (!weekday || month == 0)
        return std::nullopt;
    // Leaves the blank before the day, which take_day_time() skips together with the one that pads
    // a one-digit day.
    t.remove_prefix(8);
    auto at = take_day_time(t);
    if (!at || !take_char(t, ' '))
        return std::nullopt;
    auto year = take_number(t, 4);
    if (!year || t.empty() || t[0] != ']')
        return std::nullopt;
    s = t.substr(1);
    return days_from_civil(*year, month, static_cast<unsigned>(at->day)) * 86400 + at->seconds;
}

// "[  T123]" or "[   C2]": printk's caller id, with or without a blank before.
void skip_caller_id(std::string_view &s)
{
    // Each early return leaves s alone, so a message that itself begins with '[', such as
    // "[Firmware Bug]: ...", keeps its first word.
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

// "host kernel: ": the journal's host and the kernel as the message's
// sender (journalctl -k).
bool take_journal_sender(std::string_view &s)
{
    const size_t blank = s.find(' ');
    if (blank == 0 || blank == std::string_view::npos || !starts_with(s.substr(blank), " kernel: "))
        return false;
    // 9 is the length of " kernel: ": for "host kernel: PM: ..." blank is 4 and 13 bytes go.
    s.remove_prefix(blank + 9);
    return true;
}

// "Jan 02 10:00:51 host kernel: " (journalctl -k), or with microseconds
// (-o short-precise, "10:00:51.123456"). The journal leaves out the year: the
// stamps count from one leap year's start, which keeps lengths right within
// a year.
std::optional<int64_t> take_journal_stamp(std::string_view &s, bool &whole_seconds)
{
    std::string_view t = s;
    // The month names begin with letters from A (Apr, Aug) to S (Sep), so a line starting with
    // '[', '<' or a digit is turned away before the name search.
    if (t.size() < 4 || t[0] < 'A' || t[0] > 'S' || t[3] != ' ')
        return std::nullopt;
    const unsigned month = month_of(t.substr(0, 3));
    if (month == 0)
        return std::nullopt;
    t.remove_prefix(3);
    auto at = take_day_time(t);
    if (!at)
        return std::nullopt;
    int64_t usec = 0;
    // Set before the rest is checked, so a refused line can leave it changed. Such a line starts
    // with a letter, which no other form in take_stamp() accepts, so the value goes no further.
    whole_seconds = !take_char(t, '.');
    if (!whole_seconds) {
        const size_t before = t.size();
        auto fraction = take_number(t, 6);
        if (!fraction || before - t.size() != 6)
            return std::nullopt;
        usec = *fraction;
    }
    if (!take_char(t, ' ') || !take_journal_sender(t))
        return std::nullopt;
    s = t;
    constexpr int64_t kLeapYear = 2000;
    return (days_from_civil(kLeapYear, month, static_cast<unsigned>(at->day)) * 86400 + at->seconds) * 1000000 + usec;
}

// The stamp at the front of text, with what it says.
struct Stamp {
    size_t length = 0;
    int64_t usec = 0;
    bool whole_seconds = false;
};

std::optional<Stamp> take_stamp(std::string_view text)
{
    std::string_view t = text;
    Stamp s;
    if (auto usec = take_journal_stamp(t, s.whole_seconds)) {
        s.usec = *usec;
        s.length = text.size() - t.size();
        return s;
    }
    if (!t.empty() && t[0] == '<') {
        std::string_view level = t.substr(1);
        if (!take_number(level, 3) || level.empty() || level[0] != '>')
            return std::nullopt;
        t = level.substr(1);
    }
    // Both forms start with '['; a refused boot stamp leaves t where it was for the dmesg -T form.
    if (auto usec = take_boot_stamp(t)) {
        s.usec = *usec;
    } else if (auto secs = take_wall_stamp(t)) {
        s.usec = *secs * 1000000;
        s.whole_seconds = true;
    } else {
        return std::nullopt;
    }
    skip_caller_id(t);
    // After the stamp comes a blank or the end; "[  780.000000]x" is no kernel stamp.
    if (!t.empty() && t[0] != ' ')
        return std::nullopt;
    if (!t.empty())
        t.remove_prefix(1);
    take_journal_sender(t); // journalctl -k -o short-monotonic
    s.length = text.size() - t.size();
    return s;
}

// "6,1234,5678901,-;" or "6,1235,5678901,-,caller=T123;": the front of a
// /dev/kmsg record (level and facility, sequence number, time in usecs,
// flags, and more fields), with its time.
std::optional<int64_t> take_kmsg_head(std::string_view &record)
{
    std::string_view t = record;
    if (t.empty() || !is_digit(t[0]))
        return std::nullopt;
    const bool numbers = take_number(t, 4) && take_char(t, ',') && take_number(t, 20) && take_char(t, ',');
    auto usec = numbers ? take_number(t, 20) : std::nullopt;
    if (!usec || !take_char(t, ',') || t.empty() || (t[0] != '-' && t[0] != 'c' && t[0] != '+'))
        return std::nullopt;
    // The flag is one character. What follows it is either the ';' at once (semi is 0) or a ','
    // that opens more fields.
    t.remove_prefix(1);
    const size_t semi = t.find(';');
    if (semi == std::string_view::npos || (semi > 0 && t[0] != ','))
        return std::nullopt;
    record = t.substr(semi + 1);
    return usec;
}

} // namespace

size_t kernel_stamp_length(std::string_view text)
{
    auto s = take_stamp(text);
    return s ? s->length : 0;
}

std::optional<KernelText> split_kernel_line(std::string_view line)
{
    if (auto s = take_stamp(line))
        return KernelText{{s->usec, s->whole_seconds, true}, line.substr(s->length)};
    std::string_view record = line;
    // A record may go on after its first newline with lines of its own properties; only the
    // message is kept. With no newline find() gives npos and the whole text stays.
    if (auto usec = take_kmsg_head(record))
        return KernelText{{*usec, false, true}, record.substr(0, record.find('\n'))};
    return std::nullopt;
}

std::optional<KernelRecord> parse_kernel_line(std::string_view line)
{
    if (auto t = split_kernel_line(line))
        return KernelRecord{t->stamp.usec, std::string(t->text), t->stamp.whole_seconds};
    if (recognise_pm_message(line).kind != PmKind::none)
        return KernelRecord{0, std::string(line), false, false};
    return std::nullopt;
}

size_t find_kernel_line(std::string_view text)
{
    // Only '[' and '<' are tried, so a journal line inside another is not found. The search starts
    // at 1 because a stamp at 0 is the line's own.
    for (size_t at = text.find_first_of("[<", 1); at != std::string_view::npos; at = text.find_first_of("[<", at + 1))
        if (take_stamp(text.substr(at)))
            return at;
    return std::string_view::npos;
}

std::optional<KernelRecord> parse_kmsg_record(std::string_view record)
{
    auto usec = take_kmsg_head(record);
    if (!usec)
        return std::nullopt;
    return KernelRecord{*usec, std::string(record.substr(0, record.find('\n'))), false};
}

bool has_number_out_of_range(std::string_view text)
{
    static const std::string_view kErrorCodeWords[] = {"error ", "returned ", "returns "};
    for (size_t at = 0; at < text.size();) {
        if (!is_digit(text[at])) {
            at++;
            continue;
        }
        // The sign belongs to the number: in "error -5" the range is tested on "-5" and the word
        // before it is still seen as "error ".
        const size_t start = at > 0 && text[at - 1] == '-' ? at - 1 : at;
        while (at < text.size() && is_digit(text[at]))
            at++;
        const std::string_view number = text.substr(start, at - start), before = text.substr(0, start);
        bool error_code = false;
        for (std::string_view word : kErrorCodeWords)
            error_code |= before.size() >= word.size() && before.substr(before.size() - word.size()) == word;
        // "returned 3000000000" is out of range, as an int32_t ends at 2147483647, while "after
        // 3000000000 usecs" is not.
        if (error_code ? !parse_decimal32(number) : !parse_decimal(number))
            return true;
    }
    return false;
}

bool is_banner_text(std::string_view text)
{
    return starts_with(text, "Booting Linux on physical CPU") || starts_with(text, "Linux version ");
}

bool is_boot_banner(std::string_view line)
{
    if (starts_with(line, "U-Boot "))
        return true;
    auto t = split_kernel_line(line);
    return is_banner_text(t ? t->text : line);
}

} // namespace quorvel_report
