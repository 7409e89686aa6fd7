/*
 * Reads a line of quorvel's console log in two steps: the fixed-width stamp and level at its
 * front, then the text after them, sorted into a MessageKind. classify tries the constant texts
 * first, then the texts that carry a value or name a bus method, and last asks near_miss which
 * message the text is a damaged copy of. Several of the parse functions double as classify's test
 * for their kind, so loosening one also changes what is classified. No state is kept between
 * calls; where two table entries could match, the earlier wins.
 */
#include "console/grammar.h"

#include "console/text_scan.h"

#include <algorithm>
#include <array>
#include <climits>

namespace quorvel_report
{

namespace
{

// The caller must have checked that these n bytes exist and are digits, as parse_prefix does with
// its pattern; nothing is tested here.
int digits(std::string_view s, size_t pos, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (s[pos + i] - '0');
    return v;
}

// Takes prefix off the front of s when it is there.
bool take(std::string_view &s, std::string_view prefix)
{
    if (!starts_with(s, prefix))
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

// Takes a decimal int32 off the front of s.
std::optional<int> take_int(std::string_view &s)
{
    // A minus counts only as the first byte. When parse_decimal32 refuses the run, s is left as it
    // was, so a failed call takes nothing.
    size_t n = s.size() > 0 && s[0] == '-' ? 1 : 0;
    while (n < s.size() && is_digit(s[n]))
        n++;
    auto v = parse_decimal32(s.substr(0, n));
    if (v)
        s.remove_prefix(n);
    return v;
}

// A message quorvel prints, matched whole (kExact) or by its start (kPrefixes).
struct KnownMessage {
    // classify_fixed wants the level to agree; near_miss does not look at it, so a known error
    // text on a progress line comes out as damaged, not as the error.
    bool is_error;
    const char *text;
    MessageKind kind;
    // The name an error is counted under, without the parts that vary. Several texts may share
    // one, as the timer_create messages do; it is empty for progress messages.
    const char *error_kind;
};

const KnownMessage kExact[] = {
    {false, "rtc init is ok", MessageKind::rtc_ok, ""},
    {false, "get_wake_lock start", MessageKind::lock_start, ""},
    {false, "turn on screen from powermanagerservice", MessageKind::lock_step, ""},
    {false, "get_wake_lock end", MessageKind::lock_step, ""},
    {false, "release_wake_lock start", MessageKind::release_step, ""},
    {false, "turn off screen from powermanagerservice", MessageKind::release_step, ""},
    {false, "release_wake_lock end", MessageKind::release_step, ""},
    {false, "read_sleep_cnt_1", MessageKind::read_counter, ""},
    {false, "read_sleep_cnt_2", MessageKind::read_counter, ""},
    {false, "status:(sleep)", MessageKind::status_sleep, ""},
    {false, "status:(wakeup)", MessageKind::status_wakeup, ""},
    {false, "sleep/wakeup test is finish !", MessageKind::finish, ""},
    {false, "enter suspend.", MessageKind::force_suspend, ""},
    {false, "suspend success.", MessageKind::force_suspend, ""},
    {true, "rtc init is fail!", MessageKind::rtc_error, "rtc init is fail"},
    {true, "iniparser_load fail", MessageKind::config_error, "iniparser_load fail"},
    {true, "init s_sleep_sem error !", MessageKind::startup_error, "init s_sleep_sem error"},
    {true, "error open wakeup_count.", MessageKind::startup_error, "error open wakeup_count"},
    {true, "no alarm timer: the run cannot go on without it", MessageKind::startup_error, "no alarm timer"},
    {true, "init s_sleep_wakeup_sem error !", MessageKind::startup_error, "init s_sleep_wakeup_sem error"},
    {true, "timer_create, error", MessageKind::error, "timer_create error"},
    {true, "timer_create error, id is -1", MessageKind::error, "timer_create error"},
    {true, "timer_settime error", MessageKind::error, "timer_settime error"},
    {true, "read s_sleep_cnt fail", MessageKind::read_fail, "read s_sleep_cnt fail"},
    {true, "error not in wakeup state !", MessageKind::error, "phase check"},
    {true, "error not from sleep state !", MessageKind::error, "phase check"},
    {true, "write wakeup count failed.", MessageKind::error, "write wakeup count failed"},
};

// The first match is taken, so an entry that is itself the start of another at the same level
// would have to stand after the longer one.
const KnownMessage kPrefixes[] = {
    {false, "sleep opt: ", MessageKind::option_echo, ""},
    {false, "wakeup opt: ", MessageKind::option_echo, ""},
    {false, "loop n opt: ", MessageKind::option_echo, ""},
    {false, "s_sleep_time set default: ", MessageKind::default_set, ""},
    {false, "s_wakeup_time set default: ", MessageKind::default_set, ""},
    {false, "s_run_counts set default: ", MessageKind::default_set, ""},
    {false, "buf:", MessageKind::buf, ""},
    {false, "read wakeup count success ", MessageKind::force_suspend, ""},
    {true, "hwclock -w failed: ", MessageKind::rtc_error, "hwclock -w failed"},
    {true, "sleep_cnt_file is too long: ", MessageKind::config_error, "sleep_cnt_file is too long"},
    {true, "QUORVEL_PLATFORM_ROOT ", MessageKind::startup_error, "QUORVEL_PLATFORM_ROOT"},
    {true, "another quorvel is running: pid ", MessageKind::startup_error, "another quorvel is running"},
    {true, "instance lock ", MessageKind::startup_error, "instance lock"},
    {true, "error: ", MessageKind::error, "timer_create error"},
    {true, "start autosleep_handler fail: ", MessageKind::error, "start autosleep_handler fail"},
    {true, "read wakeup count failed, ret = ", MessageKind::error, "read wakeup count failed"},
    {true, "suspend failed: ", MessageKind::error, "suspend failed"},
    {true, "Error opening ", MessageKind::error, "counter file open error"},
    {true, "Error reading from ", MessageKind::error, "counter file read error"},
};

// Compared byte for byte with the log, and reused by classify to build the error's name.
const char *const kBusMethods[] = {"aquire_lock", "release_lock", "screen_on", "screen_off"};

// "get_wake_lock:TAG from powermanagerservice", the tag without blanks.
bool is_lock_take(std::string_view text, std::string_view head)
{
    if (!take(text, head))
        return false;
    const std::string_view tail = " from powermanagerservice";
    // The size is tested first because the subtraction would wrap round on a text shorter than the
    // tail.
    if (text.size() < tail.size() || text.substr(text.size() - tail.size()) != tail)
        return false;
    // The tag may be empty: "get_wake_lock: from powermanagerservice" still passes.
    const std::string_view tag = text.substr(0, text.size() - tail.size());
    for (char c : tag)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            return false;
    return true;
}

// Writes to c only on a match, so classify can go on with it untouched after a false.
bool classify_fixed(bool is_error, std::string_view text, Classified &c)
{
    for (const auto &e : kExact)
        if (e.is_error == is_error && text == e.text) {
            c.kind = e.kind;
            c.error_kind = e.error_kind;
            return true;
        }
    for (const auto &p : kPrefixes)
        if (p.is_error == is_error && starts_with(text, p.text)) {
            c.kind = p.kind;
            c.error_kind = p.error_kind;
            return true;
        }
    return false;
}

MessageKind classify_progress(std::string_view text)
{
    if (parse_summary(text))
        return MessageKind::summary;
    // Only the start is tested here, unlike the other kinds: a path without its closing
    // parenthesis is still a counter_path, and it is parse_counter_path that then gives nothing.
    if (starts_with(text, "sleep cnt file:("))
        return MessageKind::counter_path;
    if (parse_run_counts(text))
        return MessageKind::run_counts;
    if (parse_counter_value(text))
        return MessageKind::counter_value;
    if (parse_interrupted(text))
        return MessageKind::interrupted;
    if (is_lock_take(text, "get_wake_lock:"))
        return MessageKind::lock_step;
    if (is_lock_take(text, "release_wake_lock:"))
        return MessageKind::release_step;
    return MessageKind::unrecognised;
}

// The fixed start of each message that carries a value, for near misses.
const std::pair<const char *, MessageKind> kValueKeywords[] = {
    {"s_sleep_time =(", MessageKind::summary},
    {"sleep cnt file:(", MessageKind::counter_path},
    {"test:s_run_counts = (", MessageKind::run_counts},
    {"s_sleep_cnt= ", MessageKind::counter_value},
    {"run interrupted by SIG", MessageKind::interrupted},
    {"get_wake_lock:", MessageKind::lock_step},
    {"release_wake_lock:", MessageKind::release_step},
};

// How many bytes of a keyword may be wrong for a near miss: none in a short
// one, which another text may share by chance.
size_t allowed_edits(std::string_view keyword)
{
    // For example "get_wake_lock:" (14 bytes) may have two wrong, "sleep opt: " (11) one, and
    // "buf:" (4) none.
    return keyword.size() >= 12 ? 2 : keyword.size() >= 8 ? 1 : 0;
}

// Whether text may begin with keyword changed in at most d bytes: of its
// d + 1 pieces one at least is whole, within d bytes of its place (a cheap
// test before the edit distance, which most texts fail).
bool may_be_within(std::string_view text, std::string_view keyword, size_t d)
{
    const size_t n = keyword.size();
    // d edits can touch at most d of the d + 1 pieces, and each insertion or deletion shifts a
    // later piece by one byte. With 14 bytes and d = 2 the pieces start at 0, 4 and 9, with
    // lengths 4, 5 and 5. A true is only a reason to compute the distance, not a match.
    for (size_t k = 0; k <= d; k++) {
        const size_t from = k * n / (d + 1), len = (k + 1) * n / (d + 1) - from;
        for (size_t at = from > d ? from - d : 0; at <= from + d && at + len <= text.size(); at++)
            if (text[at] == keyword[from] && text.compare(at, len, keyword, from, len) == 0)
                return true;
    }
    return false;
}

// The least edit distance (Levenshtein) between keyword and the start of
// text, or whole text when whole, up to bound (bound + 1: more). keyword is
// one of quorvel's texts, short.
size_t edit_distance(std::string_view text, std::string_view keyword, size_t bound, bool whole)
{
    const size_t n = keyword.size();
    // The limit of 128 also keeps row in bounds: text is cut to n + bound bytes, at most 127 +
    // bound, and row's last index is 130, so bound may not exceed 3. allowed_edits gives 2 at
    // most.
    if (n >= 128 || (whole && (text.size() > n ? text.size() - n : n - text.size()) > bound) ||
        !may_be_within(text, keyword, bound))
        return bound + 1;
    // Bytes past n + bound cannot belong to a start within bound. With whole set, the length test
    // above has already ruled out a longer text, so nothing is lost.
    text = text.substr(0, n + bound);
    // row[j]: the distance of keyword's first i bytes to text's first j.
    std::array<size_t, 128 + 3> row;
    for (size_t j = 0; j <= text.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= n; i++) {
        // One row serves for the whole table: diagonal keeps the previous row's value at j - 1,
        // which the loop has already overwritten.
        size_t diagonal = row[0], best = row[0] = i;
        for (size_t j = 1; j <= text.size(); j++) {
            const size_t up = row[j];
            // In order: a keyword byte missing from text, an extra byte in text, and a byte that
            // matches or was replaced.
            row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + (keyword[i - 1] == text[j - 1] ? 0 : 1)});
            diagonal = up;
            best = std::min(best, row[j]);
        }
        // The least value of a row never falls from one row to the next, so no later row can come
        // back within bound.
        if (best > bound)
            return bound + 1;
    }
    if (whole)
        return row[text.size()];
    size_t best = bound + 1;
    // A start shorter than n - bound lacks more than bound bytes of the keyword. If text itself is
    // shorter than that, the loop does not run and the answer stays bound + 1.
    for (size_t j = n > bound ? n - bound : 0; j <= text.size(); j++)
        best = std::min(best, row[j]);
    return best;
}

// Whether text begins with keyword, or with something within its allowed edits.
bool starts_nearly_with(std::string_view text, std::string_view keyword)
{
    const size_t d = allowed_edits(keyword);
    return edit_distance(text, keyword, d, false) <= d;
}

// The start of a message whose rest is lost: at least half of it, and more
// than a few bytes.
bool is_cut_from(std::string_view text, std::string_view message)
{
    // Of "rtc init is ok" (14 bytes) the first 7 are enough, since 2 * 7 >= 14, but the first 6
    // are not. A complete message is not cut.
    return text.size() >= 6 && 2 * text.size() >= message.size() && text.size() < message.size() &&
           starts_with(message, text);
}

// The kind stays damaged, so is_whole_message refuses the text; nearly tells which message it was.
Classified damaged_as(MessageKind kind, bool cut)
{
    Classified c;
    c.kind = MessageKind::damaged;
    c.nearly = kind;
    c.cut = cut;
    return c;
}

// The message of quorvel's that an unrecognised text nearly is, if any.
Classified near_miss(bool is_error, std::string_view text)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // erased as control bytes.
    const auto is_control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20 && ch != '\t'; };
    std::string clean(text);
    clean.erase(std::remove_if(clean.begin(), clean.end(), is_control), clean.end());
    // The sizes differ only if control bytes were erased. The text passed on has none left, so
    // classify and near_miss call each other one level deep at most. Even a perfect match counts
    // as damaged here, and a damaged one hands on its nearly, so that nearly names a real message.
    if (clean.size() != text.size()) {
        const Classified c = classify(is_error, clean);
        if (c.kind != MessageKind::unrecognised)
            return damaged_as(c.kind == MessageKind::damaged ? c.nearly : c.kind, c.cut);
    }
    if (clean.size() < 4)
        return {};
    for (const auto &e : kExact) {
        // Table order settles a start that two messages share: "status:(" fits both status texts
        // and is given to status_sleep, the earlier.
        if (is_cut_from(clean, e.text))
            return damaged_as(e.kind, true);
        const size_t d = allowed_edits(e.text);
        if (d > 0 && edit_distance(clean, e.text, d, true) <= d)
            return damaged_as(e.kind, false);
    }
    // Entries that allow no edits are passed over. Without that test, "error: " at the start of a
    // progress text would match exactly and make it damaged.
    for (const auto &p : kPrefixes)
        if (allowed_edits(p.text) > 0 && starts_nearly_with(clean, p.text))
            return damaged_as(p.kind, false);
    // A keyword with nothing after it has lost its value and counts as cut: "s_sleep_time =("
    // alone is a damaged summary with cut set. If the keyword itself is altered, cut is false.
    for (const auto &[keyword, kind] : kValueKeywords)
        if (is_cut_from(clean, keyword) || starts_nearly_with(clean, keyword))
            return damaged_as(kind, is_cut_from(clean, keyword) || clean == keyword);
    return {};
}

} // namespace

