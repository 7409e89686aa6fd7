/*
 * Judges a suspend from the kernel's own records. KernelProbe takes a reading of clocks, counters,
 * interrupts and wakeup sources, and collects the kernel log from the moment it was built; a
 * SleepEvidence holds one reading from each side of the sleep and the log between them.
 * judge_sleep condenses the log through scan_log, compares the two readings, and checks in turn
 * for refusal, failed resume, too little sleep, an early and a late wake-up before it passes the
 * sleep. judge_console_records does a smaller version of this from log records alone, and can only
 * find failures.
 */
#include "kernel_evidence.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// suspend_stats' failure counters, in the order a suspend goes through the
// steps they count.
const char *const kSuspendSteps[] = {"freeze", "prepare", "suspend", "suspend_late", "suspend_noirq"};
// In the order a resume runs, as moved_step returns the first one whose counter moved and so names
// the earliest failure.
const char *const kResumeSteps[] = {"resume_noirq", "resume_early", "resume"};
// These are file names under suspend_stats and also the keys of KernelReading::stats. A step in
// the two lists above can only be found if its failed_ name is listed here, since delta() gives
// nothing for a missing key.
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

// "<driver> <device>: PM: failed to suspend[ async][ late| noirq]: error -16",
// which follows the failed callback's "dpm_run_callback(): ... returns -16";
// the same for resume.
const std::regex kDeviceFailedSuspend(R"(^\S+ (\S+): PM: failed to suspend( async)?( late| noirq)?: error (-?\d+))");
// Group 1 is the device, group 3 the phase with its leading space, and group 4 the error. scan_log
// relies on these numbers.
const std::regex kDeviceFailedResume(R"(^\S+ (\S+): PM: failed to resume( async)?( early| noirq)?: error (-?\d+))");
// The same failure without a device in front. It also matches the lines of the pattern above, so
// it has to be tried after that one.
const std::regex kFailedResume(R"(PM: failed to resume( async)?( early| noirq)?: error (-?\d+))");
// The fraction must have exactly six digits, because parse_console_record takes it as microseconds
// without scaling.
const std::regex kConsoleRecord(R"(^\[\s*(\d+)\.(\d{6})\] (.*)$)");

bool contains(const std::string &s, const char *part)
{
    return s.find(part) != std::string::npos;
}

// Takes milliseconds and gives seconds with two decimals: 1234 becomes "1.23".
std::string seconds_text(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ms / 1000.0);
    return buf;
}

