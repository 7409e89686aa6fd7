// What --live reads from the kernel: /sys/power/suspend_stats, the kernel's
// wakeup count, the sleep counter file that quorvel reads (found through the
// same configuration file and read in the same two layouts),
// /proc/interrupts, /sys/power/pm_wakeup_irq, the cpuidle states and
// residency counters (residency_probe.h) and the kernel log.
#ifndef QUORVEL_REPORT_PLATFORM_PROBE_H
#define QUORVEL_REPORT_PLATFORM_PROBE_H

#include "judgement/kernel_evidence.h"
#include "live/residency_probe.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel_report
{

// The device's files that quorvel itself reads: its configuration, the two
// layouts of the sleep counter it knows, and its instance lock.
inline constexpr char kConfigFile[] = "/etc/quorveltest/quorveltest.ini";
inline constexpr char kConfigKey[] = "Property:sleep_cnt_file";
inline constexpr char kLineCounter[] = "/proc/qelt-debugstat/slp_cnt";
inline constexpr char kKeywordCounter[] = "/proc/qelt_pdbg/slp_info/AP";
inline constexpr char kWakeupCount[] = "/sys/power/wakeup_count";
inline constexpr char kInstanceLock[] = "/run/quorvel.lock";

// The file at device_path (an absolute path on the device) on the device
// whose root directory is root ("" or "/" for the device itself): every
// path of the device that the report opens goes through here.
std::string platform_file(std::string root, const std::string &device_path);

// The count in a counter file's text, as quorvel reads it: the first line in
// the line layout ("/proc/qelt-debugstat/slp_cnt"), the word after the first
// word that begins with "total_slp_cnt" in the keyword layout
// ("/proc/qelt_pdbg/slp_info/AP"). Nothing for another path or a text
// without the count.
std::optional<long long> parse_counter_text(const std::string &device_path, const std::string &text);

// The one reader of the kernel: the files of a reading, and the kernel log
// (/dev/kmsg) from the moment the probe was opened. A file that cannot be
// read is reported once per run.
class PlatformProbe
{
  public:
    // Every device path is opened under root ("" or "/" for the device itself).
    explicit PlatformProbe(std::string root);
    ~PlatformProbe();
    PlatformProbe(const PlatformProbe &) = delete;
    PlatformProbe &operator=(const PlatformProbe &) = delete;

    // The counter file's device path, from /etc/quorveltest/quorveltest.ini
    // (key sleep_cnt_file of section Property) or the default.
    const std::string &counter_path() const
    {
        return counter_path_;
    }

    KernelReading read();
    // Files found unavailable since the last call, each only once per run,
    // as "PATH (why)".
    std::vector<std::string> take_unavailable();

    // The kernel log's records since the last call, read into their events
    // (read_kernel_event) and folded into fold, those stamped at from_us or
    // later (of those before, their kernel errors as ones before the sleep,
    // KernelFold::add_before); none kept where fold is null. When fold shows a suspend entry
    // with no exit yet, waits for it up to wait_ms: the kernel counts a
    // suspend in suspend_stats only just before it logs the exit.
    void take_log(int wait_ms, KernelFold *fold, int64_t from_us = INT64_MIN);
    // Every record that take_log takes is also handed to keep, in order,
    // also where no fold keeps it (the kernel's lines kept of each sleep).
    void keep_records(std::function<void(const KernelRecord &)> keep)
    {
        keep_ = std::move(keep);
    }
    bool log_available() const
    {
        return kmsg_ >= 0;
    }
    // How far the kernel log's clock runs ahead of CLOCK_MONOTONIC, in
    // microseconds: the stamp of a record this probe writes to /dev/kmsg
    // between two readings of CLOCK_MONOTONIC of its own, the tightest of a
    // few tries. Nothing when the log cannot be written or gives no stamp.
    std::optional<int64_t> measure_log_clock();

  private:
    std::optional<std::string> read_text(const std::string &device_path, size_t max);
    std::optional<long long> read_number(const std::string &device_path);
    void unavailable(const std::string &device_path, const std::string &why);
    void read_suspend_stats(KernelReading &r);
    void read_wakeup_sources(KernelReading &r);
    void open_log();
    void drain();
    std::optional<int64_t> marker_stamp(const std::string &marker, int wait_ms);

    std::string root_;
    std::string counter_path_;
    std::set<std::string> reported_;
    std::vector<std::string> new_unavailable_;
    int kmsg_ = -1;
    int kmsg_out_ = -1;                           // the log written, for its clock
    std::vector<KernelRecord> records_;           // read from the log, not yet taken
    std::vector<std::string> raw_;                // what the log gave that is no record
    std::optional<KernelReading> last_stats_;     // the last reading's suspend_stats
    std::map<std::string, WakeupSource> sources_; // by wakeupN, as last read
    std::map<std::string, int> open_;             // the kernel's files, by device path
    std::function<void(const KernelRecord &)> keep_;
    ResidencyProbe residency_;
};

// CLOCK_BOOTTIME in milliseconds: it keeps counting while the device is
// suspended.
int64_t boottime_ms();

} // namespace quorvel_report

#endif
