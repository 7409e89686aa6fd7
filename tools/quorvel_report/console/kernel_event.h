// A kernel line read once into what it says: its stamp and the suspend or
// resume message it holds (pm_messages.h), with the message's fields owned,
// so that the event outlives the console's buffer. A saved log's console
// lines and --live's /dev/kmsg records come to the same events through
// read_kernel_event(): what the report knows of the kernel it knows from
// these, never from a kernel line's text read again.
#ifndef QUORVEL_REPORT_KERNEL_EVENT_H
#define QUORVEL_REPORT_KERNEL_EVENT_H

#include "console/kernel_line.h"
#include "console/pm_messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

struct KernelEvent {
    // The stamp, as KernelRecord's: microseconds since boot (dmesg -T, the
    // journal: of their wall clocks), none when the line has no time.
    int64_t usec = 0;
    bool whole_seconds = false;
    bool stamped = true;
    bool damaged = false;     // a number the report cannot read (has_number_out_of_range): never evidence
    bool boot_banner = false; // the kernel's banner: the board is booting

    // The message, kind none when it is no suspend or resume message.
    PmKind kind = PmKind::none;
    std::string device, driver, callback;
    std::optional<PmPhase> phase;
    bool async = false;
    std::optional<int64_t> error, usecs, count;
    std::string label, source, word, place;
    // A kernel error's line (kernel_error), cut to kMaxErrorText bytes: the
    // report names it.
    std::string text;
};

inline constexpr size_t kMaxErrorText = 200;

// The event of a kernel record's text with its stamp: the one reading of a
// kernel message, for the console's lines and /dev/kmsg's records alike.
KernelEvent read_kernel_event(const KernelStamp &stamp, std::string_view text);
KernelEvent read_kernel_event(const KernelRecord &r);

// A console line of the kernel's in any form (kernel_line.h); nothing when
// the line is not one.
std::optional<KernelEvent> parse_kernel_event(std::string_view line);

} // namespace quorvel_report

#endif
