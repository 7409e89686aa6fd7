#include "model/run_model.h"
#include "model/phase_length.h"
#include "model/sleep_facts.h"

#include "counter_text.h"
#include "input/console_splicer.h"

#include <algorithm>

namespace quorvel_report
{

namespace
{

constexpr const char *kBrokenByKernelLine = "of quorvel's is broken by a kernel line and cannot be rejoined";
constexpr const char *kBurst = "is 16 MiB or more without a line end: lines of quorvel's may be lost in it";

// Whether the step fell in the phase named ("awake 4"), or may have.
bool stepped_in(const ClockStep &step, const std::string &phase)
{
    const std::string either = " or " + phase;
    return step.where == phase || (step.where.size() > either.size() &&
                                   step.where.compare(step.where.size() - either.size(), either.size(), either) == 0);
}

// Bounds on what is kept of outside text: a message with its continuation
// lines (the longest, a "buf:" line of a full counter file), a listed line,
// the errors kept for a sleep.
constexpr size_t kMaxMessageText = 1100;
constexpr size_t kMaxListedText = 200;
constexpr size_t kMaxSleepErrors = 20;
// The most entries of loop_n that are filled in at the finish.
constexpr int kMaxFilledEntries = 100;

std::string cut(std::string_view text, size_t max)
{
    return text.size() <= max ? std::string(text) : std::string(text.substr(0, max)) + "...";
}

char verdict_letter(Verdict v)
{
    return verdict_name(v)[0];
}

// The message being read: a kind that takes continuation lines is applied
// once they are all in.
struct Pending {
    bool active = false;
    int line = 0;
    std::string stamp;
    int64_t time = 0;
    bool is_error = false;
    Classified kind;
    std::string text;
    // Where it was printed, for an error line.
    std::string where;
    bool in_startup = false, in_sleep = false;
};

enum class Where { startup, awake, sleep };

// A saved log's sleep whose wake transition is over, and whose decision
// waits for the kernel's first stamped line after it and for quorvel's
// stamp of the same moment: where the kernel's clock stops in suspend, how
// far the two clocks advanced across the phase shows the time asleep.
struct Parked {
    Sleep sleep;
    bool has_before = false;
    Reading before, after;
    bool kernel_seen = false;   // the kernel's line came: quorvel's next stamp is awaited
    std::optional<Phase> awake; // the awake phase after it, handed on after it
};

// A sleep whose facts are gathered, about to be judged. After a reading
// that was lost it is held undecided until the next reading kept, which
// accounts for the counter across the sleeps since the last one kept; the
// awake phase after it is held with it, so that phases are handed on in order.
struct Undecided {
    Sleep sleep;
    bool has_before = false, has_after = false;
    Reading before, after;
    SleepFacts facts;
    std::optional<Phase> awake;
};

// The most sleeps held for the counter's account: past it they are decided
// without it (their notes say so), and the account begins anew.
constexpr size_t kMaxHeld = 32;

// Kinds that only a sleep transition or a wake transition prints: one in an
// awake phase means that the sleep entry before it was lost.
bool only_around_a_sleep(MessageKind kind)
{
    switch (kind) {
    case MessageKind::run_counts:
    case MessageKind::release_step:
    case MessageKind::lock_start:
    case MessageKind::read_counter:
    case MessageKind::read_fail:
    case MessageKind::counter_value:
    case MessageKind::buf:
    case MessageKind::status_wakeup:
        return true;
    default:
        return false;
    }
}

} // namespace

struct LogParser::State {
    JudgeSleep judge = nullptr;
    ParserEvents events;
    Thresholds thresholds;
    bool live = false;
    Report report;
    int line_no = 0;
    Pending pending;

    // The run being read.
    Where where = Where::startup;
    int awake_number = 0;
    bool ended = false;   // finish, interruption or a fatal start-up error seen
    bool in_wake = false; // a wake transition began and its "status:(wakeup)" has not come
    int last_rank = 0;    // of the last start-up line
    bool has_before = false;
    Reading before;             // the reading of the wake transition before the sleep
    Reading wake;               // the reading of the wake transition in progress
    std::optional<Sleep> sleep; // the sleep in effect, or the one whose wake transition runs
    // A stamped kernel line came since the last wake transition ended: the
    // next sleep's, or the sleep's in effect.
    bool kernel_stamped = false;
    std::optional<Parked> parked;
    LogLine last_seen; // the last non-empty line of the run
    int64_t last_time = 0;
    Phase awake; // the awake phase in effect
    std::optional<int64_t> awake_start_time, awake_start_ms;
    ConsoleSplicer splicer{[this](const ConsolePiece &p) { piece(p); }};
    std::optional<int64_t> line_arrival_ms; // of the line being read
    int damage = 0;                         // a damaged line in the awake phase, for the sleep after it
    const char *damage_kind = "";           // and what happened to it
    int wake_damage = 0;                    // the first damaged line of the wake transition before it
    const char *wake_damage_kind = "";      // and what happened to it
    bool booting = false;                   // a boot banner came since the last line of quorvel's
    LogLine reboot;                         // the banner, when it came inside the run
    // The kernel lines outside a sleep and its wake transition, which are
    // the next sleep's: the kernel writes to the console at once, while
    // quorvel's lines before a suspend may still wait in the console's
    // buffer. Their events folded, and their excerpt.
    KernelFold awake_kernel;
    ConsoleExcerpt awake_console;
    KernelLines awake_lines;
    std::optional<int64_t> next_run_time;
    // The counter's account: the last reading kept in the run, and the sleeps
    // held since a reading after it was lost.
    std::optional<long long> counter_at;
    std::vector<Undecided> held;

