/*
 * Turns the text of a quorvel log into a Run: its messages, alternating awake and sleep phases,
 * and a verdict for each sleep. RunBuilder::add_line() parses a line's prefix, classify() gives
 * the message a kind, and apply() moves the phases on by that kind. finish() fixes how the run
 * ended and judges the sleeps; a live caller can have a sleep decided earlier through take_woken()
 * and decide(). A snapshot counts only in a verdict reached after it was set.
 */
#include "run_model.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace quorvel_report
{

namespace
{

// "[YYYY-MM-DD HH:MM:SS] -D- " or "-E- ": 26 characters.
constexpr size_t kPrefixLength = 26;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int digits(const std::string &s, size_t pos, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (s[pos + i] - '0');
    return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // January and February count to the year before, which puts a leap day at the end of the
    // counted year.
    y -= m <= 2;
    // Division rounds towards zero, so a negative year is moved down by 399 first: a January of
    // year 0000 has y = -1 and lands in era -1, with yoe = 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here; the unsigned sum with -3 wraps round to that small value. For
    // 2024-03-01, doy is 0, yoe 24, doe 24 * 365 + 6 = 8766, and with era 5 the result is 730485 +
    // 8766 - 719468 = 19783.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Whether line starts with a log prefix; fills stamp, time and level.
bool parse_prefix(const std::string &line, std::string &stamp, int64_t &time, bool &is_error)
{
    // The length is tested first because the other tests index fixed positions up to 25.
    if (line.size() < kPrefixLength || line[0] != '[' || line[20] != ']' || line[21] != ' ' || line[22] != '-' ||
        line[24] != '-' || line[25] != ' ' || (line[23] != 'D' && line[23] != 'E'))
        return false;
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < 19; i++) {
        char c = line[1 + i];
        if (pattern[i] == 'd' ? !is_digit(c) : c != pattern[i])
            return false;
    }
    int month = digits(line, 6, 2), day = digits(line, 9, 2);
    int hour = digits(line, 12, 2), minute = digits(line, 15, 2), second = digits(line, 18, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    stamp = line.substr(1, 19);
    time = days_from_civil(digits(line, 1, 4), static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
    is_error = line[23] == 'E';
    return true;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// A message quorvel prints, matched whole (kExact) or by its start (kPrefixes).
struct KnownMessage {
    bool is_error;
    const char *text;
    MessageKind kind;
    // The key under which errors_by_kind() counts. Entries may share one, as the two timer_create
    // texts do; it is empty for texts that are no errors.
    const char *error_kind;
};

// The kind decides what apply() does: a startup_error ends the run there, while an error is only
// filed with the part of the run it belongs to.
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
    {true, "rtc init is fail!", MessageKind::error, "rtc init is fail"},
    {true, "iniparser_load fail", MessageKind::error, "iniparser_load fail"},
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

const KnownMessage kPrefixes[] = {
    {false, "sleep opt: ", MessageKind::option_echo, ""},
    {false, "wakeup opt: ", MessageKind::option_echo, ""},
    {false, "loop n opt: ", MessageKind::option_echo, ""},
    {false, "s_sleep_time set default: ", MessageKind::default_set, ""},
    {false, "s_wakeup_time set default: ", MessageKind::default_set, ""},
    {false, "s_run_counts set default: ", MessageKind::default_set, ""},
    {false, "buf:", MessageKind::buf, ""},
    {false, "read wakeup count success ", MessageKind::force_suspend, ""},
    {true, "sleep_cnt_file is too long: ", MessageKind::error, "sleep_cnt_file is too long"},
    {true, "QUORVEL_PLATFORM_ROOT ", MessageKind::startup_error, "QUORVEL_PLATFORM_ROOT"},
    {true, "error: ", MessageKind::error, "timer_create error"},
    {true, "start autosleep_handler fail: ", MessageKind::error, "start autosleep_handler fail"},
    {true, "read wakeup count failed, ret = ", MessageKind::error, "read wakeup count failed"},
    {true, "Error opening ", MessageKind::error, "counter file open error"},
    {true, "Error reading from ", MessageKind::error, "counter file read error"},
};

// These are matched against the whole message, so extra text at either end disqualifies it. The
// patterns also let through numbers too large for an int, which to_int() sorts out afterwards.
const std::regex kSummary(R"(s_sleep_time =\((-?\d+)\), s_wakeup_time =\((-?\d+)\), loop_n = \((-?\d+)\))");
const std::regex kCounterPath(R"(sleep cnt file:\(([\s\S]*)\))");
const std::regex kRunCounts(R"(test:s_run_counts = \((-?\d+)\))");
const std::regex kCounterValue(R"(s_sleep_cnt= (-?\d+))");
const std::regex kInterrupted(R"(run interrupted by (SIG[A-Z0-9+-]+), (-?\d+) sleep entries left)");
const std::regex kLockTake(R"(get_wake_lock:\S* from powermanagerservice)");
const std::regex kReleaseTake(R"(release_wake_lock:\S* from powermanagerservice)");
const std::regex kBusFail(R"((aquire_lock|release_lock|screen_on|screen_off) fail: [\s\S]*)");

std::optional<int> to_int(const std::string &s)
{
    // std::stoll throws on a text without a number or one beyond long long; both become an empty
    // result. 2147483648 parses but is one above INT32_MAX, so it gives nothing either.
    try {
        long long v = std::stoll(s);
        if (v < INT32_MIN || v > INT32_MAX)
            return std::nullopt;
        return static_cast<int>(v);
    } catch (...) {
        return std::nullopt;
    }
}

// Kinds whose text comes partly from outside quorvel (an option's argument,
// a file's content, an error text) and may run over several lines.
bool takes_continuation(const Message &m)
{
    // add_line() joins an unstamped line to the message in either case; this only settles whether
    // the line is also listed as unrecognised.
    switch (m.kind) {
    case MessageKind::option_echo:
    case MessageKind::counter_path:
    case MessageKind::buf:
    case MessageKind::force_suspend:
    case MessageKind::startup_error:
    case MessageKind::error:
        return true;
    default:
        return false;
    }
}

void classify(Message &m)
{
    // The tables go first and the first match wins; the patterns below see only what neither table
    // knows. If nothing matches, m.kind keeps the value it came with.
    for (const auto &e : kExact)
        if (e.is_error == m.is_error && m.text == e.text) {
            m.kind = e.kind;
            m.error_kind = e.error_kind;
            return;
        }
    for (const auto &p : kPrefixes)
        if (p.is_error == m.is_error && starts_with(m.text, p.text)) {
            m.kind = p.kind;
            m.error_kind = p.error_kind;
            return;
        }
    std::smatch match;
    if (!m.is_error) {
        // The numbers are range-checked here, so a line with one too large for an int never
        // becomes a summary and apply() can rely on all three.
        if (std::regex_match(m.text, match, kSummary) && to_int(match[1].str()) && to_int(match[2].str()) &&
            to_int(match[3].str()))
            m.kind = MessageKind::summary;
        else if (starts_with(m.text, "sleep cnt file:("))
            m.kind = MessageKind::counter_path;
        else if (std::regex_match(m.text, match, kRunCounts) && to_int(match[1].str()))
            m.kind = MessageKind::run_counts;
        else if (std::regex_match(m.text, match, kCounterValue) && to_int(match[1].str()))
            m.kind = MessageKind::counter_value;
        else if (std::regex_match(m.text, kInterrupted))
            m.kind = MessageKind::interrupted;
        else if (std::regex_match(m.text, kLockTake))
            m.kind = MessageKind::lock_step;
        else if (std::regex_match(m.text, kReleaseTake))
            m.kind = MessageKind::release_step;
        return;
    }
    if (std::regex_match(m.text, match, kBusFail)) {
        m.kind = MessageKind::error;
        // "screen_on fail: timeout" is counted as "screen_on fail", without its varying cause.
        m.error_kind = match[1].str() + " fail";
    }
}

std::string plural(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

const char *verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::pass:
        return "PASS";
    case Verdict::fail:
        return "FAIL";
    case Verdict::unknown:
        break;
    }
    return "UNKNOWN";
}

const char *ending_name(Ending e)
{
    switch (e) {
    case Ending::finished:
        return "finished";
    case Ending::interrupted:
        return "interrupted";
    case Ending::startup_failed:
        return "start-up failed";
    case Ending::cut_off:
        break;
    }
    return "cut off";
}

std::optional<int64_t> Phase::seconds() const
{
    // A phase still open has no end and gives nothing. The stamps come from the log, so a clock
    // set back between them makes the result negative.
    if (!start_time || !end_time)
        return std::nullopt;
    return *end_time - *start_time;
}

std::optional<int64_t> Phase::millis() const
{
    if (!start_ms || !end_ms)
        return std::nullopt;
    return *end_ms - *start_ms;
}

bool Run::is_quorvel_log() const
{
    return std::any_of(messages.begin(), messages.end(),
                       [](const Message &m) { return m.kind != MessageKind::unrecognised; });
}

std::vector<const Phase *> Run::sleeps() const
{
    std::vector<const Phase *> out;
    for (const auto &p : phases)
        if (p.kind == PhaseKind::sleep)
            out.push_back(&p);
    return out;
}

int Run::count(Verdict v) const
{
    int n = 0;
    for (const auto *p : sleeps())
        n += p->verdict == v;
    return n;
}

int Run::error_count() const
{
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const Message &m) {
        return m.is_error && m.kind != MessageKind::unrecognised;
    }));
}

std::map<std::string, int> Run::errors_by_kind() const
{
    std::map<std::string, int> by_kind;
    for (const auto &m : messages)
        if (m.is_error && m.kind != MessageKind::unrecognised)
            by_kind[m.error_kind]++;
    return by_kind;
}

int Run::exit_status() const
{
    if (!is_quorvel_log())
        return 2;
    // An UNKNOWN sleep does not fail the run: finished with 9 PASS and 1 UNKNOWN gives 0, while an
    // interrupted run with 10 PASS gives 1.
    return ending == Ending::finished && count(Verdict::fail) == 0 ? 0 : 1;
}

RunBuilder::RunBuilder(bool live)
{
    run_.live = live;
}

Phase *RunBuilder::current()
{
    // A negative current_ means no phase has begun. The pointer may not survive a push_back on
    // phases, so it must be fetched again after one.
    return current_ < 0 ? nullptr : &run_.phases[static_cast<size_t>(current_)];
}

void RunBuilder::add_line(const std::string &raw, std::optional<int64_t> arrival_ms)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    run_.lines.push_back(line);
    const int number = static_cast<int>(run_.lines.size());

    Message m;
    if (parse_prefix(line, m.stamp, m.time, m.is_error)) {
        m.line = m.last_line = number;
        m.text = line.substr(kPrefixLength);
        m.arrival_ms = arrival_ms;
        classify(m);
        if (m.kind == MessageKind::unrecognised)
            run_.unrecognised.push_back({number, line});
        // The message has to be stored before apply(), which takes its index from the end of
        // messages.
        run_.messages.push_back(m);
        apply(run_.messages.back());
        return;
    }
    // A line without a time stamp belongs to the message before it.
    if (Phase *p = current())
        p->last_line = number;
    if (run_.messages.empty()) {
        if (!line.empty())
            run_.unrecognised.push_back({number, line});
        return;
    }
    Message &before = run_.messages.back();
    before.text += "\n" + line;
    before.last_line = number;
    if (!line.empty() && !takes_continuation(before))
        run_.unrecognised.push_back({number, line});
}

