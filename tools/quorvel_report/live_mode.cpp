// quorvel-report --live: behind quorvel in a pipe on the device, passing the
// log through and reading the kernel at every transition.
#include "input/line_splitter.h"
#include "input/stop_signals.h"
#include "judgement/judge.h"
#include "live/after_wake_command.h"
#include "live/platform_probe.h"
#include "live/pm_times_switch.h"
#include "live/sleep_watch.h"
#include "program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// How long the end readings wait after the final wait's alarm, for the
// kernel to count the last suspend in suspend_stats.
constexpr useconds_t kKernelCountsSuspendMs = 250;

// Waits for fd to become readable, up to timeout_ms (-1: no bound), with the
// stop signals let through: whether it did (false also when a stop signal
// came).
bool wait_readable(int fd, int64_t timeout_ms)
{
    return !stop_signal() && wait_for_input(fd, timeout_ms) > 0;
}

// A timer on CLOCK_BOOTTIME_ALARM, which wakes a suspended device, where the
// process may use it; on CLOCK_BOOTTIME otherwise (which still expires right
// after a resume, since it counts the time suspended), said once.
int boottime_timer()
{
    int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    if (fd >= 0)
        return fd;
    std::cerr << "quorvel-report: the final wait cannot use CLOCK_BOOTTIME_ALARM (" << std::strerror(errno)
              << (errno == EPERM ? ": no CAP_WAKE_ALARM" : "")
              << "): it waits on CLOCK_BOOTTIME, which does not wake a suspended device\n";
    return timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
}

// The final wait's alarm, armed for seconds on CLOCK_BOOTTIME as soon as
// the run's last sleep is entered: quorvel releases its wake lock right
// after that sleep's status line, and a power manager may suspend at once,
// before the report reads the finish line; nothing else wakes the device
// from the last sleep.
class FinalAlarm
{
  public:
    explicit FinalAlarm(double seconds) : seconds_(seconds), armed_ms_(boottime_ms())
    {
        if (seconds <= 0)
            return;
        fd_ = boottime_timer();
        struct itimerspec its = {};
        its.it_value.tv_sec = static_cast<time_t>(seconds);
        its.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(its.it_value.tv_sec)) * 1e9);
        if (fd_ >= 0 && timerfd_settime(fd_, 0, &its, nullptr) != 0) {
            std::cerr << "quorvel-report: the final wait's timer cannot be set (" << std::strerror(errno)
                      << "): it waits without one, which does not wake a suspended device\n";
            close(fd_);
            fd_ = -1;
        }
    }
    ~FinalAlarm()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FinalAlarm(const FinalAlarm &) = delete;
    FinalAlarm &operator=(const FinalAlarm &) = delete;

    int64_t armed_ms() const
    {
        return armed_ms_;
    }
    int64_t alarm_ms() const
    {
        return static_cast<int64_t>(seconds_ * 1000);
    }

    // Waits until the alarm is due: whether the wait ran to its end (no stop
    // signal came).
    bool wait() const
    {
        if (seconds_ <= 0)
            return false;
        if (fd_ < 0) {
            // Without a timer: a bounded wait on nothing.
            int64_t left;
            while (!stop_signal() && (left = armed_ms_ + alarm_ms() - boottime_ms()) > 0)
                wait_readable(-1, left);
            return !stop_signal();
        }
        while (!stop_signal() && !wait_readable(fd_, -1) && errno == EINTR) {
        }
        return !stop_signal();
    }

  private:
    double seconds_;
    int64_t armed_ms_;
    int fd_ = -1;
};

// The final wait: --final-wait, or the run's sleep time and 2 s more.
double final_wait_seconds(const Options &o, const Parameters &params)
{
    return o.final_wait ? *o.final_wait : params.sleep_time ? *params.sleep_time + 2.0 : 0.0;
}

void install_stop_handlers()
{
    catch_stop_signals();
    // A console that goes away must not end the report of the run.
    signal(SIGPIPE, SIG_IGN);
}

// The log passed through to standard output: what has come is written out
// before a LAVA line, so that a transition's LAVA line follows right after it.
struct Passthrough {
    const char *data = nullptr;
    size_t written = 0, line_end = 0;
    bool ok = true;

    void flush_to(size_t end)
    {
        if (ok && end > written)
            ok = write_all(1, data + written, end - written);
        written = std::max(written, end);
    }
};

// Reads standard input until it ends, or for a few seconds more after a stop
// signal (what quorvel still prints on its way out, its interruption line).
template <typename OnData> void read_input(OnData &&on_data)
{
    char buf[65536];
    int64_t stop_deadline = -1;
    for (;;) {
        if (stop_signal()) {
            const int64_t now = boottime_ms();
            if (stop_deadline < 0)
                stop_deadline = now + 5000;
            if (now >= stop_deadline)
                break;
            // After the stop signal the wait is bounded and nothing is to be let through.
            struct pollfd pfd = {0, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(stop_deadline - now)) <= 0)
                continue;
        } else if (!wait_readable(0, -1)) {
            continue;
        }
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        on_data(buf, static_cast<size_t>(n));
    }
}