int64_t clock_ms(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the kernel log says about one suspend.
struct LogFacts {
    // Times on the kernel log's clock, in microseconds. exit_us is only ever set after an
    // entry_us, so an exit alone never looks like a sleep.
    std::optional<int64_t> entry_us, exit_us;
    bool deep = false; // the last entry was to "deep" sleep
    std::optional<std::string> refused_dev;
    std::optional<long long> refused_errno;
    bool aborted = false; // a step of the suspend gave up without a device's refusal
    std::optional<std::string> resume_dev;
    std::optional<long long> resume_errno;
    std::string resume_step;
};

// Walks the records in order, and the last match wins for the entry, the refusing device and the
// resume error. Each record is used by one branch only, so the order of the tests decides what a
// line that fits several of them means.
LogFacts scan_log(const std::vector<KernelRecord> &log)
{
    LogFacts f;
    std::smatch m;
    for (const auto &r : log) {
        const std::string &t = r.text;
        if (contains(t, "PM: suspend entry")) {
            f.entry_us = r.usec;
            // A new entry voids the exit of an earlier attempt; otherwise the exit would lie
            // before the entry and the length would be negative.
            f.exit_us.reset();
            f.deep = contains(t, "(deep)");
        } else if (contains(t, "PM: suspend exit") && f.entry_us) {
            f.exit_us = r.usec;
        } else if (std::regex_search(t, m, kDeviceFailedSuspend)) {
            f.refused_dev = m[1].str();
            f.refused_errno = std::stoll(m[4].str());
        } else if (contains(t, "Some devices failed to suspend, or early wake event detected") ||
                   contains(t, "Freezing of tasks aborted") || contains(t, "Freezing user space processes failed") ||
                   contains(t, "wakeup event detected") || contains(t, "Wakeup pending")) {
            f.aborted = true;
        } else if (std::regex_search(t, m, kDeviceFailedResume)) {
            f.resume_dev = m[1].str();
            f.resume_errno = std::stoll(m[4].str());
            // The matched phase starts with a space, which substr(1) drops: " early" becomes
            // "resume_early", in the same form as the names in kResumeSteps.
            f.resume_step = m[3].matched ? "resume_" + m[3].str().substr(1) : "resume";
        } else if (std::regex_search(t, m, kFailedResume)) {
            f.resume_errno = std::stoll(m[3].str());
            // A step already known from an earlier line is kept, as this pattern may have less to
            // say about it.
            if (f.resume_step.empty())
                f.resume_step = m[2].matched ? "resume_" + m[2].str().substr(1) : "resume";
        }
    }
    return f;
}

// A counter missing on either side gives nothing and not 0, so that "cannot be read" stays
// distinct from "did not grow".
std::optional<long long> delta(const KernelReading &a, const KernelReading &b, const std::string &name)
{
    auto x = a.stats.find(name), y = b.stats.find(name);
    if (x == a.stats.end() || y == b.stats.end())
        return std::nullopt;
    return y->second - x->second;
}

// The first of the steps whose failed_<step> counter moved.
std::string moved_step(const SleepEvidence &e, const char *const *steps, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto d = delta(e.before, e.after, std::string("failed_") + steps[i]);
        if (d && *d > 0)
            return steps[i];
    }
    return "";
}

std::string refusal_reason(const SleepEvidence &e, const LogFacts &f)
{
    // The counters are asked first because they are compared across the sleep, whereas
    // last_failed_step keeps its value from any earlier failure and is only a fallback.
    std::string step = moved_step(e, kSuspendSteps, std::size(kSuspendSteps));
    if (step.empty() && e.after.last_failed_step && !e.after.last_failed_step->empty())
        step = *e.after.last_failed_step;
    const std::string in = step.empty() ? "" : " in " + step;
    std::optional<std::string> dev = f.refused_dev;
    std::optional<long long> err = f.refused_errno;
    if (!e.log_available) {
        // Without the kernel log only a device named anew tells a refusal.
        if (e.after.last_failed_dev && !e.after.last_failed_dev->empty() &&
            e.after.last_failed_dev != e.before.last_failed_dev)
            dev = e.after.last_failed_dev;
        err = e.after.last_failed_errno;
    }
    // A named device outranks the signs of an abort: the log may contain both, and the name tells
    // more.
    if (dev) {
        std::string reason = "suspend refused by " + *dev;
        if (err)
            reason += ": error " + std::to_string(*err);
        return reason + in;
    }
    if (f.aborted || step == "freeze")
        return "suspend aborted by a wakeup event" + in;
    return "suspend failed" + in + (err ? ": error " + std::to_string(*err) : "");
}

} // namespace

std::map<int, IrqCount> parse_interrupts(const std::string &text)
{
    std::map<int, IrqCount> out;
    std::istringstream in(text);
    std::string line;
    size_t cpus = 0;
    if (std::getline(in, line)) {
        std::istringstream header(line);
        std::string word;
        // The header has one CPU column for each online CPU. Their number tells where the counts
        // in the rows below end and the descriptive words begin.
        while (header >> word)
            cpus += word.rfind("CPU", 0) == 0;
    }
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id.size() < 2 || id.back() != ':')
            continue;
        id.pop_back();
        char *end = nullptr;
        const long irq = std::strtol(id.c_str(), &end, 10);
        if (*end != '\0')
            continue; // IPIs and the error counts
        IrqCount c;
        std::string word;
        // With two CPUs, the row "8: 0 1 IO-APIC 8-edge rtc0" gives 0 + 1 = 1 as its count.
        // Stopping at the CPU columns keeps numbers in the description out of the sum.
        for (size_t i = 0; i < cpus && words >> word; i++)
            c.count += std::strtoll(word.c_str(), nullptr, 10);
        // The last word stays as the name, here rtc0. An interrupt shared by several handlers is
        // therefore known by the last one listed.
        while (words >> word)
            c.name = word;
        out[static_cast<int>(irq)] = c;
    }
    return out;
}

