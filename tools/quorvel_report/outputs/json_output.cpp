// The model as JSON: per run its parameters, ending, counts, a letter per
// sleep, and the full record of every sleep that failed, stayed unknown or
// passed with notes or errors. The records wait in a spool, one a line; the
// rest of a run is known when it is written.
#include "outputs/outputs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quorvel_report
{

namespace
{

using nlohmann::json;

template <typename T> json opt(const std::optional<T> &v)
{
    return v ? json(*v) : json(nullptr);
}

json snapshot_json(const std::optional<KernelReading> &s)
{
    if (!s)
        return nullptr;
    return {{"boottime_ms", s->boot_ms},
            {"suspend_success", opt(s->stat("success"))},
            {"suspend_fail", opt(s->stat("fail"))},
            {"last_failed_dev", opt(s->last_failed_dev)},
            {"last_failed_errno", opt(s->last_failed_errno)},
            {"wakeup_count", opt(s->wakeup_count)},
            {"counter", opt(s->counter)}};
}

json errors_json(const std::vector<ErrorLine> &errors)
{
    json out = json::array();
    for (const auto &e : errors)
        out.push_back({{"line", e.line}, {"time", e.stamp}, {"kind", e.kind}, {"text", e.text}, {"where", e.where}});
    return out;
}

json calls_json(const std::vector<DeviceCall> &calls)
{
    json out = json::array();
    for (const auto &c : calls)
        out.push_back({{"device", c.device},
                       {"callback", c.callback},
                       {"phase", pm_phase_name(c.phase)},
                       {"usecs", c.usec},
                       {"error", c.error}});
    return out;
}

// One sleep's times from the kernel: each phase's total, the slowest
// callbacks of each side and the one that failed.
json sleep_device_times_json(const SleepDeviceTimes &t)
{
    json phases = json::object();
    for (size_t i = 0; i < kPmPhases; i++)
        if (t.phase_us[i])
            phases[pm_phase_name(static_cast<PmPhase>(i))] = *t.phase_us[i];
    return {{"phase_usecs", phases},
            {"slowest_suspend", calls_json(t.slowest_suspend)},
            {"slowest_resume", calls_json(t.slowest_resume)},
            {"failed", t.failed ? calls_json({*t.failed})[0] : json(nullptr)}};
}

// The run's devices ranked by worst and mean time per sleep timed, and the
// phases' totals.
json device_ranking_json(const DeviceRanking &d)
{
    auto stats = [&](const std::vector<DeviceStat> &list, const char *key) {
        json out = json::array();
        for (const auto &s : list)
            out.push_back({{key, s.device},
                           {"worst_usecs", s.worst_us},
                           {"worst_sleep", s.worst_sleep},
                           {"mean_usecs", key == std::string("phase") ? s.total_us / s.sleeps : d.mean_us(s)},
                           {"sleeps", s.sleeps}});
        return out;
    };
    std::vector<DeviceStat> phases;
    for (const auto &p : d.phases)
        if (p.sleeps > 0)
            phases.push_back(p);
    json j = {{"sleeps", d.sleeps}, {"phases", stats(phases, "phase")}};
    for (bool resume : {false, true})
        j[resume ? "resume" : "suspend"] = {{"by_worst", stats(d.by_worst(resume), "device")},
                                            {"by_mean", stats(d.by_mean(resume), "device")}};
    return j;
}

// Every device's time in each sleep it took any, per side, as counts in
// log-spaced bins: what a comparison of two runs reads.
json device_samples_json(const DeviceRanking &d)
{
    json j = {{"bins_per_decade", TimeBins::kPerDecade}};
    for (bool resume : {false, true}) {
        json side = json::object();
        for (const auto &[device, stat] : resume ? d.resume : d.suspend)
            side[device] = stat.times.to_json();
        j[resume ? "resume" : "suspend"] = side;
    }
    return j;
}

// The board's check after the wake-up: how it ended and the first of its output.
json after_wake_json(const AfterWakeCheck &c)
{
    using End = AfterWakeCheck::End;
    const char *const ends[] = {"exited", "killed", "timed out", "stopped", "not started"};
    return {{"command", c.command},
            {"end", ends[static_cast<int>(c.end)]},
            {"exit_status", c.end == End::exited ? json(c.status) : json(nullptr)},
            {"signal", c.end == End::killed ? json(c.status) : json(nullptr)},
            {"timeout_seconds", c.timeout_s},
            {"output", c.output},
            {"output_bytes", c.output_bytes}};
}

// A sleep's residency: per CPU the deepest state entered (null: none),
// the platform's counters where it has them, and why it cannot be told.
json sleep_residency_json(const SleepResidency &r)
{
    json cpus = json::object();
    for (const auto &[cpu, state] : r.deepest)
        cpus["cpu" + std::to_string(cpu)] = state.empty() ? json(nullptr) : json(state);
    return {{"told", r.told},
            {"untold", r.told ? json(nullptr) : json(r.untold)},
            {"deepest_state", cpus},
            {"last_hw_sleep_us", opt(r.hw_sleep_us)},
            {"lpi_system_residency_us", opt(r.lpi_system_us)},
            {"lpi_cpu_residency_us", opt(r.lpi_cpu_us)}};
}

// The run's residency: per CPU how many sleeps had each state as their
// deepest ("none": no state entered), and the note of the sleeps that
// could not be told.
json run_residency_json(const ResidencyTally &t)
{
    json cpus = json::object();
    for (const auto &[cpu, states] : t.deepest) {
        json counts = json::object();
        for (const auto &[state, sleeps] : states)
            counts[state.empty() ? "none" : state] = sleeps;
        cpus["cpu" + std::to_string(cpu)] = counts;
    }
    return {{"told", t.told},
            {"untold", t.untold},
            {"note", t.untold == 0 ? json(nullptr) : json(residency_note(t))},
            {"deepest_state", cpus}};
}

json sleep_json(const Run &run, const Sleep &s)
{
    json j = {{"number", s.number},
              {"first_line", s.first_line},
              {"last_line", s.last_line},
              {"start", s.start_stamp.empty() ? json(nullptr) : json(s.start_stamp)},
              {"end", s.ended ? json(s.end_stamp) : json(nullptr)},
              {"seconds", opt(s.seconds)},
              {"milliseconds", opt(s.millis)},
              {"verdict", verdict_name(s.verdict)},
              {"reason", s.reason},
              {"class", s.failure ? json(failure_class_name(*s.failure)) : json(nullptr)},
              {"notes", s.notes},
              {"counter_before", opt(s.counter_before)},
              {"counter_after", opt(s.counter_after)},
              {"interrupted", s.interrupted},
              {"errors", errors_json(s.errors)}};
    if (s.device_times.any())
        j["device_times"] = sleep_device_times_json(s.device_times);
    if (s.verdict != Verdict::pass) {
        j["kernel_lines"] = s.kernel_lines.lines();
        j["kernel_lines_cut"] = s.kernel_lines.cut();
        j["kernel_lines_cut_at"] = s.kernel_lines.cut_at();
    }
    if (s.after_wake)
        j["after_wake"] = after_wake_json(*s.after_wake);
    if (run.live) {
        j["live_before"] = snapshot_json(s.live_before);
        j["live_after"] = snapshot_json(s.live_after);
        if (s.residency)
            j["residency"] = sleep_residency_json(*s.residency);
    }
    return j;
}

// The failed sleeps by class, every class named.
json classes_json(const std::array<int, kFailureClasses> &by_class)
{
    json j = json::object();
    for (size_t c = 0; c < kFailureClasses; c++)
        j[failure_class_name(static_cast<FailureClass>(c))] = by_class[c];
    return j;
}

json counts_json(int sleeps, int pass, int fail, int unknown, int errors, int unrecognised, int exit_status)
{
    return {{"sleeps", sleeps},          {"confirmed", pass}, {"failed", fail},
            {"unknown", unknown},        {"errors", errors},  {"unrecognised_lines", unrecognised},
            {"exit_status", exit_status}};
}

json run_json(const Run &run, bool in_progress, const LiveRun *live)
{
    json j;
    j["run"] = run.number;
    j["first_line"] = run.first_line;
    j["last_line"] = run.last_line;
    j["in_progress"] = in_progress;
    j["parameters"] = {{"sleep_time", opt(run.params.sleep_time)},
                       {"wakeup_time", opt(run.params.wakeup_time)},
                       {"count", opt(run.params.count)},
                       {"counter_file", opt(run.params.counter_file)}};
    j["ending"] = {{"kind", ending_name(run.ending)},
                   {"line", run.ending_line},
                   {"text", run.ending_detail},
                   {"signal", opt(run.signal)},
                   {"entries_left", opt(run.entries_left)}};
    j["summary"] = counts_json(run.sleeps(), run.count(Verdict::pass), run.count(Verdict::fail),
                               run.count(Verdict::unknown), run.errors, run.unrecognised, run.exit_status());
    j["summary"]["classes"] = classes_json(run.failed_by_class);
    j["summary"]["errors_by_kind"] = run.errors_by_kind;
    j["summary"]["timed_sleeps"] = run.timed_sleeps;
    j["summary"]["sleep_seconds"] = run.sleep_seconds;
    j["readings"] = {{"count", run.readings}, {"first", opt(run.first_reading)}, {"last", opt(run.last_reading)}};
    json steps = json::array();
    for (const ClockStep &c : run.clock_steps)
        steps.push_back({{"where", c.where}, {"seconds", c.seconds}, {"against", c.against}});
    j["clock_steps"] = steps;
    j["notes"] = run.notes;
    json outside = json::array();
    for (const auto &o : run.kernel_errors_outside)
        outside.push_back({{"where", o.where},
                           {"line", o.error.line},
                           {"function", o.error.function.empty() ? json(nullptr) : json(o.error.function)},
                           {"module", o.error.module.empty() ? json(nullptr) : json(o.error.module)},
                           {"place", o.error.place.empty() ? json(nullptr) : json(o.error.place)},
                           {"work", o.error.work.empty() ? json(nullptr) : json(o.error.work)},
                           {"more_lines", o.error.more}});
    // The kernel's errors outside the sleeps, which fail none.
    j["kernel_errors_outside_sleeps"] = {{"lines", run.kernel_error_lines_outside}, {"listed", outside}};
    if (!run.devices.empty()) {
        j["device_times"] = device_ranking_json(run.devices);
        j["device_samples"] = device_samples_json(run.devices);
    }
    j["startup_errors"] = errors_json(run.startup_errors);
    j["errors"] = errors_json(run.error_lines);
    json unrecognised = json::array();
    for (const auto &u : run.unrecognised_lines)
        unrecognised.push_back({{"line", u.number}, {"text", u.text}});
    j["unrecognised"] = unrecognised;
    j["kernel_lines"] = {{"count", run.kernel_lines}, {"rejoined", run.rejoined_lines}, {"damaged", run.damaged_lines}};
    // What a failed or unknown sleep's record keeps of its kernel lines.
    j["kernel_lines"]["kept"] = {{"first", KernelLines::kFirst},
                                 {"last", KernelLines::kLast},
                                 {"line_bytes", KernelLines::kLineBytes},
                                 {"run_bytes", Run::kKeptKernelBytes},
                                 {"sleeps_past_run_bytes", run.sleeps_without_kernel_lines}};
    json damage = json::array();
    for (int line : run.damaged_lines)
        damage.push_back({{"line", line}, {"sleeps", run.sleeps_damaged_by(line)}});
    j["damaged_lines"] = damage; // each with the sleeps whose verdicts it cost
    if (run.live) {
        const LiveRun none;
        const LiveRun &l = live != nullptr ? *live : none;
        j["live"] = {{"start", snapshot_json(l.start)},
                     {"end", snapshot_json(l.end)},
                     {"unavailable", l.unavailable},
                     {"residency", run_residency_json(run.residency)}};
    }
    return j;
}

std::string dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool put(std::FILE *out, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

std::string file_head(const Report &report)
{
    return "{\n  \"quorvel_log\": " + std::string(report.is_quorvel_log() ? "true" : "false") + ",\n  \"runs\": [";
}

// A run's fields but for its verdicts and records, which follow them:
// "verdicts" is the last key of the object (nlohmann's are sorted), then
// "reported_sleeps".
std::string run_head(const Run &run, bool in_progress, const LiveRun *live)
{
    std::string head = dump(run_json(run, in_progress, live));
    head.pop_back(); // its closing brace
    return head;
}

// The least room a live file keeps for a run's verdict letters.
constexpr size_t kLettersRoom = 4096;

const char *const kVerdictsKey = ",\"verdicts\":\"", *const kRecordsKey = ",\"reported_sleeps\":[",
                  *const kRunEnd = "\n  ]}";

std::string run_opening(size_t i)
{
    return std::string(i == 0 ? "" : ",") + "\n  ";
}

// The log's counts, after its runs.
std::string file_tail(const Report &report)
{
    int sleeps = 0, pass = 0, fail = 0, unknown = 0, errors = 0, unrecognised = 0;
    std::array<int, kFailureClasses> by_class{};
    for (const Run &run : report.runs) {
        for (size_t c = 0; c < kFailureClasses; c++)
            by_class[c] += run.failed_by_class[c];
        sleeps += run.sleeps();
        pass += run.count(Verdict::pass);
        fail += run.count(Verdict::fail);
        unknown += run.count(Verdict::unknown);
        errors += run.errors;
        unrecognised += run.unrecognised;
    }
    json summary = counts_json(sleeps, pass, fail, unknown, errors, unrecognised, report.exit_status());
    summary["classes"] = classes_json(by_class);
    summary["runs"] = report.runs.size();
    summary["lines"] = report.lines;
    summary["read_short"] = report.read_short.empty() ? json(nullptr) : json(report.read_short);
    summary["capture"] = {
        {"compression", report.compression}, {"prefix", report.capture_prefix}, {"colour_codes", report.colour_codes}};
    return "\n  ],\n  \"summary\": " + dump(summary) + "\n}\n";
}

bool failed_write(bool ok)
{
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

} // namespace

std::string JsonWriter::add_sleep(const Run &run, const Sleep &sleep)
{
    if (sleep.verdict == Verdict::pass && sleep.notes.empty() && sleep.errors.empty())
        return {};
    // Each record begins with the comma that separates it from the one
    // before it, which the writers leave out for a run's first.
    std::string record = ",\n    " + dump(sleep_json(run, sleep));
    spool_.add(record);
    if (run_records_++ == 0)
        record.erase(0, 1);
    return record;
}

void JsonWriter::end_run(const Run &)
{
    spool_.end_run();
    run_records_ = 0;
}

bool JsonWriter::write_run(std::FILE *out, const Report &report, size_t i, const std::map<int, LiveRun> *live)
{
    const Run &run = report.runs[i];
    return put(out, run_opening(i) + run_head(run, i >= spool_.runs_ended(), live_run(live, run)) + kVerdictsKey) &&
           run.verdicts.copy_to(out) && put(out, std::string("\"") + kRecordsKey) && spool_.copy(i, out, 1) &&
           put(out, kRunEnd);
}

bool JsonWriter::write(std::FILE *out, const Report &report, const std::map<int, LiveRun> *live)
{
    bool ok = put(out, file_head(report));
    for (size_t i = 0; ok && i < report.runs.size(); i++)
        ok = write_run(out, report, i, live);
    return failed_write(ok && put(out, file_tail(report)));
}

bool JsonWriter::update(LiveFile &file, const Report &report, const std::map<int, LiveRun> *live, const Sleep &sleep,
                        const std::string &record)
{
    const size_t i = report.runs.size() - 1;
    const Run &run = report.runs[i];
    const std::string head = run_head(run, true, live_run(live, run));
    // The run's new letter over the closing quote, and the quote after it.
    const std::string letter = std::string(1, verdict_name(sleep.verdict)[0]) + "\"";
    const size_t at = run.verdicts.size() - 1;
    if (laid_run_ != run.number || !file.fits(head_slot_, head.size()) || !file.fits(verdicts_slot_, 2, at))
        return lay_out(file, report, live);
    return file.patch(head_slot_, head) && file.patch(verdicts_slot_, letter, at) &&
           file.append(record, kRunEnd + file_tail(report)) && file.sync();
}

// The runs before the one in progress as write() writes them, then its
// fields and its verdicts in slots with room to grow, then its records and
// the tail. The verdicts' room is twice the letters so far (at least
// kLettersRoom), not what loop_n asks: a loop_n of 2^31 would reserve
// gigabytes before the first sleep. A run that outgrows it is laid out anew
// with twice the room, so that the layouts cost a few times the file.
bool JsonWriter::lay_out(LiveFile &file, const Report &report, const std::map<int, LiveRun> *live)
{
    const size_t i = report.runs.size() - 1;
    const Run &run = report.runs[i];
    laid_run_ = run.number;
    const std::string head = run_head(run, true, live_run(live, run));
    const size_t letters = run.verdicts.size() + 1;
    const size_t letters_room = std::max<size_t>(2 * letters, kLettersRoom);
    return file.lay_out(
        [&] {
            bool ok = file.put(file_head(report));
            for (size_t k = 0; ok && k < i; k++)
                ok = write_run(file.out(), report, k, live);
            ok = ok && file.put(run_opening(i));
            head_slot_ = file.slot(2 * head.size() + 65536, [&](std::FILE *f) { return put(f, head); });
            ok = ok && file.put(kVerdictsKey);
            verdicts_slot_ =
                file.slot(letters_room, [&](std::FILE *f) { return run.verdicts.copy_to(f) && put(f, "\""); });
            return ok && file.put(kRecordsKey) && spool_.copy(i, file.out(), 1);
        },
        kRunEnd + file_tail(report));
}

} // namespace quorvel_report