    Run &run()
    {
        return report.runs.back();
    }

    void start_run();
    void end_run(bool log_ends);
    void line(std::string_view text, bool too_long, std::optional<int64_t> arrival, bool burst = false);
    void piece(const ConsolePiece &p);
    void kernel_line(std::string_view text, const KernelEvent *event, bool boot_banner);
    void boot_line(std::string_view text);
    void damaged_kernel_line(std::string_view text);
    void keep_kernel_line(std::string_view text);
    void kernel_lines_end();
    void bound_kernel_lines(Sleep &s);
    void plain(std::string_view text, bool boot_banner);
    void damaged(int line, std::string_view text, const char *what);
    void charge_damage(int line, const char *what);
    void continuation(std::string_view text);
    void unrecognised(std::string_view text);
    void message(std::string_view text, const Prefix &prefix, std::optional<int64_t> arrival_ms);
    bool damaged_message(std::string_view text, Pending &m);
    bool starts_new_run(MessageKind kind) const;
    void complete_pending();
    void apply_text(const Pending &m);
    void apply(const Pending &m, std::optional<int64_t> arrival_ms);
    void record_error(const Pending &m);
    std::string where_name() const;
    void begin_awake(const Pending &m);
    void arm_awake(const Pending &m, std::optional<int64_t> arrival_ms);
    void end_awake(const Pending *m, std::optional<int64_t> arrival_ms);
    void begin_sleep(const Pending &m, std::optional<int64_t> arrival_ms);
    void begin_wake(const Pending &m, std::optional<int64_t> arrival_ms);
    void wake_line(const Pending &m);
    void end_wake();
    void end(Ending e, const Pending &m);
    void decide(bool log_ends);
    void judge_sleep(Sleep &&s, const Reading *before, const Reading *after, bool log_ends,
                     std::optional<Phase> awake_after = std::nullopt);
    std::optional<long long> kept_reading(const Undecided &u) const;
    void account(Undecided u);
    void settle_account(long long to);
    void release_held(int unaccounted_within);
    void judge_undecided(Undecided &u, Sleep &s);
    void hand_on(Undecided &u, Sleep &s);
    void park();
    void after_wake_kernel_line(std::string_view text, const KernelEvent &event);
    void awake_phase_begins();
    void settle_parked(std::optional<int64_t> wall_time = std::nullopt);
    void count(Sleep &s);
    void note_clock_step(const ClockStep &step);
    void note_run(const std::string &note);
    void note_long_awake(const Length &l);
    void fill_missing_entries();
    void add_to_sleep_lines(std::string_view text);
    void note_kernel_error(const std::optional<KernelError> &e, std::string at);
};

void LogParser::State::start_run()
{
    Run r;
    r.number = static_cast<int>(report.runs.size()) + 1;
    r.first_line = line_no;
    r.live = live;
    report.runs.push_back(std::move(r));
    where = Where::startup;
    awake_number = 0;
    ended = in_wake = has_before = false;
    last_rank = 0;
    before = wake = Reading{};
    sleep.reset();
    kernel_stamped = false;
    parked.reset();
    last_seen = LogLine{};
    damage = wake_damage = 0;
    reboot = LogLine{};
    next_run_time.reset();
    counter_at.reset();
    held.clear();
    awake_phase_begins();
}

void LogParser::State::end_run(bool log_ends)
{
    complete_pending();
    Run &r = run();
    if (!ended) {
        r.ending = Ending::cut_off;
        r.ending_line = last_seen.number;
        r.ending_detail = last_seen.text;
    }
    if (in_wake)
        end_wake();
    settle_parked();
    if (sleep)
        decide(log_ends);
    if (where == Where::awake && !ended)
        end_awake(nullptr, std::nullopt);
    release_held(0);
    // The kernel's lines after the last sleep fail none.
    const LogFacts after = awake_kernel.facts();
    const std::string last = r.sleeps() == 0 ? "start-up" : "after sleep " + std::to_string(r.sleeps());
    note_kernel_error(after.error_before, last);
    note_kernel_error(after.kernel_error, last);
    fill_missing_entries();
    if (events.run_done)
        events.run_done(r);
}

void LogParser::State::line(std::string_view text, bool too_long, std::optional<int64_t> arrival, bool burst)
{
    line_no++;
    report.lines = line_no;
    if (run().first_line == 0)
        run().first_line = line_no;
    run().last_line = line_no;
    line_arrival_ms = arrival;
    if (burst)
        splicer.add_burst(text, line_no);
    else
        splicer.add_line(text, line_no, too_long);
    if (!text.empty()) {
        last_seen.number = line_no;
        last_seen.text = cut(text, kMaxListedText);
    }
}

// A piece of the console, in the order it was written, read as of the line
// it began on.
void LogParser::State::piece(const ConsolePiece &p)
{
    const int at = line_no;
    line_no = p.line;
    if (p.rejoined)
        run().rejoined_lines++;
    switch (p.kind) {
    case PieceKind::kernel:
        kernel_line(p.text, p.event, p.boot_banner);
        break;
    case PieceKind::damaged_kernel:
        damaged_kernel_line(p.text);
        break;
    case PieceKind::quorvel:
        message(p.text, p.prefix, line_arrival_ms);
        break;
    case PieceKind::plain:
        plain(p.text, p.boot_banner);
        break;
    case PieceKind::damaged:
        damaged(p.line, p.text, kBrokenByKernelLine);
        break;
    case PieceKind::too_long:
        complete_pending();
        unrecognised(p.text);
        break;
    case PieceKind::burst:
        complete_pending();
        damaged(p.line, p.text, kBurst);
        break;
    }
    line_no = at;
}

// A kernel line (event: what it says), or a boot loader's line while the
// board boots (none): its event goes to the fold of the sleep it falls in,
// or of the next sleep.
void LogParser::State::kernel_line(std::string_view text, const KernelEvent *event, bool boot_banner)
{
    run().kernel_lines++;
    const bool in_sleep = sleep && (in_wake || where == Where::sleep);
    if (!in_sleep)
        awake_console.add(text);
    if (event) {
        KernelFold &fold = in_sleep ? sleep->kernel : awake_kernel;
        fold.add(*event);
        if (fold.attempt_begun())
            after_wake_kernel_line(text, *event);
    }
    keep_kernel_line(text);
    if (boot_banner || booting)
        boot_line(text);
    if (boot_banner) {
        if (run().quorvel && !ended && reboot.number == 0)
            reboot = {line_no, cut(text, kMaxListedText)};
        booting = true;
    }
    kernel_stamped = kernel_stamped || event;
    add_to_sleep_lines(text);
}

// The kernel's release and the board's model, from the banner's lines.
void LogParser::State::boot_line(std::string_view text)
{
    const auto after = [&text](std::string_view word, bool one_word) {
        const size_t at = text.find(word);
        if (at == std::string_view::npos)
            return std::string();
        const std::string_view rest = text.substr(at + word.size());
        return cut(one_word ? rest.substr(0, rest.find(' ')) : rest, kMaxListedText);
    };
    if (report.kernel_release.empty())
        report.kernel_release = after("Linux version ", true);
    if (report.machine.empty())
        report.machine = after("Machine model: ", false);
}

// A line neither quorvel's nor the kernel's: a boot loader's, while the
// board boots; else part of the message before it, or unrecognised.
// A kernel line whose numbers cannot be read: counted and listed as damaged,
// and kept out of the sleeps' evidence.
void LogParser::State::damaged_kernel_line(std::string_view text)
{
    Run &r = run();
    r.kernel_lines++;
    if (r.damaged_lines.size() < Run::kMaxListed)
        r.damaged_lines.push_back(line_no);
    keep_kernel_line(text);
    unrecognised(text);
    charge_damage(line_no, "is a kernel line whose numbers do not fit");
}

// A kernel line is kept with the sleep it falls in, or with the next one.
void LogParser::State::keep_kernel_line(std::string_view text)
{
    const bool in_sleep = sleep && (in_wake || where == Where::sleep);
    (in_sleep ? sleep->kernel_lines : awake_lines).add(text);
    if (events.kernel_line)
        events.kernel_line(run(), text);
}

// The sleep in effect takes no more kernel lines: those after it are the next sleep's.
void LogParser::State::kernel_lines_end()
{
    if (events.kernel_lines_ended)
        events.kernel_lines_ended(run(), *sleep);
}

void LogParser::State::plain(std::string_view text, bool boot_banner)
{
    if (boot_banner || (booting && !text.empty() && !pending.active)) {
        kernel_line(text, nullptr, boot_banner);
        return;
    }
    add_to_sleep_lines(text);
    continuation(text);
}

// A line of quorvel's that cannot be mended: the phase it falls in cannot
// be told.
void LogParser::State::damaged(int line, std::string_view text, const char *what)
{
    // In an awake phase quorvel prints nothing but its next "status:(sleep)":
    // a piece of that is the sleep entry.
    const std::string_view entry = "status:(sleep)";
    const std::optional<Prefix> prefix = parse_prefix(text);
    if (prefix && !prefix->is_error && where == Where::awake && !in_wake && !ended && !awake.start_stamp.empty() &&
        text.size() > kPrefixLength && entry.substr(0, text.size() - kPrefixLength) == text.substr(kPrefixLength)) {
        run().rejoined_lines++;
        const int at = line_no;
        line_no = line;
        message(std::string(text.substr(0, kPrefixLength)) + std::string(entry), *prefix, std::nullopt);
        line_no = at;
        return;
    }
    Run &r = run();
    if (r.damaged_lines.size() < Run::kMaxListed)
        r.damaged_lines.push_back(line);
    const int at = line_no;
    line_no = line;
    unrecognised(text);
    line_no = at;
    charge_damage(line, what);
}

// A damaged line costs the verdict of the sleep it falls in, or, in an
// awake phase, of the sleep after it.
void LogParser::State::charge_damage(int line, const char *what)
{
    if (sleep && (in_wake || where == Where::sleep)) {
        if (sleep->damaged_line == 0) {
            sleep->damaged_line = line;
            sleep->damage = what;
        }
        if (in_wake && wake_damage == 0) {
            wake_damage = line;
            wake_damage_kind = what;
        }
    } else if (where != Where::startup && damage == 0) {
        damage = line;
        damage_kind = what;
    }
}

// A line without a time stamp belongs to the message before it, when that
// message can run over several lines.
void LogParser::State::continuation(std::string_view text)
{
    if (pending.active && pending.text.size() + text.size() < kMaxMessageText) {
        pending.text += '\n';
        pending.text += text;
        return;
    }
    complete_pending();
    if (!text.empty())
        unrecognised(text);
}

void LogParser::State::unrecognised(std::string_view text)
{
    Run &r = run();
    r.unrecognised++;
    if (r.unrecognised_lines.size() < Run::kMaxListed)
        r.unrecognised_lines.push_back({line_no, cut(text, kMaxListedText)});
}

bool LogParser::State::starts_new_run(MessageKind kind) const
{
    const int rank = startup_rank(kind);
    if (rank == 0 || !report.runs.back().quorvel)
        return false;
    // Option echoes, default lines and the RTC lines may come several
    // times in a row; the counter path and the summary come once.
    return ended || where != Where::startup || rank < last_rank || (rank == last_rank && rank >= 4);
}

void LogParser::State::message(std::string_view text, const Prefix &prefix, std::optional<int64_t> arrival_ms)
{
    complete_pending();
    Pending m;
    m.line = line_no;
    m.stamp = std::string(prefix.stamp);
    m.time = prefix.time;
    m.is_error = prefix.is_error;
    m.text = std::string(text.substr(kPrefixLength));
    m.kind = classify(m.is_error, m.text);
    if (m.kind.kind == MessageKind::damaged && !damaged_message(text, m))
        return;
    if (m.kind.kind == MessageKind::unrecognised) {
        add_to_sleep_lines(text);
        unrecognised(text);
        return;
    }
    booting = false;
    if (starts_new_run(m.kind.kind)) {
        next_run_time = m.time;
        run().last_line = line_no - 1;
        end_run(false);
        start_run();
        run().last_line = line_no;
    }
    if (parked && parked->kernel_seen)
        settle_parked(m.time);
    add_to_sleep_lines(text);
    Run &r = run();
    r.quorvel = true;
    if (r.first_stamp.empty())
        r.first_stamp = m.stamp;
    last_time = m.time;
    if (const int rank = startup_rank(m.kind.kind))
        last_rank = rank;
    m.where = where_name();
    m.in_startup = where == Where::startup && !ended;
    m.in_sleep = where == Where::sleep && sleep && !ended;
    apply(m, arrival_ms);
    if (takes_continuation(m.kind.kind)) {
        m.active = true;
        pending = std::move(m);
    } else {
        apply_text(m);
    }
}

// A line of quorvel's that the console mangled costs the verdict of the
// phase it falls in, like one a kernel line broke. A whole entry or wake-up
// line misspelt still marks where its phase begins or ends (m takes the
// kind it nearly is); whether it does.
bool LogParser::State::damaged_message(std::string_view text, Pending &m)
{
    const int rejoined = run().rejoined_lines;
    damaged(line_no, text, "of quorvel's is garbled (a NUL, an overrun or a lost character)");
    if (run().rejoined_lines != rejoined)
        return false; // the start of the sleep entry, read as that
    const MessageKind nearly = m.kind.nearly;
    if (m.kind.cut || (nearly != MessageKind::status_sleep && nearly != MessageKind::status_wakeup &&
                       nearly != MessageKind::lock_start && nearly != MessageKind::read_counter)) {
        add_to_sleep_lines(text);
        return false;
    }
    m.kind = Classified{};
    m.kind.kind = nearly;
    return true;
}

void LogParser::State::complete_pending()
{
    if (!pending.active)
        return;
    pending.active = false;
    apply_text(pending);
}

// What a message says once its whole text is in: its error line, the
// values it carries.
void LogParser::State::apply_text(const Pending &m)
{
    if (m.is_error)
        record_error(m);
    if (ended)
        return;
    Parameters &p = run().params;
    switch (m.kind.kind) {
    case MessageKind::option_echo:
    case MessageKind::default_set: {
        // The summary line states the parameters; these only stand in for
        // it in a log that ends before it.
        const OptionValue o = parse_option_value(m.text);
        if (p.from_summary || !o.value || *o.value <= 0)
            break;
        (o.parameter == 0 ? p.sleep_time : o.parameter == 1 ? p.wakeup_time : p.count) = o.value;
        break;
    }
    case MessageKind::counter_path:
        if (auto path = parse_counter_path(m.text))
            p.counter_file = std::string(*path);
        break;
    case MessageKind::summary:
        if (auto v = parse_summary(m.text)) {
            p.sleep_time = v->sleep_time;
            p.wakeup_time = v->wakeup_time;
            p.count = v->count;
            p.from_summary = true;
        }
        break;
    case MessageKind::buf:
        if (in_wake) {
            int32_t count = 0;
            const std::string_view text = std::string_view(m.text).substr(4);
            wake.kept = !keyword_count(text.data(), text.size(), &count);
        }
        break;
    default:
        break;
    }
}

std::string LogParser::State::where_name() const
{
    if (ended)
        return "after the end";
    switch (where) {
    case Where::startup:
        return "start-up";
    case Where::awake:
        return "awake " + std::to_string(awake_number);
    case Where::sleep:
        break;
    }
    return "sleep " + std::to_string(sleep ? sleep->number : awake_number);
}

void LogParser::State::record_error(const Pending &m)
{
    Run &r = run();
    ErrorLine e;
    e.line = m.line;
    e.stamp = m.stamp;
    e.kind = m.kind.bus_error_kind.empty() ? m.kind.error_kind : m.kind.bus_error_kind;
    e.text = m.text;
    e.where = m.where;
    r.errors++;
    r.errors_by_kind[e.kind]++;
    if (m.in_sleep && sleep && sleep->errors.size() < kMaxSleepErrors)
        sleep->errors.push_back(e);
    if ((m.in_startup || m.kind.kind == MessageKind::startup_error) && r.startup_errors.size() < Run::kMaxListed)
        r.startup_errors.push_back(e);
    if (r.error_lines.size() < Run::kMaxListed)
        r.error_lines.push_back(std::move(e));
}

// The phase machine: what a message changes, as soon as it is read.
void LogParser::State::apply(const Pending &m, std::optional<int64_t> arrival_ms)
{
    if (ended)
        return;
    // A line of a sleep or wake transition in an awake phase: the sleep
    // entry before it is not in the log (a kernel line broke it beyond repair).
    if (where == Where::awake && !in_wake && !awake.start_stamp.empty() && only_around_a_sleep(m.kind.kind)) {
        end_awake(&m, arrival_ms);
        begin_sleep(m, arrival_ms);
        if (sleep->damaged_line == 0)
            sleep->damaged_line = -1;
    }
    switch (m.kind.kind) {
    case MessageKind::lock_start:
        if (where == Where::startup)
            begin_awake(m);
        else if (where == Where::sleep)
            begin_wake(m, arrival_ms);
        break;
    case MessageKind::read_counter:
    case MessageKind::read_fail:
    case MessageKind::counter_value:
    case MessageKind::buf:
    case MessageKind::status_wakeup:
        if (where == Where::sleep)
            begin_wake(m, arrival_ms);
        if (in_wake && m.kind.kind == MessageKind::status_wakeup)
            arm_awake(m, arrival_ms);
        if (in_wake)
            wake_line(m);
        break;
    case MessageKind::lock_step:
        // The first alarm is armed right after the start-up wake lock.
        if (where == Where::awake && awake_number == 1 && !in_wake && m.text == "get_wake_lock end")
            arm_awake(m, arrival_ms);
        break;
    case MessageKind::status_sleep:
        if (where == Where::awake) {
            end_awake(&m, arrival_ms);
            begin_sleep(m, arrival_ms);
        }
        break;
    case MessageKind::finish:
        end(Ending::finished, m);
        break;
    case MessageKind::interrupted:
        if (auto i = parse_interrupted(m.text)) {
            run().signal = std::string(i->signal);
            run().entries_left = i->entries_left;
        }
        if (where == Where::sleep && sleep)
            sleep->interrupted = true;
        end(Ending::interrupted, m);
        break;
    case MessageKind::startup_error:
        end(Ending::startup_failed, m);
        break;
    default:
        break;
    }
}

void LogParser::State::begin_awake(const Pending &)
{
    where = Where::awake;
    awake_number = 1;
    awake = Phase{};
    awake.number = 1;
    awake_start_time = awake_start_ms = std::nullopt;
}

void LogParser::State::arm_awake(const Pending &m, std::optional<int64_t> arrival_ms)
{
    awake.start_stamp = m.stamp;
    awake_start_time = m.time;
    awake_start_ms = arrival_ms;
}

// The awake phase in effect ends at m, or with the run when there is none.
void LogParser::State::end_awake(const Pending *m, std::optional<int64_t> arrival_ms)
{
    if (m != nullptr) {
        awake.ended = true;
        awake.end_stamp = m->stamp;
        const Length l = phase_length(awake_start_time, m->time, awake_start_ms, arrival_ms, run().params.wakeup_time);
        awake.seconds = l.seconds;
        if (l.step)
            note_clock_step({"awake " + std::to_string(awake.number), l.step->seconds, l.step->against});
        note_long_awake(l);
    }
    if (parked)
        parked->awake = awake;
    else if (!held.empty())
        held.back().awake = awake;
    else if (events.phase_ended)
        events.phase_ended(run(), awake);
}

void LogParser::State::begin_sleep(const Pending &m, std::optional<int64_t> arrival_ms)
{
    if (in_wake)
        end_wake();
    if (sleep)
        decide(true);
    Sleep s;
    s.number = awake_number;
    s.first_line = s.last_line = m.line;
    s.start_stamp = m.stamp;
    s.start_time = m.time;
    s.start_ms = arrival_ms;
    s.console = std::move(awake_console);
    s.console.add("[" + m.stamp + "] -D- " + m.text);
    s.kernel = std::move(awake_kernel);
    s.kernel.begin_sleep_phase();
    s.kernel_lines = std::move(awake_lines);
    awake_phase_begins();
    s.damaged_line = damage;
    s.damage = damage_kind;
    damage = 0;
    // A wake-up before it with damaged lines and no counter reading: the
    // damage took the reading, and with it this sleep's reading before.
    if (has_before && wake_damage != 0 && !before.value && !before.failed && !before.kept) {
        s.damaged_before = wake_damage;
        s.damage_before = wake_damage_kind;
    }
    sleep = std::move(s);
    where = Where::sleep;
    if (events.sleep_entered)
        events.sleep_entered(run(), *sleep);
}

// The wake transition that ends the sleep phase in effect: a new awake phase
// begins with it.
void LogParser::State::begin_wake(const Pending &m, std::optional<int64_t> arrival_ms)
{
    sleep->ended = true;
    sleep->end_stamp = m.stamp;
    sleep->end_time = m.time;
    sleep->end_ms = arrival_ms;
    sleep->last_line = m.line - 1;
    where = Where::awake;
    awake_number++;
    in_wake = true;
    awake_phase_begins();
    wake = Reading{};
    wake_damage = 0;
    awake = Phase{};
    awake.number = awake_number;
    awake_start_time = awake_start_ms = std::nullopt;
    if (events.wake_started)
        events.wake_started(run(), *sleep);
}

void LogParser::State::wake_line(const Pending &m)
{
    if (m.kind.kind == MessageKind::read_fail)
        wake.failed = true;
    else if (m.kind.kind == MessageKind::counter_value)
        wake.value = parse_counter_value(m.text);
    else if (m.kind.kind == MessageKind::status_wakeup)
        end_wake();
}

void LogParser::State::end_wake()
{
    in_wake = false;
    if (wake.value && !wake.failed && !wake.kept) {
        Run &r = run();
        r.readings++;
        if (!r.first_reading)
            r.first_reading = wake.value;
        r.last_reading = wake.value;
    }
    if (sleep && !live && kernel_stamped)
        park();
    else if (sleep)
        decide(true);
    kernel_stamped = false;
    before = wake;
    has_before = true;
}

// The sleep whose wake transition just ended waits, in a saved log, for the
// kernel's next stamped line.
void LogParser::State::park()
{
    settle_parked();
    kernel_lines_end();
    Parked p;
    p.sleep = std::move(*sleep);
    sleep.reset();
    p.has_before = has_before;
    p.before = before;
    p.after = wake;
    parked = std::move(p);
}

// A kernel line of the next suspend attempt, for the parked sleep: the
// first one after its wake transition. That attempt began at the next
// status:(sleep), which stamps it: a slow console may still hold that line
// when the kernel writes the attempt's first lines, so that they come in
// the awake phase before it (or break into it) and are stamped by quorvel's
// next line; in the sleep phase they are stamped by quorvel's line before
// them. Any other kernel line of the awake phase may have come at any time
// of it, and one of the sleep phase before the attempt's at any time of the
// sleep, while quorvel printed nothing: their moments are not known.
void LogParser::State::after_wake_kernel_line(std::string_view text, const KernelEvent &event)
{
    if (!parked || parked->kernel_seen)
        return;
    parked->sleep.kernel_after_wake = std::string(text.substr(0, kMaxListedText));
    parked->sleep.kernel_after_wake_stamp = KernelStamp{event.usec, event.whole_seconds, event.stamped};
    parked->kernel_seen = true;
    if (sleep && where == Where::sleep)
        settle_parked(last_time);
}

// The parked sleep is decided: with quorvel's stamp of the kernel's line
// after it, or, at the run's end or before the next sleep's decision, with
// the facts as they are.
void LogParser::State::settle_parked(std::optional<int64_t> wall_time)
{
    if (!parked)
        return;
    Parked p = std::move(*parked);
    parked.reset();
    if (wall_time)
        p.sleep.kernel_after_wake_time = wall_time;
    else
        p.sleep.kernel_after_wake.clear();
    judge_sleep(std::move(p.sleep), p.has_before ? &p.before : nullptr, &p.after, true, std::move(p.awake));
}

void LogParser::State::end(Ending e, const Pending &m)
{
    ended = true;
    Run &r = run();
    r.ending = e;
    r.ending_line = m.line;
    r.ending_detail = m.text;
    if (in_wake)
        end_wake();
}

// Judges the sleep in effect and hands it on; only a failed or unknown one
// is kept.
void LogParser::State::decide(bool log_ends)
{
    settle_parked();
    kernel_lines_end();
    judge_sleep(std::move(*sleep), has_before ? &before : nullptr, sleep->ended ? &wake : nullptr, log_ends);
    reboot = LogLine{};
    sleep.reset();
}

// The sleep's facts are gathered as it ends (--live's readings are of this
// moment); it is judged now, or held for the counter's account.
void LogParser::State::judge_sleep(Sleep &&s, const Reading *before_it, const Reading *after_it, bool log_ends,
                                   std::optional<Phase> awake_after)
{
    Run &r = run();
    Undecided u;
    u.has_before = before_it != nullptr;
    u.has_after = after_it != nullptr;
    if (before_it)
        u.before = *before_it;
    if (after_it)
        u.after = *after_it;
    SleepContext &c = u.facts.phase;
    c.last_of_finished = !s.ended && ended && r.ending == Ending::finished;
    c.log_ends = log_ends;
    c.reading_stopped = log_ends ? report.read_short : std::string();
    c.asked = r.params.sleep_time;
    c.awake_asked = r.params.wakeup_time;
    c.last_line = last_seen;
    c.last_time = last_time;
    c.reboot = reboot;
    c.next_run_time = log_ends ? std::nullopt : next_run_time;
    s.lines = s.console.text();
    s.console = ConsoleExcerpt{};
    if (events.kernel_facts)
        events.kernel_facts(r, s, u.facts.kernel);
    s.kernel = KernelFold{};
    note_kernel_error(u.facts.kernel.fold.facts().error_before, "before sleep " + std::to_string(s.number));
    u.sleep = std::move(s);
    u.awake = std::move(awake_after);
    account(std::move(u));
}

// The counter's value after the sleep, where a reading of it was kept:
// quorvel's, or under --live the counter file as it read it at the wake-up.
std::optional<long long> LogParser::State::kept_reading(const Undecided &u) const
{
    const Reading &a = u.after;
    if (u.has_after && a.value && !a.failed && !a.kept)
        return *a.value;
    const std::optional<KernelReading> &k = u.facts.kernel.after;
    if (live && u.sleep.ended && k && k->counter)
        return *k->counter;
    return std::nullopt;
}

// A sleep after a lost reading waits for the next reading kept; one whose
// reading was kept settles the sleeps held before it, and is judged with
// them; any other is judged at once.
void LogParser::State::account(Undecided u)
{
    const std::optional<long long> reading = kept_reading(u);
    if (!reading && counter_at && u.sleep.ended) {
        held.push_back(std::move(u));
        if (held.size() >= kMaxHeld) {
            release_held(static_cast<int>(kMaxHeld));
            counter_at.reset();
        }
        return;
    }
    if (reading && counter_at && !held.empty()) {
        held.push_back(std::move(u));
        settle_account(*reading);
    } else {
        release_held(0);
        Sleep s = std::move(u.sleep);
        judge_undecided(u, s);
        hand_on(u, s);
    }
    counter_at = reading;
}

// The held sleeps and the one that ends them, judged on the counter's
// account from the last reading kept to. Where the account shows a sleep
// that did not sleep and none of them has failed by other evidence, that
// evidence and the counter disagree: they are judged again as such.
void LogParser::State::settle_account(long long to)
{
    CounterAccount a;
    a.sleeps = static_cast<int>(held.size());
    a.first = held.front().sleep.number;
    a.from = *counter_at;
    a.to = to;
    a.damaged = std::any_of(held.begin(), held.end(), [](const Undecided &u) { return u.sleep.damaged_line != 0; });
    std::vector<Sleep> judged;
    const auto judge_all = [&] {
        judged.clear();
        for (Undecided &u : held) {
            u.facts.phase.account = a;
            judged.push_back(u.sleep);
            judge_undecided(u, judged.back());
        }
    };
    judge_all();
    const bool none_failed =
        std::none_of(judged.begin(), judged.end(), [](const Sleep &s) { return s.verdict == Verdict::fail; });
    if (a.growth() < a.sleeps && none_failed) {
        a.contradicted = true;
        judge_all();
    }
    for (size_t i = 0; i < held.size(); i++)
        hand_on(held[i], judged[i]);
    held.clear();
}

// The held sleeps, judged without the counter's account: the run ends
// before a reading is kept, or none was within unaccounted_within sleeps.
void LogParser::State::release_held(int unaccounted_within)
{
    for (Undecided &u : held) {
        u.facts.phase.unaccounted_within = unaccounted_within;
        Sleep s = std::move(u.sleep);
        judge_undecided(u, s);
        hand_on(u, s);
    }
    held.clear();
}

void LogParser::State::judge_undecided(Undecided &u, Sleep &s)
{
    u.facts.phase.before = u.has_before ? &u.before : nullptr;
    u.facts.phase.after = u.has_after ? &u.after : nullptr;
    judge(s, u.facts, thresholds);
}

// A judged sleep counts in its run, and is handed on with the awake phase after it.
void LogParser::State::hand_on(Undecided &u, Sleep &s)
{
    Run &r = run();
    r.devices.add(s.number, s.device_times);
    std::vector<DeviceTotal>().swap(s.device_times.totals);
    count(s);
    if (u.awake && events.phase_ended)
        events.phase_ended(r, *u.awake);
}

// A decided sleep counts in its run and is handed on; only a failed or
// unknown one is kept.
void LogParser::State::count(Sleep &s)
{
    Run &r = run();
    r.verdicts.add(verdict_letter(s.verdict));
    r.counts[static_cast<int>(s.verdict)]++;
    r.last_unknown = s.number > 1 && s.verdict == Verdict::unknown;
    r.unknown_after_first += r.last_unknown ? 1 : 0;
    if (s.verdict == Verdict::fail && s.failure)
        r.failed_by_class[static_cast<size_t>(*s.failure)]++;
    if (s.seconds) {
        r.timed_sleeps++;
        r.sleep_seconds += s.millis ? static_cast<double>(*s.millis) / 1000 : static_cast<double>(*s.seconds);
    }
    r.timeline.add(s, r.params.sleep_time, r.params.wakeup_time);
    if (s.residency)
        r.residency.add(*s.residency);
    for (const ClockStep &step : s.clock_steps)
        note_clock_step(step);
    bound_kernel_lines(s);
    for (const std::string &note : s.run_notes)
        note_run(note);
    if (events.sleep_decided)
        events.sleep_decided(r, s);
    if (events.phase_ended)
        events.phase_ended(r, Phase{PhaseKind::sleep, s.number, s.start_stamp, s.end_stamp, s.ended, s.seconds});
    // What the outputs that take the sleep as it is decided read, and the
    // lists kept of it do not: its readings.
    s.live_before.reset();
    s.live_after.reset();
    if (s.verdict != Verdict::pass) {
        const auto same = [&s](const Sleep &k) { return k.verdict == s.verdict; };
        if (std::count_if(r.reported.begin(), r.reported.end(), same) < static_cast<long>(Run::kMaxListed))
            r.reported.push_back(std::move(s));
    } else if (!s.notes.empty() || !s.errors.empty()) {
        r.noted_passes++;
        if (r.noted.size() < Run::kMaxListed)
            r.noted.push_back(std::move(s));
    }
}

// A failed or unknown sleep keeps its kernel lines while the run's bound
// has room for them all; past it, and for any other sleep, they go.
void LogParser::State::bound_kernel_lines(Sleep &s)
{
    Run &r = run();
    if (s.verdict == Verdict::pass) {
        s.kernel_lines = KernelLines{};
        return;
    }
    if (r.kept_kernel_bytes + s.kernel_lines.bytes() <= Run::kKeptKernelBytes) {
        r.kept_kernel_bytes += s.kernel_lines.bytes();
        return;
    }
    s.kernel_lines.drop();
    r.sleeps_without_kernel_lines++;
}

// An awake phase longer than asked by more than the late margin (its
// whole-second stamps' shortest length, or --live's CLOCK_BOOTTIME): a
// stopped process or a stalled console held quorvel between its sleeps.
void LogParser::State::note_long_awake(const Length &l)
{
    const std::optional<int> &asked = run().params.wakeup_time;
    if (!l.seconds || !asked)
        return;
    const double shortest = l.millis ? static_cast<double>(*l.millis) / 1000 : static_cast<double>(*l.seconds - 1);
    const std::string name = "awake " + std::to_string(awake.number);
    const auto in_it = [&name](const ClockStep &c) { return stepped_in(c, name); };
    if (shortest <= *asked + thresholds.late_s ||
        std::any_of(run().clock_steps.begin(), run().clock_steps.end(), in_it))
        return;
    note_run(name + " lasted " + std::to_string(*l.seconds) + " s, asked " + std::to_string(*asked) +
             " s: something held quorvel between its sleeps (a stopped process, a stalled " + "console)" +
             (l.millis ? "" : whole_hours_note(*l.seconds - *asked)));
}

void LogParser::State::note_run(const std::string &note)
{
    if (run().notes.size() < Run::kMaxListed)
        run().notes.push_back(note);
}

// A step of the wall clock is noted on the run, whatever the verdict of the
// phase it fell in; an awake phase it explains is long no more.
void LogParser::State::note_clock_step(const ClockStep &step)
{
    std::vector<std::string> &notes = run().notes;
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [&step](const std::string &n) {
                                   const size_t end = n.find(" lasted ");
                                   return end != std::string::npos && stepped_in(step, n.substr(0, end));
                               }),
                notes.end());
    std::vector<ClockStep> &steps = run().clock_steps;
    if (steps.size() < Run::kMaxListed)
        steps.push_back(step);
}

