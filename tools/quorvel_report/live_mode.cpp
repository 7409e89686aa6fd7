// quorvel-report --live: behind quorvel in a pipe on the device, passing the
// log through and reading the kernel at every transition.
#include "line_splitter.h"
#include "platform_probe.h"
#include "pm_times_switch.h"
#include "program.h"
#include "sleep_watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

volatile sig_atomic_t s_stop_signal = 0;

void on_stop_signal(int signo)
{
    s_stop_signal = signo;
}

void report_unavailable(PlatformProbe &probe, LogParser &parser)
{
    for (const auto &u : probe.take_unavailable()) {
        std::cerr << "quorvel-report: unavailable: " << u << "\n";
        parser.add_unavailable(u);
    }
}

// Waits on CLOCK_BOOTTIME_ALARM, which wakes a suspended device, where the
// process may use it; on CLOCK_BOOTTIME otherwise (which still expires right
// after a resume, since it counts the time suspended). Whether the wait ran
// to its end (no stop signal came).
bool wait_boottime(double seconds)
{
    if (seconds <= 0)
        return false;
    int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    if (fd < 0)
        fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (fd < 0) {
        usleep(static_cast<useconds_t>(seconds * 1e6));
        return !s_stop_signal;
    }
    struct itimerspec its = {};
    its.it_value.tv_sec = static_cast<time_t>(seconds);
    its.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(its.it_value.tv_sec)) * 1e9);
    timerfd_settime(fd, 0, &its, nullptr);
    struct pollfd pfd = {fd, POLLIN, 0};
    while (!s_stop_signal && poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
    return !s_stop_signal;
}

void install_stop_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &sa, nullptr);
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
        int timeout = -1;
        if (s_stop_signal) {
            const int64_t now = boottime_ms();
            if (stop_deadline < 0)
                stop_deadline = now + 5000;
            if (now >= stop_deadline)
                break;
            timeout = static_cast<int>(stop_deadline - now);
        }
        struct pollfd pfd = {0, POLLIN, 0};
        int r = poll(&pfd, 1, timeout);
        if (r <= 0)
            continue;
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        on_data(buf, static_cast<size_t>(n));
    }
}

} // namespace

int run_live(const Options &o)
{
    install_stop_handlers();
    // The kernel's device and phase times for the sleeps' verdicts.
    PmTimesSwitch pm_times(o.root, o.kernel_times);
    PlatformProbe probe(o.root);
    JunitWriter junit;
    Passthrough pass;
    std::unique_ptr<LogParser> parser;
    ParserEvents events = report_events(o, junit, [&pass] { pass.flush_to(pass.line_end); });
    events.wake_snapshot = [&]() -> std::optional<Snapshot> {
        Snapshot s = probe.snapshot();
        report_unavailable(probe, *parser);
        return s;
    };
    SleepWatch watch(o.root, o.thresholds);
    events.amend_sleep = [&watch](const Run &, Sleep &s) {
        if (const KernelVerdict *k = watch.verdict(s.number)) {
            merge_kernel_verdict(*k, s.verdict, s.reason, s.notes);
            s.device_times = k->times;
        }
    };
    parser = std::make_unique<LogParser>(events, true);
    parser->set_start_snapshot(probe.snapshot());
    report_unavailable(probe, *parser);

    LineSplitter splitter;
    read_input([&](const char *data, size_t size) {
        const int64_t arrival = boottime_ms();
        pass.data = data;
        pass.written = pass.line_end = 0;
        splitter.feed(data, size, [&](std::string_view line, bool too_long, size_t end) {
            pass.line_end = end;
            // The kernel's readings around a sleep: once its entry has been
            // passed on, and before its wake-up's first line is.
            if (watch.ends_sleep(line))
                watch.sleep_ended();
            parser->add_line(line, too_long, arrival);
            if (watch.enters_sleep(line)) {
                pass.flush_to(end);
                tcdrain(1);
                watch.sleep_entered(arrival, parser->current().params.sleep_time);
            }
        });
        pass.flush_to(size);
    });
    pass.data = nullptr;
    splitter.finish(
        [&](std::string_view line, bool too_long, size_t) { parser->add_line(line, too_long, boottime_ms()); });

    // The last sleep phase outlives quorvel, which ends the run at its last
    // sleep transition: its evidence comes when that phase is over, and its
    // end is the final wait's alarm, which wakes the device.
    if (parser->finished_seen()) {
        const auto &params = parser->current().params;
        double wait = o.final_wait ? *o.final_wait : params.sleep_time ? *params.sleep_time + 2.0 : 0.0;
        const int64_t due = boottime_ms() + static_cast<int64_t>(wait * 1000);
        if (wait_boottime(wait))
            parser->set_final_wake(boottime_ms());
        // The kernel counts a suspend in suspend_stats only after it has
        // thawed the tasks, so this process, woken by its own alarm, can
        // run first: the end readings leave the kernel a moment for that.
        if (wait > 0)
            usleep(250 * 1000);
        watch.run_ended(due);
    }
    parser->set_end_snapshot(probe.snapshot());
    report_unavailable(probe, *parser);
    Report &report = parser->finish();
    std::cerr << summary_text(report);
    if (!write_outputs(o, report, junit))
        return kUsageError;
    return report.exit_status();
}

} // namespace quorvel_report