void RunBuilder::attribute_error(size_t index)
{
    // Indexes are stored, since messages may move in memory as it grows. Errors after the end go
    // to end_errors, those in a phase to that phase, and earlier ones to startup_errors; a
    // start-up error never counts as an end error.
    if (ended_ && run_.messages[index].kind != MessageKind::startup_error)
        run_.end_errors.push_back(index);
    else if (Phase *p = current())
        p->errors.push_back(index);
    else
        run_.startup_errors.push_back(index);
}

// The wake transition that ends the sleep phase in effect: a new awake phase
// begins with it.
void RunBuilder::begin_wake(const Message &m)
{
    // Callers have checked that a sleep phase is in effect. The reference is used only up to the
    // push_back below, which may move the phases.
    Phase &sleep = *current();
    sleep.ended = true;
    sleep.end_time = m.time;
    sleep.end_stamp = m.stamp;
    sleep.end_ms = m.arrival_ms;
    sleep.last_line = m.line - 1;
    Phase awake;
    awake.kind = PhaseKind::awake;
    // Awake 1, sleep 1, awake 2, sleep 2: the number goes up at the wake-up, and the next sleep
    // copies it.
    awake.number = sleep.number + 1;
    awake.first_line = awake.last_line = m.line;
    // Marks an awake phase that a wake transition opened. The first awake phase has no such
    // transition, so the log holds no reading before the first sleep.
    awake.has_reading = true;
    run_.phases.push_back(awake);
    current_ = static_cast<int>(run_.phases.size()) - 1;
    in_wake_ = true;
}