// A finished run accounts for every sleep entry of its loop_n: the entries
// the log does not show are unknown, and the run does not pass.
void LogParser::State::fill_missing_entries()
{
    Run &r = run();
    if (!ended || r.ending != Ending::finished || !r.params.from_summary || !r.params.count || *r.params.count <= 0 ||
        r.sleeps() == *r.params.count)
        return;
    r.entries_shown = r.sleeps();
    const int count_n = *r.params.count;
    const std::string shown = std::to_string(r.sleeps()) + " of loop_n " + std::to_string(count_n);
    for (int n = r.sleeps() + 1, filled = 0; n <= count_n && filled < kMaxFilledEntries; n++, filled++) {
        Sleep s;
        s.number = n;
        s.reason = "no status:(sleep) line of this sleep entry in the log, which shows " + shown;
        count(s);
    }
}

void LogParser::State::note_kernel_error(const std::optional<KernelError> &e, std::string at)
{
    if (!e)
        return;
    Run &r = run();
    r.kernel_error_lines_outside += 1 + e->more;
    if (r.kernel_errors_outside.size() < Run::kMaxListed)
        r.kernel_errors_outside.push_back({std::move(at), *e});
}

void LogParser::State::add_to_sleep_lines(std::string_view text)
{
    if (sleep && (in_wake || where == Where::sleep))
        sleep->console.add(text);
}