// A record is "priority,sequence,microseconds,flags;text", with optional further lines of
// properties. "6,812,4500123,-;PM: suspend exit" gives 4500123 and "PM: suspend exit".
std::optional<KernelRecord> parse_kmsg_record(const std::string &record)
{
    const size_t semi = record.find(';');
    if (semi == std::string::npos)
        return std::nullopt;
    const size_t c1 = record.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : record.find(',', c1 + 1);
    // Both commas must come before the semicolon, or a comma in the message itself would be taken
    // for a field separator.
    if (c2 == std::string::npos || c2 > semi)
        return std::nullopt;
    KernelRecord r;
    r.usec = std::strtoll(record.c_str() + c2 + 1, nullptr, 10);
    r.text = record.substr(semi + 1);
    // The properties after the first line are cut off, so the patterns see the message alone.
    const size_t nl = r.text.find('\n');
    if (nl != std::string::npos)
        r.text.resize(nl);
    return r;
}

std::optional<KernelRecord> parse_console_record(const std::string &line)
{
    std::smatch m;
    if (!std::regex_match(line, m, kConsoleRecord))
        return std::nullopt;
    // "[   12.345678] text" gives 12 * 1000000 + 345678 = 12345678, the same unit as
    // parse_kmsg_record, so scan_log can read either source.
    return KernelRecord{std::stoll(m[1].str()) * 1000000 + std::stoll(m[2].str()), m[3].str()};
}

std::optional<int64_t> time_in_suspend_ms(const SleepEvidence &e, const Thresholds &t)
{
    const LogFacts f = scan_log(e.log);
    // BOOTTIME runs on through a suspend and MONOTONIC does not, so the growth of their difference
    // is the time suspended. From 100000 and 100000 to 110500 and 100500 the difference grows from
    // 0 to 10000 ms.
    const int64_t stopped = std::max<int64_t>( // how long MONOTONIC stood still
        0, (e.after.boot_ms - e.after.mono_ms) - (e.before.boot_ms - e.before.mono_ms));
    // The clocks are believed when they show a long enough sleep, and in a deep sleep whatever
    // they show. Otherwise MONOTONIC may have kept running through the sleep, and the log's entry
    // and exit give the length instead.
    if (stopped >= static_cast<int64_t>(t.min_sleep_s * 1000) || (f.entry_us && f.deep))
        return stopped;
    if (f.entry_us && f.exit_us)
        return (*f.exit_us - *f.entry_us) / 1000;
    return std::nullopt;
}

// With early set, the alarm cannot explain the wake-up, so sources other than the RTC are
// preferred; without it the RTC is what is expected. The kernel's own answer comes first, then
// wakeup sources that counted an event, then interrupts that fired. Empty when nothing moved.
std::string wake_source(const SleepEvidence &e, bool early)
{
    auto describe = [&](int irq) {
        auto it = e.after.irqs.find(irq);
        return "IRQ " + std::to_string(irq) + (it != e.after.irqs.end() ? " (" + it->second.name + ")" : "");
    };
    // An unchanged number may be left from an earlier sleep, so it is not used as the cause of
    // this one.
    if (e.after.pm_wakeup_irq && *e.after.pm_wakeup_irq > 0 && e.after.pm_wakeup_irq != e.before.pm_wakeup_irq)
        return describe(static_cast<int>(*e.after.pm_wakeup_irq));
    for (const auto &[id, now] : e.after.wakeup_sources) {
        auto was = e.before.wakeup_sources.find(id);
        if (was == e.before.wakeup_sources.end() || now.events <= was->second.events)
            continue;
        // The comparison with early covers both cases: late or on time it accepts only RTC
        // sources, early only the others.
        if ((contains(now.driver, "rtc") || contains(now.name, "rtc")) != early)
            return "wakeup source " + now.name + (now.driver.empty() ? "" : " (" + now.driver + ")");
    }
    std::vector<int> moved;
    for (const auto &[irq, now] : e.after.irqs) {
        auto was = e.before.irqs.find(irq);
        // Timer interrupts fire all the time the machine is awake and would hide the real source.
        // An interrupt absent from the first reading has nothing to be compared with.
        if (was == e.before.irqs.end() || now.count <= was->second.count || contains(now.name, "timer"))
            continue;
        moved.push_back(irq);
    }
    for (int irq : moved)
        if (contains(e.after.irqs.at(irq).name, "rtc") != early)
            return describe(irq);
    // No interrupt of the preferred kind moved, so the lowest-numbered one that did is better than
    // no answer.
    if (!moved.empty())
        return describe(moved.front());
    return "";
}

