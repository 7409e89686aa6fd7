// quorvel-report: turns a quorvel console log into a verdict for every sleep
// phase of every run in it, a summary, and JSON, JUnit, SVG and LAVA
// results; with --live it runs in a pipe behind quorvel, passes the log
// through unchanged and adds what the kernel says at every transition.
#include "line_splitter.h"
#include "outputs.h"
#include "platform_probe.h"
#include "run_model.h"
#include "sleep_watch.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

using namespace quorvel_report;

namespace
{

// Exit status for wrong usage or a file that cannot be read or written.
constexpr int kUsageError = 3;

struct Options {
    std::string log = "-";
    std::string json, junit, svg, root = "/";
    bool lava = false, live = false;
    std::optional<double> final_wait;
    Thresholds thresholds;
};

volatile sig_atomic_t s_stop_signal = 0;

void on_stop_signal(int signo)
{
    s_stop_signal = signo;
}

void cannot(const char *what, const std::string &path)
{
    std::cerr << "quorvel-report: cannot " << what << " " << path << ": " << std::strerror(errno) << "\n";
}

// The summary, the help or the version on standard output; a failed write
// is an error with its cause, not a silent success.
bool flush_stdout(const char *what)
{
    std::cout << std::flush;
    if (std::cout)
        return true;
    errno = errno != 0 ? errno : EIO;
    std::cerr << "quorvel-report: cannot write " << what << " to standard output: " << std::strerror(errno) << "\n";
    return false;
}

bool write_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, content.data(), content.size());
    const int err = errno;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    else
        errno = err;
    if (!ok)
        cannot("write", path);
    return ok;
}

// The outputs that need the whole log, and the JUnit cases gathered on the way.
bool write_outputs(const Options &o, const Report &report, JunitWriter &junit)
{
    bool ok = true;
    if (!o.json.empty())
        ok &= write_file(o.json, json_text(report));
    if (!o.junit.empty() && !junit.write(o.junit, report)) {
        cannot("write", o.junit);
        ok = false;
    }
    if (!o.svg.empty())
        ok &= write_file(o.svg, svg_text(report));
    return ok;
}

// What is done with each sleep and each run as soon as it is decided.
ParserEvents report_events(const Options &o, JunitWriter &junit, std::function<void()> before_lava)
{
    ParserEvents events;
    events.sleep_decided = [&o, &junit, before_lava](const Run &run, const Sleep &sleep) {
        if (!o.junit.empty())
            junit.add_sleep(run, sleep);
        if (o.lava) {
            before_lava();
            emit_lava(lava_case(run, sleep));
        }
    };
    events.run_done = [&o, &junit, before_lava](const Run &run) {
        if (!o.junit.empty())
            junit.end_run(run);
        if (o.lava && run.quorvel) {
            before_lava();
            emit_lava(lava_run_case(run));
        }
    };
    return events;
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

int run_live(const Options &o)
{
    install_stop_handlers();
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
        if (const KernelVerdict *k = watch.verdict(s.number))
            merge_kernel_verdict(*k, s.verdict, s.reason, s.notes);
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

// Reads the log file (or standard input) through the parser; false with
// errno set when it cannot be read.
bool read_log(const std::string &path, LogParser &parser)
{
    const int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    LineSplitter splitter;
    auto on_line = [&](std::string_view line, bool too_long, size_t) { parser.add_line(line, too_long); };
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            if (fd != 0)
                close(fd);
            errno = err;
            return false;
        }
        splitter.feed(buf, static_cast<size_t>(n), on_line);
    }
    splitter.finish(on_line);
    if (fd != 0)
        close(fd);
    return true;
}

int run_file(const Options &o)
{
    JunitWriter junit;
    ParserEvents events = report_events(o, junit, [] {});
    // The kernel's own lines, where the log has them.
    events.amend_sleep = [&o](const Run &, Sleep &s) {
        if (auto k = judge_console_lines(s.lines, o.thresholds))
            merge_kernel_verdict(*k, s.verdict, s.reason, s.notes);
    };
    LogParser parser(events);
    if (!read_log(o.log, parser)) {
        cannot("read", o.log == "-" ? "standard input" : o.log);
        return kUsageError;
    }
    Report &report = parser.finish();
    if (!report.is_quorvel_log()) {
        std::cerr << summary_text(report);
    } else {
        std::cout << summary_text(report);
        if (!flush_stdout("the summary"))
            return kUsageError;
    }
    if (!write_outputs(o, report, junit))
        return kUsageError;
    return report.exit_status();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{"quorvel-report: a verdict for every sleep of a quorvel run, from its console log.\n"
                 "A log may hold several runs; each is judged on its own and the log's result is the worst.\n"
                 "Exit status: 0 every run finished and no verifiable sleep failed; 1 a sleep failed or a run\n"
                 "did not finish; 2 not a quorvel log; 3 wrong usage or a file that cannot be read or written.",
                 "quorvel-report"};
    app.set_version_flag("--version", "quorvel-report " QUORVEL_VERSION);
    app.add_option("log", o.log, "quorvel's console log; standard input when - or absent");
    app.add_option("--json", o.json, "write the model as JSON to FILE")->type_name("FILE");
    app.add_option("--junit", o.junit, "write one JUnit test suite per run, a test case per sleep, to FILE")
        ->type_name("FILE");
    app.add_option("--svg", o.svg, "write the runs' timelines as SVG to FILE")->type_name("FILE");
    app.add_flag("--lava", o.lava, "report every sleep phase to LAVA (lava-test-case, or its signal lines)");
    app.add_flag("--live", o.live,
                 "follow quorvel in a pipe: pass standard input through unchanged and read the kernel's "
                 "suspend_stats, wakeup_count and sleep counter at every transition");
    app.add_option("--root", o.root, "--live: open the platform's files under DIR (default /)")->type_name("DIR");
    app.add_option("--final-wait", o.final_wait,
                   "--live: seconds to wait after the finish line before the last readings "
                   "(default: the sleep time + 2)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--min-sleep", o.thresholds.min_sleep_s,
                   "a suspend that lasted less than SECONDS did not sleep (default 0.2)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--early", o.thresholds.early_s,
                   "--live: a wake-up more than SECONDS before the alarm was due is early (default 1)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--late", o.thresholds.late_s,
                   "--live: a resume that ends more than SECONDS after the RTC woke the device for the alarm "
                   "(whose whole seconds the kernel rounds up) is late (default 0.75)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        if (status == 0 && !flush_stdout(e.get_name() == "CallForVersion" ? "the version" : "the help"))
            return kUsageError;
        return status == 0 ? 0 : kUsageError;
    }
    if (o.live && o.log != "-") {
        std::cerr << "quorvel-report: --live reads standard input, not " << o.log << "\n";
        return kUsageError;
    }
    if (!o.live && (o.root != "/" || o.final_wait)) {
        std::cerr << "quorvel-report: --root and --final-wait need --live\n";
        return kUsageError;
    }
    return o.live ? run_live(o) : run_file(o);
}
