#include "live/platform_probe.h"

#include "console/text_scan.h"
#include "counter_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iniparser/iniparser.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

const char kKmsg[] = "/dev/kmsg";
const char *const kStatFiles[] = {"success",
                                  "fail",
                                  "failed_freeze",
                                  "failed_prepare",
                                  "failed_suspend",
                                  "failed_suspend_late",
                                  "failed_suspend_noirq",
                                  "failed_resume",
                                  "failed_resume_early",
                                  "failed_resume_noirq"};

int64_t clock_us(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::optional<long long> parse_counter_text(const std::string &device_path, const std::string &text)
{
    if (device_path == kLineCounter) {
        if (text.empty())
            return std::nullopt;
        return count_text_to_int32(text.data(), text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
    }
    int32_t count = 0;
    if (device_path != kKeywordCounter || !keyword_count(text.data(), text.size(), &count))
        return std::nullopt;
    return count;
}

int64_t boottime_ms()
{
    return clock_us(CLOCK_BOOTTIME) / 1000;
}

std::string platform_file(std::string root, const std::string &device_path)
{
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + device_path;
}

PlatformProbe::PlatformProbe(std::string root) : root_(std::move(root)), residency_(root_)
{
    open_log();
    const std::string config = platform_file(root_, kConfigFile);
    struct stat st;
    if (stat(config.c_str(), &st) != 0) {
        counter_path_ = kLineCounter;
        return;
    }
    dictionary *ini = S_ISREG(st.st_mode) ? iniparser_load(config.c_str()) : nullptr;
    if (ini == nullptr) {
        unavailable(kConfigFile, "cannot be loaded");
        return;
    }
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

PlatformProbe::~PlatformProbe()
{
    for (const auto &[path, fd] : open_)
        close(fd);
    if (kmsg_ >= 0)
        close(kmsg_);
    if (kmsg_out_ >= 0)
        close(kmsg_out_);
}

void PlatformProbe::open_log()
{
    kmsg_ = open(platform_file(root_, kKmsg).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (kmsg_ < 0) {
        unavailable(kKmsg, std::strerror(errno));
        return;
    }
    // Only what comes from now on: the records before are the boot's.
    lseek(kmsg_, 0, SEEK_END);
}

// The files of /sys are opened once and read again from their start: a
// sysfs attribute gives its text anew at each read from offset 0, and none
// is ever replaced. Those of /proc are opened at each reading: the counter
// file, as quorvel opens it (a platform may put a new one in its place, as
// a simulated counter renamed over it), and /proc/interrupts once per
// reading.
std::optional<std::string> PlatformProbe::read_text(const std::string &device_path, size_t max)
{
    const bool kept = starts_with(device_path, "/sys/");
    auto it = kept ? open_.find(device_path) : open_.end();
    int fd = it != open_.end() ? it->second : -1;
    if (fd < 0) {
        fd = open(platform_file(root_, device_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            unavailable(device_path, std::strerror(errno));
            return std::nullopt;
        }
        if (kept)
            it = open_.emplace(device_path, fd).first;
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // A text that fits one read comes whole in it (a sysfs attribute, a
    // single-record proc file): a shorter read is its end, and no read is
    // spent on finding that.
    const bool one_read = max <= sizeof buf;
    while (text.size() < max &&
           ((n = pread(fd, buf, std::min(sizeof buf, max - text.size()), static_cast<off_t>(text.size()))) > 0 ||
            (n < 0 && errno == EINTR)))
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            if (one_read && text.size() < max)
                break;
        }
    const int err = errno;
    if (n < 0 || !kept) {
        close(fd);
        if (kept)
            open_.erase(it); // opened anew next time
    }
    if (n < 0) {
        unavailable(device_path, std::strerror(err));
        return std::nullopt;
    }
    return text;
}

std::optional<long long> PlatformProbe::read_number(const std::string &device_path)
{
    auto text = read_text(device_path, 64);
    if (!text)
        return std::nullopt;
    const std::optional<int64_t> v = parse_decimal(trimmed(*text));
    if (!v)
        unavailable(device_path, "not a number");
    return v;
}

KernelReading PlatformProbe::read()
{
    KernelReading r;
    r.boot_ms = clock_us(CLOCK_BOOTTIME) / 1000;
    r.mono_ms = clock_us(CLOCK_MONOTONIC) / 1000;
    // Before suspend_stats: a suspend that comes in the middle of the
    // reading then shows in its counts, and the reading is not taken for
    // one before the sleep (sleep_watch.h).
    r.residency = residency_.read();
    read_suspend_stats(r);
    r.wakeup_count = read_number(kWakeupCount);
    if (counter_path_.empty()) {
        unavailable("the sleep counter file", "the configuration names none");
    } else if (counter_path_ != kLineCounter && counter_path_ != kKeywordCounter) {
        unavailable(counter_path_, "not a counter file quorvel reads");
    } else if (auto text = read_text(counter_path_, 999)) {
        r.counter = parse_counter_text(counter_path_, *text);
        if (!r.counter)
            unavailable(counter_path_, "no count in it");
    }
    if (auto text = read_text("/proc/interrupts", 1 << 20))
        r.irqs = parse_interrupts(*text);
    r.pm_wakeup_irq = read_number("/sys/power/pm_wakeup_irq");
    read_wakeup_sources(r);
    return r;
}

// What of suspend_stats moves with what, in the kernel: a suspend that
// fails counts in fail, in the counter of the step that failed and in the
// last failure's errno; one that succeeds counts in success, where a device
// that failed to resume counts in its resume step's counter. Both may name
// the last failure's device and step. So while success and fail stand as at
// the last reading, nothing else is read, and while fail stands neither
// are the suspend steps' counters and the errno: they are the last
// reading's.
void PlatformProbe::read_suspend_stats(KernelReading &r)
{
    const std::string dir = "/sys/power/suspend_stats/";
    auto read_stat = [&](const char *name) {
        if (auto v = read_number(dir + name))
            r.stats[name] = *v;
    };
    read_stat("success");
    read_stat("fail");
    const KernelReading *last = last_stats_ ? &*last_stats_ : nullptr;
    auto stands = [&](const char *name) { return last && r.stat(name) && r.stat(name) == last->stat(name); };
    const bool failed = !stands("fail"), counted = failed || !stands("success");
    for (const char *name : kStatFiles) {
        const bool resume_step = starts_with(name, "failed_resume");
        if (r.stats.count(name) != 0)
            continue;
        if (failed || (counted && resume_step))
            read_stat(name);
        else if (auto v = last->stat(name))
            r.stats[name] = *v;
    }
    if (counted) {
        if (auto dev = read_text(dir + "last_failed_dev", 256))
            r.last_failed_dev = trimmed(*dev);
        if (auto step = read_text(dir + "last_failed_step", 256))
            r.last_failed_step = trimmed(*step);
    } else {
        r.last_failed_dev = last->last_failed_dev;
        r.last_failed_step = last->last_failed_step;
    }
    r.last_failed_errno = failed ? read_number(dir + "last_failed_errno") : last->last_failed_errno;
    last_stats_ = r;
}

// The wakeup sources of /sys/class/wakeup/, which older kernels lack: their
// event counts tell what woke the device where the interrupt counts cannot.
// A source's name and driver are read when it is first seen, and again
// when its count goes back (another source under the same number).
void PlatformProbe::read_wakeup_sources(KernelReading &r)
{
    const std::string dir = "/sys/class/wakeup/";
    DIR *d = opendir(platform_file(root_, dir).c_str());
    if (d == nullptr)
        return;
    while (const struct dirent *entry = readdir(d)) {
        const std::string id = entry->d_name, source = dir + id + "/";
        if (id.rfind("wakeup", 0) != 0)
            continue;
        const auto events = read_number(source + "event_count");
        if (!events)
            continue;
        WakeupSource &known = sources_[id];
        if (known.name.empty() || *events < known.events) {
            const auto name = read_text(source + "name", 256);
            known.name = name ? trimmed(*name) : id;
            known.driver.clear();
            char target[256];
            const ssize_t n =
                readlink(platform_file(root_, source + "device/driver").c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                const char *slash = std::strrchr(target, '/');
                known.driver = slash != nullptr ? slash + 1 : target;
            }
        }
        known.events = *events;
        r.wakeup_sources[id] = known;
    }
    closedir(d);
}

// What the log has now. /dev/kmsg hands out one record per read; a text of
// several (a record and its continuation lines " KEY=value", or a fake log)
// is split at the lines that do not begin with a space.
void PlatformProbe::drain()
{
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(kmsg_, buf, sizeof buf);
        if (n < 0 && (errno == EPIPE || errno == EINTR))
            continue; // EPIPE: records were overwritten before they were read
        if (n <= 0)
            return;
        const std::string_view text(buf, static_cast<size_t>(n));
        for (size_t at = 0; at < text.size();) {
            size_t end = at;
            do
                end = std::min(text.find('\n', end), text.size()) + 1;
            while (end < text.size() && text[end] == ' ');
            const std::string record(text.substr(at, std::min(end, text.size()) - at));
            const auto r = parse_kmsg_record(record);
            if (!r)
                raw_.push_back(trimmed(record));
            else if (has_number_out_of_range(r->text))
                unavailable("a record of " + std::string(kKmsg), "a number out of range: " + r->text.substr(0, 200));
            else
                records_.push_back(*r);
            at = end;
        }
    }
}

void PlatformProbe::take_log(int wait_ms, KernelFold *fold, int64_t from_us)
{
    if (kmsg_ < 0)
        return;
    const int64_t deadline = boottime_ms() + wait_ms;
    for (;;) {
        drain();
        for (const KernelRecord &r : records_) {
            if (keep_)
                keep_(r);
            if (fold && r.usec >= from_us)
                fold->add(read_kernel_event(r));
            else if (fold)
                fold->add_before(read_kernel_event(r));
        }
        records_.clear();
        raw_.clear(); // only a clock mark given back without its stamp is looked for there
        const int64_t left = deadline - boottime_ms();
        if (!fold || !fold->unfinished() || left <= 0)
            return;
        struct pollfd pfd = {kmsg_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

// The stamp of the record whose text is marker, waiting for it up to
// wait_ms; the other records stay for take_log. Nothing when the log gave
// the marker back without a stamp (a file or pipe, not the kernel).
std::optional<int64_t> PlatformProbe::marker_stamp(const std::string &marker, int wait_ms)
{
    const int64_t deadline = boottime_ms() + wait_ms;
    for (;;) {
        drain();
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (it->text == marker) {
                const int64_t usec = it->usec;
                records_.erase(it);
                return usec;
            }
        if (std::find(raw_.begin(), raw_.end(), marker) != raw_.end())
            return std::nullopt;
        const int64_t left = deadline - boottime_ms();
        if (left <= 0)
            return std::nullopt;
        struct pollfd pfd = {kmsg_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

std::optional<int64_t> PlatformProbe::measure_log_clock()
{
    if (kmsg_ < 0)
        return std::nullopt;
    if (kmsg_out_ < 0)
        kmsg_out_ = open(platform_file(root_, kKmsg).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int fd = kmsg_out_;
    if (fd < 0) {
        unavailable(std::string(kKmsg) + " for writing", std::strerror(errno));
        return std::nullopt;
    }
    std::optional<int64_t> ahead;
    int64_t window = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        const std::string marker = "quorvel-report: clock mark " + std::to_string(attempt);
        const std::string line = marker + "\n";
        const int64_t t0 = clock_us(CLOCK_MONOTONIC);
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        const int64_t t1 = clock_us(CLOCK_MONOTONIC);
        const auto stamp = written ? marker_stamp(marker, 500) : std::nullopt;
        if (!stamp)
            break;
        if (!ahead || t1 - t0 < window) {
            ahead = *stamp - (t0 + t1) / 2;
            window = t1 - t0;
        }
        if (window < 1000)
            break;
    }
    raw_.clear();
    if (!ahead)
        unavailable("the kernel log's clock", "no stamp for a record written to /dev/kmsg");
    return ahead;
}

} // namespace quorvel_report
