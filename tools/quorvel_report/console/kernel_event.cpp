/*
 * Turns a kernel line or record into a KernelEvent. Every way in ends in event_of(), which copies
 * the stamp and the recognised message's fields into strings of the event's own.
 * parse_kernel_event() tries the stamped forms first and only then the words of the bare line.
 */
#include "console/kernel_event.h"

namespace quorvel_report
{

namespace
{

std::string_view trimmed_text(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

KernelEvent event_of(const KernelStamp &stamp, std::string_view text, const PmEvent &e)
{
    KernelEvent k;
    k.usec = stamp.usec;
    k.whole_seconds = stamp.whole_seconds;
    k.stamped = stamp.stamped;
    k.damaged = has_number_out_of_range(text);
    k.boot_banner = is_banner_text(text);
    k.kind = e.kind;
    k.device = std::string(e.device);
    k.driver = std::string(e.driver);
    k.callback = std::string(e.callback);
    k.phase = e.phase;
    k.async = e.async;
    k.error = e.error;
    k.usecs = e.usecs;
    k.count = e.count;
    k.label = std::string(e.label);
    k.source = std::string(e.source);
    k.word = std::string(e.word);
    k.place = std::string(e.place);
    // Other kinds leave text empty, as their fields carry the message. The cut comes after the
    // trim, so trailing blanks take none of the 200 bytes.
    if (e.kind == PmKind::kernel_error)
        k.text = std::string(trimmed_text(text).substr(0, kMaxErrorText));
    return k;
}

} // namespace

KernelEvent read_kernel_event(const KernelStamp &stamp, std::string_view text)
{
    return event_of(stamp, text, recognise_pm_message(text));
}

KernelEvent read_kernel_event(const KernelRecord &r)
{
    return read_kernel_event(KernelStamp{r.usec, r.whole_seconds, r.stamped}, r.text);
}

std::optional<KernelEvent> parse_kernel_event(std::string_view line)
{
    if (auto t = split_kernel_line(line))
        return read_kernel_event(t->stamp, t->text);
    // A line without a stamp is the kernel's by its words alone.
    const PmEvent e = recognise_pm_message(line);
    if (e.kind == PmKind::none)
        return std::nullopt;
    // The match already made is passed on, not repeated; usec 0 is no time here, as stamped is
    // false.
    return event_of(KernelStamp{0, false, false}, line, e);
}

} // namespace quorvel_report
