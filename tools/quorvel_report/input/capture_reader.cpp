#include "input/capture_reader.h"

#include "input/capture_prefix.h"
#include "input/decompression.h"
#include "input/lava_records.h"
#include "input/line_splitter.h"

#include <utility>
#include <vector>

namespace quorvel_report
{

namespace
{

// The first lines, of which the prefix is told: so many that are not
// empty, of at most so many.
constexpr size_t kSampleLines = 32;
constexpr size_t kMaxSampleLines = 256;

} // namespace

struct CaptureReader::State {
    CaptureSink sink;
    Decompressor decompressor;
    std::string error; // the text's: no line end in kMaxLineGap bytes
    CaptureInfo info;

    LineSplitter splitter;
    bool sampled = false;
    // The first lines, and whether each was too long or a burst (Cut).
    enum class Cut { none, too_long, burst };
    std::vector<std::pair<std::string, Cut>> sample;
    size_t sample_text_lines = 0;
    PrefixVote vote;
    const CapturePrefix *prefix = nullptr;
    LavaRecords lava;
    uint64_t since_line_end = 0;                // decoded bytes since the last line end
    uint64_t decoded_bytes = 0, line_start = 0; // all decoded, and where the line being split began
    bool line_end_seen = false;
    bool not_text = false;

    State(CaptureSink s, uint64_t max_output)
        : sink(std::move(s)), decompressor([this](const char *data, size_t size) { decoded(data, size); }, max_output),
          lava(sink)
    {
    }

    const std::string &first_error() const
    {
        return error.empty() ? decompressor.error() : error;
    }
    void decoded(const char *data, size_t size);
    bool stop_at_bad_data();
    void line(std::string_view raw, Cut cut);
    void split_line(std::string_view raw, bool too_long, uint64_t end);
    void choose_prefix();
    void console_line(std::string_view text, Cut cut);
};

// Compressed data cut short or corrupt after some of it was decoded: the
// lines decoded are read as far as they go, as those of a plain file that
// ends there, and the report says why the reading stopped (unless the
// reading stopped short already, which explains the data's end). False when
// nothing was decoded: the capture cannot be read at all.
bool CaptureReader::State::stop_at_bad_data()
{
    if (!info.read_short.empty())
        return true;
    if (decompressor.decoded() == 0)
        return false;
    if (decompressor.cut_short())
        info.read_short = std::string("the ") + compression_name(decompressor.compression()) +
                          " stream ends before its end: the capture was cut short";
    else
        info.read_short =
            decompressor.error() + ", found at byte " + std::to_string(decompressor.consumed()) + " of the capture";
    return true;
}

void CaptureReader::State::decoded(const char *data, size_t size)
{
    if (not_text)
        return;
    size_t last_end = size;
    while (last_end > 0 && data[last_end - 1] != '\n' && data[last_end - 1] != '\r')
        last_end--;
    line_end_seen = line_end_seen || last_end > 0;
    since_line_end = last_end > 0 ? size - last_end : since_line_end + size;
    // Without a line end so far it is no text; after lines, a burst without
    // one is damage inside the log, and the lines after it are read.
    if (since_line_end > kMaxLineGap && !line_end_seen) {
        not_text = true;
        error = "has no line end in " + std::to_string(kMaxLineGap >> 20) + " MiB";
    }
    const uint64_t at = decoded_bytes;
    decoded_bytes += size;
    splitter.feed(data, size, [this, at](std::string_view text, bool too_long, size_t end) {
        split_line(text, too_long, at + end);
    });
}

// A line the splitter ended at byte end of the decoded data (0: the data's
// end): a burst when kMaxLineGap bytes or more came without a line end.
void CaptureReader::State::split_line(std::string_view raw, bool too_long, uint64_t end)
{
    const uint64_t stop = end == 0 ? decoded_bytes : end;
    const bool burst = too_long && stop - line_start >= kMaxLineGap;
    line_start = stop;
    line(raw, burst ? Cut::burst : too_long ? Cut::too_long : Cut::none);
}

// A line of the capture, its colour codes taken out; the first ones are
// held until they tell the prefix.
void CaptureReader::State::line(std::string_view raw, Cut cut)
{
    std::string text(raw);
    info.colour_codes |= strip_escapes(text);
    if (sampled) {
        console_line(text, cut);
        return;
    }
    vote.add(text);
    sample_text_lines += !raw.empty();
    sample.emplace_back(std::move(text), cut);
    if (sample_text_lines >= kSampleLines || sample.size() >= kMaxSampleLines)
        choose_prefix();
}

void CaptureReader::State::choose_prefix()
{
    sampled = true;
    prefix = vote.winner();
    info.prefix = prefix ? prefix->name : "";
    const auto lines = std::move(sample);
    sample.clear();
    for (const auto &[text, cut] : lines)
        console_line(text, cut);
}

// A line of the capture as the console printed it, its prefix taken off;
// of a LAVA job log, the records' lines.
void CaptureReader::State::console_line(std::string_view text, Cut cut)
{
    const size_t n = prefix ? prefix->length(text) : 0;
    if (prefix == nullptr || !is_lava_job_log(*prefix)) {
        if (cut == Cut::burst && sink.burst_line)
            sink.burst_line(text.substr(n));
        else
            sink.console_line(text.substr(n), cut != Cut::none);
    } else if (n > 0)
        lava.record(text.substr(n), cut != Cut::none);
    else
        lava.other_line();
}

CaptureReader::CaptureReader(CaptureSink sink, uint64_t max_output)
    : state_(std::make_unique<State>(std::move(sink), max_output))
{
}

CaptureReader::~CaptureReader() = default;

bool CaptureReader::feed(const char *data, size_t size)
{
    return state_->first_error().empty() && state_->decompressor.feed(data, size);
}

void CaptureReader::stopped_short(std::string why)
{
    state_->info.read_short = std::move(why);
}

bool CaptureReader::finish()
{
    State &s = *state_;
    const bool ok = s.error.empty() && (s.decompressor.finish() || s.stop_at_bad_data());
    s.splitter.finish([&s](std::string_view text, bool too_long, size_t) { s.split_line(text, too_long, 0); });
    if (!s.sampled)
        s.choose_prefix();
    s.lava.finish();
    s.info.compression = compression_name(s.decompressor.compression());
    s.info.rejoined_records = s.lava.rejoined();
    return ok && s.error.empty();
}

const CaptureInfo &CaptureReader::info() const
{
    return state_->info;
}

const std::string &CaptureReader::error() const
{
    return state_->first_error();
}

bool CaptureReader::not_text() const
{
    return state_->not_text;
}

} // namespace quorvel_report