void RunBuilder::apply(Message &m)
{
    const size_t index = run_.messages.size() - 1;
    if (Phase *p = current())
        p->last_line = m.line;
    // Errors are filed before the phase can change, so one that itself ends a sleep stays with
    // that sleep, and before the return below, so those after the end are kept too.
    if (m.is_error && m.kind != MessageKind::unrecognised)
        attribute_error(index);
    if (ended_)
        return;

    std::smatch match;
    Phase *p = current();
    const bool in_sleep = p != nullptr && p->kind == PhaseKind::sleep;
    switch (m.kind) {
    case MessageKind::option_echo:
    case MessageKind::default_set: {
        // The summary line states the parameters; these only stand in for
        // it in a log that ends before it.
        if (run_.params.from_summary)
            break;
        const auto colon = m.text.find(": ");
        auto value = to_int(m.text.substr(colon + 2));
        if (!value || *value <= 0)
            break;
        if (starts_with(m.text, "sleep opt") || starts_with(m.text, "s_sleep_time"))
            run_.params.sleep_time = value;
        else if (starts_with(m.text, "wakeup opt") || starts_with(m.text, "s_wakeup_time"))
            run_.params.wakeup_time = value;
        else
            run_.params.count = value;
        break;
    }
    case MessageKind::counter_path:
        if (std::regex_match(m.text, match, kCounterPath))
            run_.params.counter_file = match[1].str();
        break;
    case MessageKind::summary:
        std::regex_match(m.text, match, kSummary);
        run_.params.sleep_time = to_int(match[1].str());
        run_.params.wakeup_time = to_int(match[2].str());
        run_.params.count = to_int(match[3].str());
        run_.params.from_summary = true;
        break;
    case MessageKind::lock_start:
        // The first lock start opens awake phase 1. During a sleep the same text belongs to a wake
        // transition, and in an awake phase it changes nothing.
        if (p == nullptr) {
            Phase awake;
            awake.kind = PhaseKind::awake;
            awake.number = 1;
            awake.first_line = awake.last_line = m.line;
            awake.start_time = m.time;
            awake.start_stamp = m.stamp;
            run_.phases.push_back(awake);
            current_ = 0;
        } else if (in_sleep) {
            begin_wake(m);
        }
        break;
    case MessageKind::lock_step:
        // The first alarm is armed right after the start-up wake lock.
        if (p != nullptr && p->kind == PhaseKind::awake && p->number == 1 && m.text == "get_wake_lock end") {
            p->start_time = m.time;
            p->start_stamp = m.stamp;
        }
        break;
    case MessageKind::read_counter:
    case MessageKind::read_fail:
    case MessageKind::counter_value:
    case MessageKind::status_wakeup:
        // Whichever of these lines comes first ends the sleep, so a log that lacks the wake lock
        // lines still gets its awake phase.
        if (in_sleep)
            begin_wake(m);
        // Fetched again, as p was taken before begin_wake() added a phase and may have moved the
        // others.
        p = current();
        if (p == nullptr || p->kind != PhaseKind::awake || !in_wake_)
            break;
        if (m.kind == MessageKind::read_fail) {
            p->reading_failed = true;
        } else if (m.kind == MessageKind::counter_value) {
            std::regex_match(m.text, match, kCounterValue);
            p->reading = to_int(match[1].str());
        } else if (m.kind == MessageKind::status_wakeup) {
            // Awake time counts from the end of the transition, whereas the sleep ended at the
            // transition's first line; the time between belongs to neither.
            p->start_time = m.time;
            p->start_stamp = m.stamp;
            p->start_ms = m.arrival_ms;
            p->wake_end_line = m.line;
            in_wake_ = false;
            // begin_wake() put the awake phase directly after its sleep, hence the index one
            // lower. By now the transition's counter lines have been seen, so the sleep can be
            // decided.
            woken_.push_back(static_cast<size_t>(current_) - 1);
        }
        break;
    case MessageKind::status_sleep: {
        // A sleep can only follow an awake phase; a repeated sleep status is ignored, which keeps
        // the two kinds alternating as judge() expects.
        if (p == nullptr || p->kind != PhaseKind::awake)
            break;
        p->ended = true;
        p->end_time = m.time;
        p->end_stamp = m.stamp;
        p->end_ms = m.arrival_ms;
        p->last_line = m.line - 1;
        in_wake_ = false;
        Phase sleep;
        sleep.kind = PhaseKind::sleep;
        sleep.number = p->number;
        sleep.first_line = sleep.last_line = m.line;
        sleep.start_time = m.time;
        sleep.start_stamp = m.stamp;
        sleep.start_ms = m.arrival_ms;
        run_.phases.push_back(sleep);
        current_ = static_cast<int>(run_.phases.size()) - 1;
        break;
    }
    case MessageKind::finish:
        ended_ = true;
        run_.ending = Ending::finished;
        run_.ending_line = m.line;
        run_.ending_detail = m.text;
        break;
    case MessageKind::interrupted:
        std::regex_match(m.text, match, kInterrupted);
        ended_ = true;
        run_.ending = Ending::interrupted;
        run_.ending_line = m.line;
        run_.ending_detail = m.text;
        run_.signal = match[1].str();
        run_.entries_left = to_int(match[2].str());
        if (p != nullptr)
            p->interrupted = true;
        break;
    case MessageKind::startup_error:
        ended_ = true;
        startup_failed_ = true;
        run_.ending = Ending::startup_failed;
        run_.ending_line = m.line;
        run_.ending_detail = m.text;
        break;
    default:
        break;
    }
}