// Days from 1970-01-01 in the Gregorian calendar, negative before it. 1970-01-01 itself gives year
// 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes it round down for negative years,
    // which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here. The -3 wraps as an unsigned number, and the sum wraps back to the
    // right month. (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<Prefix> parse_prefix(std::string_view line)
{
    // The length is tested first, as the other tests read as far as byte 25.
    if (line.size() < kPrefixLength || line[0] != '[' || line[20] != ']' || line[21] != ' ' || line[22] != '-' ||
        line[24] != '-' || line[25] != ' ' || (line[23] != 'D' && line[23] != 'E'))
        return std::nullopt;
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < 19; i++) {
        char c = line[1 + i];
        if (pattern[i] == 'd' ? !is_digit(c) : c != pattern[i])
            return std::nullopt;
    }
    int month = digits(line, 6, 2), day = digits(line, 9, 2);
    int hour = digits(line, 12, 2), minute = digits(line, 15, 2), second = digits(line, 18, 2);
    // Second 60 is let through for a leap second; its time equals that of the next minute's second
    // 0.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    Prefix p;
    p.stamp = line.substr(1, 19);
    // The stamp is read as if it were UTC, with no time zone applied.
    p.time = days_from_civil(digits(line, 1, 4), static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
             hour * 3600 + minute * 60 + second;
    p.is_error = line[23] == 'E';
    return p;
}