KernelVerdict judge_sleep(const SleepEvidence &e, const Thresholds &t)
{
    KernelVerdict v;
    const LogFacts f = scan_log(e.log);
    const auto success = delta(e.before, e.after, "success");
    const auto fail = delta(e.before, e.after, "fail");
    // Tested first: a refused suspend has no sleep to measure, and a failure counts even if
    // another attempt in the phase succeeded.
    if (fail && *fail > 0) {
        v.verdict = Verdict::fail;
        v.reason = refusal_reason(e, f);
        return v;
    }
    // The log can stand in for a success count that did not grow, but not for one that cannot be
    // read at all.
    const bool slept_by_log = f.entry_us && f.exit_us;
    if (!success || (*success <= 0 && !slept_by_log)) {
        v.reason = success ? "the kernel shows no suspend in this phase" : "suspend_stats cannot be read";
        // "No attempt" is claimed only when the log could be read and shows no entry; without a
        // log the missing growth proves less, and the verdict keeps its default.
        if (success && e.log_available && !f.entry_us) {
            v.verdict = Verdict::fail;
            v.reason = "did not suspend: no suspend attempt in this phase";
        }
        return v;
    }

    const std::string resume_step =
        !f.resume_step.empty() ? f.resume_step : moved_step(e, kResumeSteps, std::size(kResumeSteps));
    // Comes before the time checks, because a sleep of the right length still fails if a device
    // did not come back from it.
    if (!resume_step.empty() || f.resume_errno) {
        v.verdict = Verdict::fail;
        v.reason = "a device failed to resume";
        if (f.resume_dev)
            v.reason += ": " + *f.resume_dev;
        if (f.resume_errno)
            v.reason += std::string(f.resume_dev ? "," : ":") + " error " + std::to_string(*f.resume_errno);
        v.reason += " in " + (resume_step.empty() ? std::string("resume") : resume_step);
        return v;
    }

    // The offset between the clocks differs on the two sides, as it grows during the suspend. The
    // log's entry needs the one from before and its exit the one from after.
    const int64_t before_offset = e.before.boot_ms - e.before.mono_ms;
    const int64_t after_offset = e.after.boot_ms - e.after.mono_ms;
    const std::optional<int64_t> in_suspend = time_in_suspend_ms(e, t);
    if (!in_suspend) {
        v.reason = "no time in suspend to be seen: the kernel log shows no suspend entry and exit";
        return v;
    }
    const int64_t suspended = *in_suspend;
    if (suspended < static_cast<int64_t>(t.min_sleep_s * 1000)) {
        v.verdict = Verdict::fail;
        v.reason = "did not sleep: " + std::to_string(suspended) + " ms in suspend";
        return v;
    }

    // Moves the log's time onto the BOOTTIME scale of due_ms: an exit at 50000 ms with an offset
    // of 10000 is 60000. Without an exit in the log, the reading after the sleep is the nearest
    // moment known.
    const int64_t exit_ms = f.exit_us ? *f.exit_us / 1000 + after_offset : e.after.boot_ms;
    // Positive when the exit came before the alarm was due, negative when it came after.
    const int64_t early = e.due_ms - exit_ms;
    if (early > static_cast<int64_t>(t.early_s * 1000)) {
        const std::string source = wake_source(e, true);
        v.verdict = Verdict::fail;
        v.reason = "woke " + seconds_text(static_cast<double>(early)) + " s early, " +
                   (source.empty() ? "by an unknown source" : "by " + source);
        return v;
    }
    // The alarm's RTC counts whole seconds from when the suspend programmed
    // it: the wake-up it explains comes up to a second after the alarm was due.
    int64_t rtc_wake = e.due_ms + 1000;
    if (f.entry_us) {
        const int64_t entry_ms = *f.entry_us / 1000 + before_offset;
        // The wait is rounded up to whole seconds from the entry. With the entry at 1200 and the
        // alarm due at 11000, 9800 ms become 10 s, so a wake-up at 11200 still counts as on time.
        rtc_wake = entry_ms + static_cast<int64_t>(std::ceil(static_cast<double>(e.due_ms - entry_ms) / 1000.0)) * 1000;
        // In a deep sleep the machine woke when the time suspended was over
        // (x86's CMOS alarm fires up to a second before the alarm was due):
        // what is late is the log's entry to exit, time awake in the path.
        if (f.deep)
            rtc_wake = entry_ms + suspended;
    }
    const int64_t late = exit_ms - rtc_wake;
    if (late > static_cast<int64_t>(t.late_s * 1000)) {
        v.verdict = Verdict::fail;
        v.reason = "woke " + seconds_text(static_cast<double>(late)) + " s late";
        return v;
    }
    const std::string source = wake_source(e, false);
    v.verdict = Verdict::pass;
    v.reason = seconds_text(static_cast<double>(suspended)) + " s in suspend, woken by " +
               (source.empty() ? "an unknown source" : source);
    return v;
}

