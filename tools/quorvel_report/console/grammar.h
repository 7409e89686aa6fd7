// quorvel's console log, line by line: which message of quorvel's a
// time-stamped line is, and the values it carries. Every match is written
// out by hand over a bounded line, so that no input can make it slow or deep.
#ifndef QUORVEL_REPORT_GRAMMAR_H
#define QUORVEL_REPORT_GRAMMAR_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

// The longest line quorvel prints: a time stamp, a level tag and a message
// (the longest, the "buf:" line of a full 999-byte counter file, or an error
// line with a path and an error text) stays well under it. A longer line is
// not quorvel's.
constexpr size_t kMaxLineLength = 4096;

// What one time-stamped message of quorvel's log is.
enum class MessageKind {
    option_echo,   // "sleep opt: ", "wakeup opt: ", "loop n opt: "
    default_set,   // "<name> set default: N"
    rtc_ok,        // "rtc init is ok"
    rtc_error,     // "rtc init is fail!", "hwclock -w failed: ..."
    counter_path,  // "sleep cnt file:(...)"
    config_error,  // "iniparser_load fail", "sleep_cnt_file is too long: ..."
    summary,       // "s_sleep_time =(S), s_wakeup_time =(W), loop_n = (N)"
    lock_step,     // the progress lines of get_wake_lock, except its first
    lock_start,    // "get_wake_lock start"
    release_step,  // the progress lines of release_wake_lock
    read_counter,  // "read_sleep_cnt_1", "read_sleep_cnt_2"
    buf,           // "buf:..." (the keyword-layout counter file, echoed)
    status_sleep,  // "status:(sleep)"
    run_counts,    // "test:s_run_counts = (N)"
    counter_value, // "s_sleep_cnt= N"
    status_wakeup, // "status:(wakeup)"
    finish,        // "sleep/wakeup test is finish !"
    interrupted,   // "run interrupted by SIG<NAME>, N sleep entries left"
    force_suspend, // the forced-suspend worker's progress lines
    startup_error, // an error line after which quorvel ends at start-up
    read_fail,     // "read s_sleep_cnt fail"
    error,         // any other recognised "-E-" line
    damaged,       // one of the above with a byte lost, changed or added (a NUL, a UART overrun)
    unrecognised,  // a time-stamped line quorvel does not print
};

// The time stamp and level of a log line.
struct Prefix {
    std::string_view stamp; // "YYYY-MM-DD HH:MM:SS"
    int64_t time = 0;       // the stamp in seconds of the civil calendar (no time zone)
    bool is_error = false;
};

// "[YYYY-MM-DD HH:MM:SS] -D- " or "-E- ": the length of the prefix.
constexpr size_t kPrefixLength = 26;

// Whether line begins with a valid time stamp and level tag.
std::optional<Prefix> parse_prefix(std::string_view line);
// Whether piece is the start of a prefix, cut before its end ("[2026-03-02 10:0").
bool begins_a_prefix(std::string_view piece);

struct Classified {
    MessageKind kind = MessageKind::unrecognised;
    const char *error_kind = ""; // for error lines, what kind of error, for the summary
    std::string bus_error_kind;  // "<method> fail" for a failed bus call
    // damaged: the message it nearly is, and whether it is only the start
    // of that message (its rest lost) rather than the whole of it misspelt.
    MessageKind nearly = MessageKind::unrecognised;
    bool cut = false;
};

// The kind of a message, given its level and its text after the level tag.
// A text within a byte or two of one of quorvel's messages (two for the
// longer ones), one with a control byte in it, or the start of one with its
// rest lost is damaged: a line quorvel printed, which the console mangled.
Classified classify(bool is_error, std::string_view text);

// Whether line is a whole, undamaged message of quorvel's, time stamp and all.
bool is_whole_message(std::string_view line);

// Start-up lines in the order quorvel prints them (0: not a start-up line).
// A start-up line of a lower rank than one already seen begins a new run.
int startup_rank(MessageKind kind);

// The values that some messages carry. Each returns nothing when the text is
// not that message.
struct SummaryValues {
    int sleep_time, wakeup_time, count;
};
std::optional<SummaryValues> parse_summary(std::string_view text);
std::optional<int> parse_run_counts(std::string_view text);    // "test:s_run_counts = (N)"
std::optional<int> parse_counter_value(std::string_view text); // "s_sleep_cnt= N"
std::optional<std::string_view> parse_counter_path(std::string_view text);
struct Interruption {
    std::string_view signal; // "SIGINT"
    int entries_left;
};
std::optional<Interruption> parse_interrupted(std::string_view text);
// The value of an option echo or a default line ("sleep opt: 5"): which
// parameter (0 sleep, 1 wakeup, 2 count) and its value when it converts.
struct OptionValue {
    int parameter;
    std::optional<int> value;
};
OptionValue parse_option_value(std::string_view text);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

// Kinds whose text comes partly from outside quorvel (an option's argument,
// a file's content, an error text) and may run over several lines.
bool takes_continuation(MessageKind kind);

} // namespace quorvel_report

#endif