// True for a non-empty, incomplete start of a prefix, such as "[2024-0"; a piece as long as a
// prefix is refused, which also keeps i inside shape. Only the shape is tested, so a month 99
// passes here though parse_prefix refuses it.
bool begins_a_prefix(std::string_view piece)
{
    static const char shape[] = "[dddd-dd-dd dd:dd:dd] -L- ";
    if (piece.empty() || piece.size() >= kPrefixLength)
        return false;
    for (size_t i = 0; i < piece.size(); i++) {
        const char s = shape[i], c = piece[i];
        if (s == 'd' ? !is_digit(c) : s == 'L' ? c != 'D' && c != 'E' : c != s)
            return false;
    }
    return true;
}

Classified classify(bool is_error, std::string_view text)
{
    Classified c;
    if (classify_fixed(is_error, text, c))
        return c;
    if (!is_error) {
        c.kind = classify_progress(text);
        return c.kind == MessageKind::unrecognised ? near_miss(is_error, text) : c;
    }
    for (const char *method : kBusMethods) {
        // A fresh copy for each method, since the first take shortens it even when the second one
        // fails.
        std::string_view rest = text;
        if (take(rest, method) && take(rest, " fail: ")) {
            c.kind = MessageKind::error;
            c.bus_error_kind = std::string(method) + " fail";
            return c;
        }
    }
    return near_miss(is_error, text);
}