// The kernel lines from here on are the next sleep's.
void LogParser::State::awake_phase_begins()
{
    awake_kernel = KernelFold{};
    awake_console = ConsoleExcerpt{};
    awake_lines = KernelLines{};
}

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

bool Run::damaged() const
{
    return !damaged_lines.empty() ||
           std::any_of(reported.begin(), reported.end(), [](const Sleep &s) { return s.damaged_line != 0; });
}

std::vector<int> Run::sleeps_damaged_by(int line) const
{
    int sleep = 0, at = 0;
    for (const Sleep &s : reported)
        if (s.damaged_line > at && s.damaged_line <= line) {
            at = s.damaged_line;
            sleep = s.number;
        }
    std::vector<int> sleeps;
    if (sleep != 0)
        sleeps.push_back(sleep);
    for (const Sleep &s : reported)
        if (s.damaged_before == line && s.number != sleep)
            sleeps.push_back(s.number);
    return sleeps;
}

bool Report::is_quorvel_log() const
{
    return std::any_of(runs.begin(), runs.end(), [](const Run &r) { return r.quorvel; });
}

std::vector<const Run *> Report::quorvel_runs() const
{
    std::vector<const Run *> out;
    for (const Run &r : runs)
        if (r.quorvel)
            out.push_back(&r);
    return out;
}

