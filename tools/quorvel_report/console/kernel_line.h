// The kernel's own lines, in every form they reach the report: a console
// line ("[  780.000000] PM: ..."), with a printk caller id
// ("[  780.000000][  T123] PM: ...") or a level ("<6>[  780.000000] PM: ..."),
// a line of dmesg -T ("[Thu Dec 24 10:00:51 2026] PM: ..."), a /dev/kmsg
// record ("6,1234,780000000,-;PM: ..."), a line of journalctl -k
// ("Jan 02 10:00:51 host kernel: PM: ...", or with -o short-monotonic
// "[  780.000000] host kernel: PM: ..."), and a console's line without the
// printk time (printk.time=0: "PM: suspend entry (deep)"), known by its text
// alone. The offline report and --live read them here alike.
#ifndef QUORVEL_REPORT_KERNEL_LINE_H
#define QUORVEL_REPORT_KERNEL_LINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

// A kernel log record: its time stamp (microseconds since boot on the
// kernel's local clock; for dmesg -T, since the epoch of its wall clock, in
// whole seconds; for the journal's wall clock, since a year's start) and its
// text. A record without a time has usec 0 and stamped false: no length may
// be taken from it.
struct KernelRecord {
    int64_t usec = 0;
    std::string text;
    bool whole_seconds = false; // dmesg -T, the journal: the stamp has no fraction
    bool stamped = true;
};

// A kernel line's stamp alone, as KernelRecord has it.
struct KernelStamp {
    int64_t usec = 0;
    bool whole_seconds = false;
    bool stamped = true;
};

// A stamped kernel line or a /dev/kmsg record taken apart: its stamp and the
// text after it (a view into the line).
struct KernelText {
    KernelStamp stamp;
    std::string_view text;
};
std::optional<KernelText> split_kernel_line(std::string_view line);

// A kernel line in any of its forms: one with a kernel stamp, a /dev/kmsg
// record, a journal line of the kernel's, or a line without a stamp whose
// text is one of the kernel's suspend and resume messages (pm_messages.h);
// nothing when the line is not one.
std::optional<KernelRecord> parse_kernel_line(std::string_view line);

// The length of the kernel stamp (level, time stamp, caller id and the blank
// after them) that begins text, 0 when none does.
size_t kernel_stamp_length(std::string_view text);

// Where a kernel line begins inside text, after its first byte (a kernel
// line that broke into another line on a shared serial console); npos when
// none does.
size_t find_kernel_line(std::string_view text);

// A /dev/kmsg record ("6,1234,5678901,-;text"); nothing when it is not one.
std::optional<KernelRecord> parse_kmsg_record(std::string_view record);

// Whether a kernel record's text holds a number the report cannot read: a
// decimal beyond int64_t, or an error code ("error -5", "returned 0",
// "returns -16", which the kernel prints from an int) beyond int32_t. Such a
// record is damaged, never evidence.
bool has_number_out_of_range(std::string_view text);

// Whether a line shows the board booting: the kernel's banner ("Booting
// Linux on physical CPU", "Linux version ") or a boot loader's ("U-Boot ").
bool is_boot_banner(std::string_view line);
// Whether a kernel record's text (after its stamp) is the kernel's banner.
bool is_banner_text(std::string_view text);

} // namespace quorvel_report

#endif