std::optional<KernelVerdict> judge_console_records(const std::vector<KernelRecord> &records, const Thresholds &t)
{
    // There are no readings here, so nothing can be shown to have slept well: the result is a
    // failure or nothing at all.
    const LogFacts f = scan_log(records);
    KernelVerdict v;
    v.verdict = Verdict::fail;
    if (f.refused_dev) {
        v.reason = "suspend refused by " + *f.refused_dev +
                   (f.refused_errno ? ": error " + std::to_string(*f.refused_errno) : "");
    } else if (f.aborted) {
        v.reason = "suspend aborted by a wakeup event";
    } else if (f.resume_errno) {
        // resume_step is safe to print because scan_log fills it whenever it sets resume_errno.
        v.reason = "a device failed to resume: " + std::string(f.resume_dev ? *f.resume_dev + ", " : "") + "error " +
                   std::to_string(*f.resume_errno) + " in " + f.resume_step;
    } else if (f.entry_us && f.exit_us && *f.exit_us - *f.entry_us < static_cast<int64_t>(t.min_sleep_s * 1e6)) {
        // The log counts microseconds, hence the threshold times 1e6 and the division by 1000 for
        // the text.
        v.reason = "did not sleep: " + std::to_string((*f.exit_us - *f.entry_us) / 1000) + " ms in suspend";
    } else {
        return std::nullopt;
    }
    return v;
}

