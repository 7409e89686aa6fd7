// Arbitrary bytes as a quorvel console log, through quorvel-report's
// capture reader (compressed data, capture tools' prefixes), its parser and
// every output it writes. Beyond not crashing, the model must add up:
// a letter per sleep, the counts of the letters, a full record of every
// sleep that is not a pass, and an exit status of 0 only for a log whose
// runs all finished without a failed sleep.
#include "judgement/judge.h"
#include "model/run_model.h"
#include "outputs/outputs.h"
#include "parse_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

using namespace quorvel_report;

constexpr uint64_t kMaxDecoded = 1 << 20;

void check_run(const Run &run)
{
    int letters[3] = {0, 0, 0};
    for (char c : run.verdicts.text()) {
        if (c != 'P' && c != 'F' && c != 'U')
            abort();
        letters[c == 'P' ? 0 : c == 'F' ? 1 : 2]++;
    }
    for (Verdict v : {Verdict::pass, Verdict::fail, Verdict::unknown})
        if (run.count(v) != letters[static_cast<int>(v)])
            abort();
    // The first kMaxListed of each verdict are kept.
    const auto kept = [&](Verdict v) { return std::min<int>(run.count(v), static_cast<int>(Run::kMaxListed)); };
    if (static_cast<int>(run.reported.size()) != kept(Verdict::fail) + kept(Verdict::unknown))
        abort();
    for (const Sleep &s : run.reported) {
        if (s.verdict == Verdict::pass || (s.seconds && *s.seconds < 0) || (s.millis && *s.millis < 0))
            abort();
        if (auto m = lava_case(run, s).measurement; m && (*m)[0] == '-')
            abort();
    }
    if (run.sleep_seconds < 0 || run.unrecognised < static_cast<int>(run.unrecognised_lines.size()))
        abort();
    const bool pass = run.ending == Ending::finished && !run.entries_shown && run.count(Verdict::fail) == 0;
    const int expected = !run.quorvel                               ? 2
                         : !pass                                    ? 1
                         : run.count(Verdict::pass) == 0            ? 4
                         : run.damaged() || run.untold_sleeps() > 0 ? 5
                                                                    : 0;
    if (run.exit_status() != expected)
        abort();
}

void check_report(const Report &report)
{
    if (report.runs.empty())
        abort();
    bool failed = false, unverified = false, damaged = false;
    for (const Run &run : report.runs) {
        check_run(run);
        failed |= run.quorvel && run.exit_status() == 1;
        unverified |= run.quorvel && run.exit_status() == 4;
        damaged |= run.quorvel && run.exit_status() == 5;
    }
    const int status = report.exit_status();
    if (status != (!report.is_quorvel_log() ? 2 : failed ? 1 : unverified ? 4 : damaged ? 5 : 0))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    JunitWriter junit;
    JsonWriter json;
    ParserEvents events;
    events.sleep_decided = [&](const Run &run, const Sleep &s) {
        junit.add_sleep(run, s);
        json.add_sleep(run, s);
    };
    events.run_done = [&](const Run &run) {
        junit.end_run(run);
        json.end_run(run);
    };
    LogParser parser(judge, events);
    // The capture whole, its decoded bytes bounded (a few bytes of zstd or
    // xz decode to gigabytes); then line by line, as a pipe hands it over.
    const Report whole = parse_log(text, {}, kMaxDecoded);
    check_report(whole);

    for (size_t at = 0; at < size;) {
        size_t end = at;
        while (end < size && data[end] != '\n')
            end++;
        parser.add_line(text.substr(at, end - at), end - at > kMaxLineLength);
        at = end + 1;
    }
    const Report &report = parser.finish();
    check_report(report);

    // Every output is written; the JSON is valid whatever the bytes.
    if (summary_text(report).empty() || svg_text(report).empty())
        abort();
    std::FILE *out = std::tmpfile();
    if (out == nullptr || !json.write(out, report) || std::fflush(out) != 0)
        abort();
    std::string json_text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    if (std::fread(json_text.data(), 1, json_text.size(), out) != json_text.size() ||
        !nlohmann::json::accept(json_text))
        abort();
    std::rewind(out);
    if (!junit.write(out, report))
        abort();
    std::fclose(out);
    return 0;
}
