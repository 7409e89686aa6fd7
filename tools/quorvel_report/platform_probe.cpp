/*
 * Gathers suspend evidence from files below a root directory: the constructor settles which
 * counter file applies, and snapshot() reads it together with the kernel's suspend statistics. A
 * value that cannot be had is left empty in the Snapshot instead of stopping the rest. Its path
 * goes to unavailable(), which queues one message per path until take_unavailable() hands the
 * queue over.
 */
#include "platform_probe.h"

#include "counter_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iniparser/iniparser.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

const char kLineCounter[] = "/proc/qelt-debugstat/slp_cnt";
const char kKeywordCounter[] = "/proc/qelt_pdbg/slp_info/AP";
const char kConfigFile[] = "/etc/quorveltest/quorveltest.ini";
const char kConfigKey[] = "Property:sleep_cnt_file";

} // namespace

std::optional<long long> parse_counter_text(const std::string &device_path, const std::string &text)
{
    if (device_path == kLineCounter) {
        if (text.empty())
            return std::nullopt;
        return count_text_to_int32(text.data(), text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
    }
    int32_t count = 0;
    // A path of neither layout stops at the first test, before its text is looked at, and ends in
    // the same empty result as a keyword text without a count.
    if (device_path != kKeywordCounter || !keyword_count(text.data(), text.size(), &count))
        return std::nullopt;
    return count;
}

int64_t boottime_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

PlatformProbe::PlatformProbe(std::string root) : root_(std::move(root))
{
    // Device paths begin with a slash, so the root must not end in one: "/mnt/" becomes "/mnt",
    // and "/" becomes empty.
    while (!root_.empty() && root_.back() == '/')
        root_.pop_back();
    const std::string config = root_ + kConfigFile;
    struct stat st;
    if (stat(config.c_str(), &st) != 0) {
        counter_path_ = kLineCounter;
        return;
    }
    // Only a regular file is loaded. Anything else, like a file that iniparser cannot load, leaves
    // counter_path_ empty, which snapshot() reports separately.
    dictionary *ini = S_ISREG(st.st_mode) ? iniparser_load(config.c_str()) : nullptr;
    if (ini == nullptr) {
        unavailable(kConfigFile, "cannot be loaded");
        return;
    }
    // The string belongs to the dictionary, so it has to be copied into counter_path_ before the
    // dictionary is freed.
    counter_path_ = iniparser_getstring(ini, kConfigKey, kLineCounter);
    iniparser_freedict(ini);
}

void PlatformProbe::unavailable(const std::string &device_path, const std::string &why)
{
    if (reported_.insert(device_path).second)
        new_unavailable_.push_back(device_path + " (" + why + ")");
}

std::vector<std::string> PlatformProbe::take_unavailable()
{
    std::vector<std::string> out;
    out.swap(new_unavailable_);
    return out;
}

std::optional<std::string> PlatformProbe::read(const std::string &device_path, size_t max)
{
    const std::string path = root_ + device_path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        unavailable(device_path, std::strerror(errno));
        return std::nullopt;
    }
    std::string text(max, '\0');
    ssize_t n;
    do
        n = ::read(fd, text.data(), max);
    while (n < 0 && errno == EINTR);
    // close() may overwrite errno, so the cause of a failed read is kept first.
    const int err = errno;
    close(fd);
    if (n < 0) {
        unavailable(device_path, std::strerror(err));
        return std::nullopt;
    }
    text.resize(static_cast<size_t>(n));
    return text;
}

std::optional<long long> PlatformProbe::read_number(const std::string &device_path)
{
    auto text = read(device_path, 64);
    if (!text)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text->c_str(), &end, 10);
    // Text after the number is accepted: "12" with a newline gives 12. No digits at all leave end
    // at the start, and an overflow sets errno, which is why errno is cleared beforehand.
    if (end == text->c_str() || errno != 0) {
        unavailable(device_path, "not a number");
        return std::nullopt;
    }
    return v;
}

Snapshot PlatformProbe::snapshot()
{
    Snapshot s;
    s.boot_ms = boottime_ms();
    s.success = read_number("/sys/power/suspend_stats/success");
    s.fail = read_number("/sys/power/suspend_stats/fail");
    if (auto dev = read("/sys/power/suspend_stats/last_failed_dev", 256)) {
        while (!dev->empty() && (dev->back() == '\n' || dev->back() == ' '))
            dev->pop_back();
        s.last_failed_dev = *dev;
    }
    s.last_failed_errno = read_number("/sys/power/suspend_stats/last_failed_errno");
    s.wakeup_count = read_number("/sys/power/wakeup_count");
    if (counter_path_.empty()) {
        unavailable("the sleep counter file", "the configuration names none");
    } else if (counter_path_ != kLineCounter && counter_path_ != kKeywordCounter) {
        unavailable(counter_path_, "not a counter file quorvel reads");
    } else if (auto text = read(counter_path_, 999)) {
        s.counter = parse_counter_text(counter_path_, *text);
        if (!s.counter)
            unavailable(counter_path_, "no count in it");
    }
    return s;
}

} // namespace quorvel_report