std::vector<size_t> RunBuilder::take_woken()
{
    // The swap empties woken_, so a sleep is handed out once. The indexes stay valid because
    // phases are only ever added.
    std::vector<size_t> out;
    out.swap(woken_);
    return out;
}

void RunBuilder::set_start_snapshot(const Snapshot &s)
{
    run_.live_start = s;
}

void RunBuilder::set_wake_snapshot(size_t sleep_phase, const Snapshot &s)
{
    // sleep_phase is used unchecked and should come from take_woken(). The snapshot serves twice,
    // as the state after this sleep and the state before the next, so it must be set before either
    // is decided.
    run_.phases[sleep_phase].live_after = s;
}

void RunBuilder::set_end_snapshot(const Snapshot &s)
{
    run_.live_end = s;
}

void RunBuilder::add_unavailable(const std::string &what)
{
    if (std::find(run_.unavailable.begin(), run_.unavailable.end(), what) == run_.unavailable.end())
        run_.unavailable.push_back(what);
}

const Phase &RunBuilder::decide(size_t sleep_phase)
{
    // A sleep may be decided again: judge() resets its results first, and finish() repeats it for
    // every sleep, with the run's ending then known.
    judge(sleep_phase);
    run_.phases[sleep_phase].decided = true;
    return run_.phases[sleep_phase];
}

