// What --live reads from the kernel: /sys/power/suspend_stats, the kernel's
// wakeup count and the sleep counter file that quorvel reads (found through
// the same configuration file and read in the same two layouts).
#ifndef QUORVEL_REPORT_PLATFORM_PROBE_H
#define QUORVEL_REPORT_PLATFORM_PROBE_H

#include "run_model.h"

#include <set>
#include <string>
#include <vector>

namespace quorvel_report
{

// The count in a counter file's text, as quorvel reads it: the first line in
// the line layout ("/proc/qelt-debugstat/slp_cnt"), the word after the first
// word that begins with "total_slp_cnt" in the keyword layout
// ("/proc/qelt_pdbg/slp_info/AP"). Nothing for another path or a text
// without the count.
std::optional<long long> parse_counter_text(const std::string &device_path, const std::string &text);

class PlatformProbe
{
  public:
    // Every device path is opened under root ("" or "/" for the device itself).
    explicit PlatformProbe(std::string root);

    // The counter file's device path, from /etc/quorveltest/quorveltest.ini
    // (key sleep_cnt_file of section Property) or the default.
    const std::string &counter_path() const
    {
        return counter_path_;
    }

    Snapshot snapshot();
    // Files found unavailable since the last call, each only once per run,
    // as "PATH (why)".
    std::vector<std::string> take_unavailable();

  private:
    std::optional<std::string> read(const std::string &device_path, size_t max);
    std::optional<long long> read_number(const std::string &device_path);
    void unavailable(const std::string &device_path, const std::string &why);

    std::string root_;
    std::string counter_path_;
    std::set<std::string> reported_;
    std::vector<std::string> new_unavailable_;
};

// CLOCK_BOOTTIME in milliseconds: it keeps counting while the device is
// suspended.
int64_t boottime_ms();

} // namespace quorvel_report

#endif