// Paths are appended with their leading slash, so trailing slashes are removed from the root; "/"
// becomes empty and gives "/dev/kmsg". Without access to the log kmsg_ stays negative, and
// take_log returns an empty list. O_NONBLOCK is what lets drain stop at the last record.
KernelProbe::KernelProbe(std::string root) : root_(std::move(root))
{
    while (!root_.empty() && root_.back() == '/')
        root_.pop_back();
    kmsg_ = open((root_ + "/dev/kmsg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only what comes from now on: the records before are the boot's.
    if (kmsg_ >= 0)
        lseek(kmsg_, 0, SEEK_END);
}

KernelProbe::~KernelProbe()
{
    if (kmsg_ >= 0)
        close(kmsg_);
}

std::optional<std::string> KernelProbe::read_file(const std::string &path)
{
    int fd = open((root_ + path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    // An interrupted read is tried again; any other error ends the loop and returns the text read
    // so far. A file that cannot be opened gives nothing, which differs from an empty one.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

KernelReading KernelProbe::read()
{
    KernelReading r;
    // The two clocks are read one right after the other, ahead of the slower file reads, because
    // their difference is what time_in_suspend_ms uses.
    r.boot_ms = clock_ms(CLOCK_BOOTTIME);
    r.mono_ms = clock_ms(CLOCK_MONOTONIC);
    auto number = [](const std::optional<std::string> &text) -> std::optional<long long> {
        if (!text || text->empty())
            return std::nullopt;
        char *end = nullptr;
        long long v = std::strtoll(text->c_str(), &end, 10);
        // Text that does not start with a number gives nothing and not 0; a trailing newline does
        // no harm.
        return end == text->c_str() ? std::nullopt : std::optional<long long>(v);
    };
    auto word = [](std::optional<std::string> text) {
        while (text && !text->empty() && (text->back() == '\n' || text->back() == ' '))
            text->pop_back();
        return text;
    };
    const std::string dir = "/sys/power/suspend_stats/";
    // A file that cannot be read leaves no key, which delta() later reports as unknown.
    for (const char *name : kStatFiles)
        if (auto v = number(read_file(dir + name)))
            r.stats[name] = *v;
    r.last_failed_dev = word(read_file(dir + "last_failed_dev"));
    r.last_failed_step = word(read_file(dir + "last_failed_step"));
    r.last_failed_errno = number(read_file(dir + "last_failed_errno"));
    if (auto text = read_file("/proc/interrupts"))
        r.irqs = parse_interrupts(*text);
    r.pm_wakeup_irq = number(read_file("/sys/power/pm_wakeup_irq"));
    const std::string wakeup = root_ + "/sys/class/wakeup/";
    if (DIR *d = opendir(wakeup.c_str())) {
        while (const struct dirent *entry = readdir(d)) {
            const std::string id = entry->d_name, source = "/sys/class/wakeup/" + id + "/";
            const auto events = number(read_file(source + "event_count"));
            // Also skips the "." and ".." entries and sources whose count cannot be read.
            if (id.rfind("wakeup", 0) != 0 || !events)
                continue;
            WakeupSource &ws = r.wakeup_sources[id];
            ws.name = word(read_file(source + "name")).value_or(id);
            ws.events = *events;
            char target[256];
            // readlink does not terminate the string, so one byte of the buffer is held back for
            // that. The driver's name is the last part of the link's target, and it stays empty
            // when there is no link.
            const ssize_t n = readlink((root_ + source + "device/driver").c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                ws.driver = std::strrchr(target, '/') ? std::strrchr(target, '/') + 1 : target;
            }
        }
        closedir(d);
    }
    return r;
}

void KernelProbe::drain(std::vector<KernelRecord> &out)
{
    char buf[8192];
    for (;;) {
        // Each read of /dev/kmsg returns one whole record, so the buffer never has to be split or
        // joined. When no record is waiting, the read fails with EAGAIN and the drain is done.
        ssize_t n = ::read(kmsg_, buf, sizeof buf);
        if (n < 0 && errno == EPIPE)
            continue; // records were overwritten before they were read
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (auto r = parse_kmsg_record(std::string(buf, static_cast<size_t>(n))))
            out.push_back(*r);
    }
}

std::vector<KernelRecord> KernelProbe::take_log(int wait_ms)
{
    std::vector<KernelRecord> out;
    if (kmsg_ < 0)
        return out;
    drain(out);
    // The deadline is on BOOTTIME, so time spent suspended while waiting counts towards it.
    const int64_t deadline = clock_ms(CLOCK_BOOTTIME) + wait_ms;
    for (;;) {
        const LogFacts f = scan_log(out);
        const int64_t left = deadline - clock_ms(CLOCK_BOOTTIME);
        // Waiting makes sense only between an entry and its exit. The log is scanned again each
        // time round because the exit may have arrived, and left is above 0 past this line, so
        // poll never gets a negative timeout, which would wait without end.
        if (!f.entry_us || f.exit_us || left <= 0)
            return out;
        struct pollfd pfd = {kmsg_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left));
        drain(out);
    }
}

} // namespace quorvel_report