namespace
{

struct Evidence {
    std::optional<long long> before, after;
    const char *name;
};

std::string delta_text(const Evidence &e)
{
    // Both readings must be present. For the counter, 7 and 7 give "counter stayed at 7"; 7 and 9
    // give "counter grew from 7 to 9".
    const long long d = *e.after - *e.before;
    if (d == 0)
        return std::string(e.name) + " stayed at " + std::to_string(*e.before);
    if (d < 0)
        return std::string(e.name) + " went down from " + std::to_string(*e.before) + " to " + std::to_string(*e.after);
    return std::string(e.name) + " grew from " + std::to_string(*e.before) + " to " + std::to_string(*e.after);
}

} // namespace

// Collects up to two witnesses, the counter and suspend_stats success, each as a reading before
// and after the sleep, and derives the verdict from whether they grew. Failed suspends,
// wakeup_count changes and overlong sleeps only add notes.
void RunBuilder::judge(size_t index)
{
    Phase &s = run_.phases[index];
    s.notes.clear();
    s.reason.clear();
    s.counter_before.reset();
    s.counter_after.reset();

    // The phases around it: the awake phase whose wake transition read the
    // counter before it, and the one that read it after it.
    const Phase *awake_before = index > 0 ? &run_.phases[index - 1] : nullptr;
    const Phase *awake_after = index + 1 < run_.phases.size() ? &run_.phases[index + 1] : nullptr;
    const bool first = s.number == 1;
    // quorvel finishes at its last sleep transition, so this sleep has no wake-up in the log
    // without that being a failure.
    const bool last_of_finished = !s.ended && run_.ending == Ending::finished && ended_;

    // The snapshots around it: before the first sleep or at the wake-up
    // before, and at its own wake-up or after the end of the run.
    if (run_.live) {
        // Awake and sleep phases alternate, so the sleep before is two places back; its wake-up
        // snapshot is the state before this one.
        if (first)
            s.live_before = run_.live_start;
        else if (index >= 2)
            s.live_before = run_.phases[index - 2].live_after;
        if (last_of_finished)
            s.live_after = run_.live_end;
    }

    std::string unknown_why;
    Evidence counter{std::nullopt, std::nullopt, "counter"};
    // No wake-up precedes the first sleep, so its starting count can come only from a live
    // snapshot; from a saved log it stays unknown.
    if (first) {
        if (s.live_before && s.live_before->counter)
            counter.before = *s.live_before->counter;
        else
            unknown_why = "no counter reading before the first sleep";
    } else if (awake_before != nullptr && awake_before->has_reading) {
        if (awake_before->reading_failed || !awake_before->reading)
            unknown_why = "the counter read at the wake-up before it failed";
        else
            counter.before = *awake_before->reading;
    }
    if (s.ended && awake_after != nullptr) {
        // A failed read at the wake-up replaces a reason found earlier; the branches after it keep
        // the first one.
        if (awake_after->reading_failed)
            unknown_why = "the counter read at its wake-up failed";
        else if (awake_after->reading)
            counter.after = *awake_after->reading;
        else if (unknown_why.empty())
            unknown_why = "no counter reading at its wake-up";
    } else if (last_of_finished) {
        if (s.live_after && s.live_after->counter)
            counter.after = *s.live_after->counter;
        else if (unknown_why.empty())
            unknown_why = "no counter reading after the last sleep: quorvel ends the run at its last sleep transition";
    }
    if (counter.before)
        s.counter_before = static_cast<int>(*counter.before);
    if (counter.after)
        s.counter_after = static_cast<int>(*counter.after);

    Evidence success{std::nullopt, std::nullopt, "suspend_stats success"};
    if (s.live_before && s.live_after) {
        success.before = s.live_before->success;
        success.after = s.live_after->success;
        if (s.live_before->fail && s.live_after->fail && *s.live_after->fail > *s.live_before->fail) {
            std::string note = plural(*s.live_after->fail - *s.live_before->fail, "failed suspend", "failed suspends") +
                               " (suspend_stats fail)";
            if (s.live_after->last_failed_dev)
                note += ", last_failed_dev " + *s.live_after->last_failed_dev;
            if (s.live_after->last_failed_errno)
                note += ", last_failed_errno " + std::to_string(*s.live_after->last_failed_errno);
            s.notes.push_back(note);
        }
        if (s.live_before->wakeup_count && s.live_after->wakeup_count &&
            *s.live_after->wakeup_count != *s.live_before->wakeup_count)
            s.notes.push_back("wakeup_count went from " + std::to_string(*s.live_before->wakeup_count) + " to " +
                              std::to_string(*s.live_after->wakeup_count));
    }

    // Interruption is tested first: the sleep may still be open then, and the next branch would
    // call it a failure.
    if (s.interrupted) {
        s.verdict = Verdict::unknown;
        s.reason = "the run was interrupted in this phase";
    } else if (!s.ended && !last_of_finished) {
        s.verdict = Verdict::fail;
        s.reason = "no wake-up: the log ends in this sleep phase";
        if (s.start_time && !run_.messages.empty())
            s.reason += ", " + std::to_string(run_.messages.back().time - *s.start_time) + " s after it began";
    } else {
        std::vector<const Evidence *> known;
        for (const Evidence *e : {&counter, &success})
            if (e->before && e->after)
                known.push_back(e);
        std::vector<std::string> grew, not_grew;
        for (const Evidence *e : known)
            (*e->after > *e->before ? grew : not_grew).push_back(delta_text(*e));
        // One witness that did not grow outweighs one that did. With counter 4 to 5 and success 9
        // to 9 the reason reads "suspend_stats success stayed at 9, although counter grew from 4
        // to 5: the two must agree".
        if (!not_grew.empty()) {
            s.verdict = Verdict::fail;
            s.reason = not_grew[0];
            for (size_t i = 1; i < not_grew.size(); i++)
                s.reason += "; " + not_grew[i];
            if (!grew.empty())
                s.reason += ", although " + grew[0] + ": the two must agree";
        } else if (!grew.empty()) {
            s.verdict = Verdict::pass;
            s.reason = grew[0];
            for (size_t i = 1; i < grew.size(); i++)
                s.reason += "; " + grew[i];
            // Several suspends within one sleep still pass; a counter going from 4 to 7 adds
            // "counter grew by 3".
            for (const Evidence *e : known)
                if (*e->after - *e->before > 1)
                    s.notes.push_back(std::string(e->name) + " grew by " + std::to_string(*e->after - *e->before));
        } else {
            s.verdict = Verdict::unknown;
            s.reason = unknown_why.empty() ? "the log cannot tell" : unknown_why;
        }
    }

    // Asked for 10 s, a sleep of 12 s gets no remark and one of 13 s does; the verdict is
    // untouched.
    if (run_.params.sleep_time && s.seconds() && *s.seconds() > *run_.params.sleep_time + 2)
        s.notes.push_back("lasted " + std::to_string(*s.seconds()) + " s, asked " +
                          std::to_string(*run_.params.sleep_time) + " s");
}

Run &RunBuilder::finish()
{
    // The ending must be settled before the sleeps are judged, since judge() reads it. A cut-off
    // run points to its last line that is not empty; the countdown tests i before lowering it, so
    // a log without lines runs no pass.
    if (!ended_) {
        run_.ending = Ending::cut_off;
        for (size_t i = run_.lines.size(); i-- > 0;)
            if (!run_.lines[i].empty()) {
                run_.ending_line = static_cast<int>(i) + 1;
                run_.ending_detail = run_.lines[i];
                break;
            }
    }
    for (size_t i = 0; i < run_.phases.size(); i++)
        if (run_.phases[i].kind == PhaseKind::sleep)
            decide(i);
    return run_;
}

Run parse_log(const std::string &text)
{
    RunBuilder builder;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        builder.add_line(line);
    // The builder owns the Run that finish() refers to, so the return copies it out before the
    // builder goes.
    return builder.finish();
}

} // namespace quorvel_report
