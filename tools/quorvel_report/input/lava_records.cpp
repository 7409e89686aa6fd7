#include "input/lava_records.h"

#include "console/grammar.h"
#include "console/kernel_line.h"
#include "console/text_scan.h"
#include "input/capture_prefix.h"

#include <nlohmann/json.hpp>

namespace quorvel_report
{

namespace
{

// The record with each byte that is not UTF-8 (a console's 0xff that reached
// the log undecoded) as U+FFFD, which JSON can hold: the console line stays,
// its damage visible, where the parser would refuse the whole record.
std::string with_utf8_replaced(std::string_view record)
{
    std::string out;
    out.reserve(record.size());
    for (size_t i = 0; i < record.size();) {
        const size_t len = utf8_sequence_length(record, i);
        if (len == 0)
            out += "\xef\xbf\xbd";
        else
            out.append(record, i, len);
        i += len == 0 ? 1 : len;
    }
    return out;
}

struct TargetRecord {
    std::string msg, dt;
};

// The "msg" and "dt" of a record of the target's; nothing for a record of
// LAVA's own or one that is no JSON object (cut short, say).
std::optional<TargetRecord> target_record(std::string_view record)
{
    auto j = nlohmann::json::parse(record, nullptr, false);
    if (j.is_discarded())
        j = nlohmann::json::parse(with_utf8_replaced(record), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto lvl = j.find("lvl"), msg = j.find("msg");
    if (lvl == j.end() || *lvl != "target" || msg == j.end() || !msg->is_string())
        return std::nullopt;
    const auto dt = j.find("dt");
    return TargetRecord{msg->get<std::string>(), dt != j.end() && dt->is_string() ? dt->get<std::string>() : ""};
}

// Whether piece, the start of the next record, is the rest of held, a line
// of quorvel's that LAVA's read ended in the middle of: together they are a
// whole message, and held is not one that takes continuation lines (whose
// next line is a line of its own).
bool rejoins(const std::string &held, std::string_view piece)
{
    // A record that ended inside the time stamp.
    if (begins_a_prefix(held))
        return !piece.empty() && held.size() + piece.size() <= kMaxLineLength &&
               is_whole_message(held + std::string(piece));
    if (piece.empty() || parse_prefix(piece) || kernel_stamp_length(piece) > 0 ||
        held.size() + piece.size() > kMaxLineLength || !is_whole_message(held + std::string(piece)))
        return false;
    if (!is_whole_message(held))
        return true;
    const auto prefix = parse_prefix(held);
    return !takes_continuation(classify(prefix->is_error, std::string_view(held).substr(kPrefixLength)).kind);
}

} // namespace

void LavaRecords::record(std::string_view json, bool too_long)
{
    auto r = target_record(json);
    if (!r) {
        other_line();
        return;
    }
    strip_escapes(r->msg);
    target_lines(r->msg, r->dt, too_long);
}

void LavaRecords::other_line()
{
    release_held();
    sink_.other_line();
}

void LavaRecords::finish()
{
    release_held();
}

// The lines of a record of the target's. A line whose rest LAVA put in the
// next record is rejoined, and counts as the lines of both records. A record
// whose last line ends inside its time stamp, without a line end, goes on
// only in a record of the same moment.
void LavaRecords::target_lines(std::string_view m, const std::string &dt, bool too_long)
{
    const bool ends_its_line = !m.empty() && (m.back() == '\r' || m.back() == '\n');
    while (!m.empty() && (m.back() == '\r' || m.back() == '\n'))
        m.remove_suffix(1);
    for (size_t at = 0;;) {
        const size_t nl = m.find('\n', at);
        std::string_view part = m.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!part.empty() && part.back() == '\r')
            part.remove_suffix(1);
        const bool last = nl == std::string_view::npos, cut = too_long || part.size() > kMaxLineLength;
        part = part.substr(0, kMaxLineLength);
        if (at == 0 && held_ && !cut && (held_dt_ == dt || !begins_a_prefix(*held_)) && rejoins(*held_, part)) {
            *held_ += part;
            rejoined_++;
            sink_.console_line(*held_, false);
            sink_.other_line();
            held_.reset();
        } else {
            release_held();
            if (last && !cut && (parse_prefix(part) || (!ends_its_line && begins_a_prefix(part)))) {
                held_ = std::string(part);
                held_dt_ = dt;
            } else {
                sink_.console_line(part, cut);
            }
        }
        if (last)
            break;
        at = nl + 1;
    }
}

void LavaRecords::release_held()
{
    if (held_)
        sink_.console_line(*held_, false);
    held_.reset();
}

} // namespace quorvel_report