LogParser::LogParser(JudgeSleep judge, ParserEvents events, Thresholds thresholds, bool live)
    : state_(std::make_unique<State>())
{
    state_->judge = judge;
    state_->events = std::move(events);
    state_->thresholds = thresholds;
    state_->live = live;
    state_->start_run();
}

LogParser::~LogParser() = default;

void LogParser::add_line(std::string_view line, bool too_long, std::optional<int64_t> arrival_ms)
{
    state_->line(line, too_long, arrival_ms);
}

void LogParser::add_kernel_record(std::string_view line)
{
    state_->keep_kernel_line(line);
}

void LogParser::add_burst(std::string_view line)
{
    state_->line(line, true, std::nullopt, true);
}

void LogParser::skip_line()
{
    state_->line_no++;
    state_->report.lines = state_->line_no;
}

const Run &LogParser::current() const
{
    return state_->report.runs.back();
}

const Report &LogParser::report() const
{
    return state_->report;
}

bool LogParser::finished_seen() const
{
    return state_->ended && current().ending == Ending::finished;
}

void LogParser::stopped_short(std::string why)
{
    state_->report.read_short = std::move(why);
}

Report &LogParser::finish()
{
    state_->splicer.finish();
    state_->end_run(true);
    return state_->report;
}

} // namespace quorvel_report