bool is_whole_message(std::string_view line)
{
    const auto prefix = parse_prefix(line);
    if (!prefix)
        return false;
    const MessageKind kind = classify(prefix->is_error, line.substr(kPrefixLength)).kind;
    return kind != MessageKind::unrecognised && kind != MessageKind::damaged;
}

// Places a message in the order of startup; alternatives to each other, such as rtc_ok and
// rtc_error, share a rank. 0 means no place in that order, and a kind added to the enum gets it
// unless listed.
int startup_rank(MessageKind kind)
{
    switch (kind) {
    case MessageKind::option_echo:
        return 1;
    case MessageKind::default_set:
        return 2;
    case MessageKind::rtc_ok:
    case MessageKind::rtc_error:
        return 3;
    case MessageKind::counter_path:
    case MessageKind::config_error:
        return 4;
    case MessageKind::summary:
        return 5;
    default:
        return 0;
    }
}

std::optional<SummaryValues> parse_summary(std::string_view text)
{
    SummaryValues v{};
    std::optional<int> s, w, n;
    // Each step takes its piece off the front, so the order is that of the text, and the last test
    // refuses anything after the final parenthesis. The conditions ask whether a number was there,
    // not whether it is non-zero: a 0 is accepted.
    if (!take(text, "s_sleep_time =(") || !(s = take_int(text)) || !take(text, "), s_wakeup_time =(") ||
        !(w = take_int(text)) || !take(text, "), loop_n = (") || !(n = take_int(text)) || text != ")")
        return std::nullopt;
    v.sleep_time = *s;
    v.wakeup_time = *w;
    v.count = *n;
    return v;
}

