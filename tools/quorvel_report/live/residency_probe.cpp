/*
 * Reads the cpuidle states of each online CPU, the chosen suspend mode and the platform's
 * residency figures. The first read() walks the directories and keeps the CPUs and their state
 * names; later calls reuse that layout and fetch only the values. Files are read through text()
 * and number(), which give nothing for one that cannot be read, so a missing file does not fail
 * the whole reading.
 */
#include "live/residency_probe.h"

#include "console/text_scan.h"
#include "live/platform_probe.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

const char kCpus[] = "/sys/devices/system/cpu/";
const char kLpiSystem[] = "/sys/devices/system/cpu/cpuidle/low_power_idle_system_residency_us";
const char kLpiCpu[] = "/sys/devices/system/cpu/cpuidle/low_power_idle_cpu_residency_us";
const char kLastHwSleep[] = "/sys/power/suspend_stats/last_hw_sleep";
const char kMemSleep[] = "/sys/power/mem_sleep";

// The number N of a directory entry PREFIXN, none for another entry.
std::optional<int> numbered(const std::string &entry, const char *prefix)
{
    if (!starts_with(entry, prefix))
        return std::nullopt;
    // With the prefix "cpu", "cpu12" gives 12, while the rest of "cpuidle" is no number and the
    // entry is passed over.
    const auto n = parse_decimal32(std::string_view(entry).substr(std::string_view(prefix).size()));
    return n && *n >= 0 ? std::optional<int>(*n) : std::nullopt;
}

// The entries PREFIXN of a directory, by N.
std::vector<int> numbered_entries(const std::string &dir, const char *prefix)
{
    std::vector<int> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const struct dirent *entry = readdir(d))
        if (const auto n = numbered(entry->d_name, prefix))
            out.push_back(*n);
    closedir(d);
    // readdir promises no order; sorting by number puts cpu2 before cpu10.
    std::sort(out.begin(), out.end());
    return out;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The mode between brackets in mem_sleep's "s2idle [deep]".
std::optional<std::string> chosen_mode(const std::string &text)
{
    // In "s2idle [deep]" open is 7 and close is 12, so the 4 characters from 8 on are taken.
    // Without a '[' the second search starts at npos and finds nothing either.
    const size_t open = text.find('['), close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

} // namespace

ResidencyProbe::ResidencyProbe(std::string root) : root_(std::move(root))
{
}

std::optional<std::string> ResidencyProbe::text(const std::string &device_path) const
{
    const int fd = open(platform_file(root_, device_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n < 0)
        return std::nullopt;
    return trimmed(std::string(buf, static_cast<size_t>(n)));
}

std::optional<long long> ResidencyProbe::number(const std::string &device_path) const
{
    const auto t = text(device_path);
    return t ? parse_decimal(*t) : std::nullopt;
}

void ResidencyProbe::find_layout()
{
    // Set even when nothing is found, so a platform without cpuidle is not searched again at every
    // reading. A CPU or state that appears later is not picked up.
    found_ = true;
    for (int cpu : numbered_entries(platform_file(root_, kCpus), "cpu")) {
        const std::string dir = std::string(kCpus) + "cpu" + std::to_string(cpu) + "/cpuidle/";
        Layout l;
        l.cpu = cpu;
        for (int state : numbered_entries(platform_file(root_, dir), "state")) {
            const std::string name = "state" + std::to_string(state);
            l.states.emplace_back(name, text(dir + name + "/name").value_or(name));
        }
        if (!l.states.empty())
            layout_.push_back(std::move(l));
    }
}

Residency ResidencyProbe::read()
{
    if (!found_)
        find_layout();
    Residency r;
    for (const Layout &l : layout_) {
        const std::string dir = std::string(kCpus) + "cpu" + std::to_string(l.cpu) + "/";
        // A CPU whose online file cannot be read gives nothing, which does not equal 0, so it is
        // kept as online.
        if (number(dir + "online") == 0)
            continue; // an offline CPU idles in no state
        CpuIdle c;
        c.cpu = l.cpu;
        for (const auto &[state, name] : l.states) {
            const std::string at = dir + "cpuidle/" + state + "/";
            // An unreadable disable counts as not disabled, but an unreadable usage stays empty,
            // so that it cannot be taken for a count of 0.
            c.states.push_back({state, name, number(at + "disable").value_or(0) != 0, number(at + "s2idle/usage")});
        }
        r.cpus.push_back(std::move(c));
    }
    if (const auto mode = text(kMemSleep))
        r.mem_sleep = chosen_mode(*mode);
    r.last_hw_sleep_us = number(kLastHwSleep);
    r.lpi_system_us = number(kLpiSystem);
    r.lpi_cpu_us = number(kLpiCpu);
    return r;
}

} // namespace quorvel_report