// A /dev/kmsg record as the console shows it: "[   70.200000] PM: suspend entry (s2idle)".
std::string console_line(const KernelRecord &r)
{
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%5lld.%06lld] ", static_cast<long long>(r.usec / 1000000),
                  static_cast<long long>(r.usec % 1000000));
    return stamp + r.text;
}

// --after-wake: the board's check after a wake-up's readings, until the
// sleep it ends is judged.
struct PendingCheck {
    int run = 0, sleep = 0;
    AfterWakeCheck check;
};

} // namespace

int run_live(const Options &o)
{
    install_stop_handlers();
    PlatformProbe probe(o.root);
    ResultFiles files(o);
    Passthrough pass;
    SleepWatch watch(probe, o.thresholds);
    // A root without any of the files is a wrong directory, not a platform.
    const KernelReading &start = watch.start();
    if (!start.stat("success") && !start.stat("fail") && !start.wakeup_count && !start.counter) {
        std::cerr << "quorvel-report: --root " << o.root
                  << " holds none of the files --live reads (/sys/power/suspend_stats, /sys/power/wakeup_count, "
                  << probe.counter_path() << ")\n";
        return kUsageError;
    }
    // The kernel's device and phase times for the sleeps' verdicts.
    PmTimesSwitch pm_times(o.root, o.kernel_times);
    if (const auto ahead = watch.first_log_ahead_us())
        std::cerr << "quorvel-report: the kernel log's clock runs " << *ahead / 1000
                  << " ms ahead of CLOCK_MONOTONIC\n";
    std::optional<PendingCheck> check;
    const auto check_board = [&](int run, int sleep) {
        if (!o.after_wake.empty())
            check = PendingCheck{run, sleep, run_after_wake(o.after_wake, o.after_wake_timeout)};
    };
    ParserEvents events = files.events(
        [&](const Run &run, const Sleep &s, KernelFacts &k) {
            watch.facts(run, s, k);
            if (check && check->run == run.number && check->sleep == s.number) {
                k.after_wake = std::move(check->check);
                check.reset();
            }
        },
        [&pass] { pass.flush_to(pass.line_end); });
    // The reading before a sleep is taken as its status line arrives, before
    // anything is passed on: quorvel releases its wake lock right after the
    // line, and a power manager may suspend at once. The last sleep's alarm
    // is armed before even that.
    std::optional<FinalAlarm> final_alarm;
    std::optional<std::pair<int, int>> asleep; // the run and sleep entered and not woken
    events.sleep_entered = [&](const Run &run, const Sleep &sleep) {
        if (run.params.from_summary && run.params.count && sleep.number == *run.params.count)
            final_alarm.emplace(final_wait_seconds(o, run.params));
        watch.sleep_entered(run, sleep);
        asleep = {run.number, sleep.number};
    };
    events.wake_started = [&](const Run &run, const Sleep &sleep) {
        watch.wake_started(run, sleep);
        asleep.reset();
        check_board(run.number, sleep.number);
    };
    LogParser parser(judge, events, o.thresholds, true);
    // The kernel's records, kept with the lines of the sleep they fall in.
    probe.keep_records([&parser](const KernelRecord &r) { parser.add_kernel_record(console_line(r)); });
    files.follow(parser, &watch.runs());

    LineSplitter splitter;
    read_input([&](const char *data, size_t size) {
        const int64_t arrival = boottime_ms();
        pass.data = data;
        pass.written = pass.line_end = 0;
        splitter.feed(data, size, [&](std::string_view line, bool too_long, size_t end) {
            pass.line_end = end;
            parser.add_line(line, too_long, arrival);
        });
        pass.flush_to(size);
    });
    pass.data = nullptr;
    splitter.finish(
        [&](std::string_view line, bool too_long, size_t) { parser.add_line(line, too_long, boottime_ms()); });

    // The last sleep phase outlives quorvel, which ends the run at its last
    // sleep transition: its evidence comes when that phase is over, and its
    // end is the final wait's alarm, which wakes the device (armed as that
    // sleep was entered, or now for a run that showed fewer entries).
    if (parser.finished_seen()) {
        if (!final_alarm)
            final_alarm.emplace(final_wait_seconds(o, parser.current().params));
        std::optional<int64_t> woke;
        if (final_alarm->wait())
            woke = boottime_ms();
        // The kernel counts a suspend in suspend_stats only after it has
        // thawed the tasks, so this process, woken by its own alarm, can
        // run first: the end readings leave the kernel a moment for that.
        if (final_alarm->alarm_ms() > 0)
            usleep(kKernelCountsSuspendMs * 1000);
        watch.run_ended(final_alarm->armed_ms(), final_alarm->alarm_ms(), woke);
        if (woke && asleep)
            check_board(asleep->first, asleep->second);
    }
    final_alarm.reset();
    watch.finish();
    Report &report = parser.finish();
    pm_times.restore(); // the run is over, whatever comes of its results
    std::cerr << summary_text(report, &watch.runs());
    if (!files.write(report))
        return kUsageError;
    return report.exit_status();
}

} // namespace quorvel_report