std::optional<int> parse_run_counts(std::string_view text)
{
    std::optional<int> n;
    if (!take(text, "test:s_run_counts = (") || !(n = take_int(text)) || text != ")")
        return std::nullopt;
    return n;
}

std::optional<int> parse_counter_value(std::string_view text)
{
    if (!take(text, "s_sleep_cnt= "))
        return std::nullopt;
    return parse_decimal32(text);
}

std::optional<std::string_view> parse_counter_path(std::string_view text)
{
    // The last byte must be the closing parenthesis, so the path may hold others: "sleep cnt
    // file:(/a(1))" gives "/a(1)". An empty path is returned as an empty view, not as nothing. The
    // view points into the caller's text.
    if (!take(text, "sleep cnt file:(") || text.empty() || text.back() != ')')
        return std::nullopt;
    return text.substr(0, text.size() - 1);
}

std::optional<Interruption> parse_interrupted(std::string_view text)
{
    // take only moves the start of the view, so the keyword's last three bytes stay readable in
    // front of text; the signal's name below relies on that.
    if (!take(text, "run interrupted by SIG"))
        return std::nullopt;
    // Digits and signs belong to the name for real-time signals such as SIGRTMIN+3.
    size_t n = 0;
    while (n < text.size() &&
           ((text[n] >= 'A' && text[n] <= 'Z') || is_digit(text[n]) || text[n] == '+' || text[n] == '-'))
        n++;
    if (n == 0)
        return std::nullopt;
    Interruption i{};
    // The signal's name with its "SIG", which sits right before the rest.
    i.signal = std::string_view(text.data() - 3, n + 3);
    text.remove_prefix(n);
    std::optional<int> left;
    if (!take(text, ", ") || !(left = take_int(text)) || text != " sleep entries left")
        return std::nullopt;
    i.entries_left = *left;
    return i;
}

OptionValue parse_option_value(std::string_view text)
{
    // Parameter 0 is the sleep time, 1 the wakeup time and 2, the default, whatever else is passed
    // in. The value stays empty when no ": " follows.
    OptionValue o{2, std::nullopt};
    if (starts_with(text, "sleep opt") || starts_with(text, "s_sleep_time"))
        o.parameter = 0;
    else if (starts_with(text, "wakeup opt") || starts_with(text, "s_wakeup_time"))
        o.parameter = 1;
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos)
        return o;
    // The echo shows the argument as given; quorvel converts it as atoi does.
    std::string_view value = text.substr(colon + 2);
    if (!value.empty() && value[0] == '+')
        value.remove_prefix(1);
    // The number ends at the first byte that is no digit, so an echo of "15x" gives 15.
    size_t n = !value.empty() && value[0] == '-' ? 1 : 0;
    while (n < value.size() && is_digit(value[n]))
        n++;
    o.value = parse_decimal32(value.substr(0, n));
    return o;
}

// Kinds not listed, damaged and unrecognised among them, give false, as does a newly added kind
// until it is put here.
bool takes_continuation(MessageKind kind)
{
    switch (kind) {
    case MessageKind::option_echo:
    case MessageKind::counter_path:
    case MessageKind::config_error:
    case MessageKind::rtc_error:
    case MessageKind::buf:
    case MessageKind::force_suspend:
    case MessageKind::startup_error:
    case MessageKind::error:
        return true;
    default:
        return false;
    }
}

} // namespace quorvel_report
