// quorvel-report: turns a quorvel console log into a verdict for every sleep
// phase, a summary, and JSON, JUnit, SVG and LAVA results; with --live it
// runs in a pipe behind quorvel, passes the log through unchanged and adds
// what the kernel says at every transition.
#include "outputs.h"
#include "platform_probe.h"
#include "run_model.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/timerfd.h>
#include <unistd.h>

using namespace quorvel_report;

namespace
{

// Exit status for wrong usage or an output file that cannot be written.
constexpr int kUsageError = 3;

struct Options {
    std::string log = "-";
    std::string json, junit, svg, root = "/";
    bool lava = false, live = false;
    std::optional<double> final_wait;
};

volatile sig_atomic_t s_stop_signal = 0;

void on_stop_signal(int signo)
{
    s_stop_signal = signo;
}

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        std::cerr << "quorvel-report: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

bool write_outputs(const Options &o, const Run &run)
{
    bool ok = true;
    if (!o.json.empty())
        ok &= write_file(o.json, to_json(run).dump(2) + "\n");
    if (!o.junit.empty())
        ok &= write_file(o.junit, junit_xml(run));
    if (!o.svg.empty())
        ok &= write_file(o.svg, svg_timeline(run));
    return ok;
}

void report_unavailable(PlatformProbe &probe, RunBuilder &builder)
{
    for (const auto &u : probe.take_unavailable()) {
        std::cerr << "quorvel-report: unavailable: " << u << "\n";
        builder.add_unavailable(u);
    }
}

// Waits on CLOCK_BOOTTIME_ALARM, which wakes a suspended device, where the
// process may use it; on CLOCK_BOOTTIME otherwise (which still expires right
// after a resume, since it counts the time suspended).
void wait_boottime(double seconds)
{
    if (seconds <= 0)
        return;
    int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    if (fd < 0)
        fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (fd < 0) {
        usleep(static_cast<useconds_t>(seconds * 1e6));
        return;
    }
    struct itimerspec its = {};
    its.it_value.tv_sec = static_cast<time_t>(seconds);
    its.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(its.it_value.tv_sec)) * 1e9);
    timerfd_settime(fd, 0, &its, nullptr);
    struct pollfd pfd = {fd, POLLIN, 0};
    while (!s_stop_signal && poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
}

int run_live(const Options &o)
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &sa, nullptr);
    // A console that goes away must not end the report of the run.
    signal(SIGPIPE, SIG_IGN);

    PlatformProbe probe(o.root);
    RunBuilder builder(true);
    builder.set_start_snapshot(probe.snapshot());
    report_unavailable(probe, builder);

    bool out_ok = true;
    std::set<size_t> reported; // sleep phases already reported to LAVA
    std::string pending;       // the part of the last line that has not ended yet
    char buf[65536];
    // After a stop signal, what quorvel still prints on its way out (its
    // interruption line) is read for a few seconds more.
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
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue;
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const int64_t arrival = boottime_ms();
        // Pass through what came at once; only a line that completes a wake
        // transition splits the write, so that the transition's LAVA line
        // follows right after it.
        size_t written = 0, line_start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); i++) {
            if (buf[i] != '\n')
                continue;
            pending.append(buf + line_start, i - line_start);
            builder.add_line(pending, arrival);
            pending.clear();
            line_start = i + 1;
            const auto woken = builder.take_woken();
            if (woken.empty())
                continue;
            if (out_ok)
                out_ok = write_all(1, buf + written, i + 1 - written);
            written = i + 1;
            for (size_t sleep : woken) {
                builder.set_wake_snapshot(sleep, probe.snapshot());
                report_unavailable(probe, builder);
                const Phase &p = builder.decide(sleep);
                reported.insert(sleep);
                if (o.lava && out_ok)
                    emit_lava(lava_case(p));
            }
        }
        if (out_ok && written < static_cast<size_t>(n))
            out_ok = write_all(1, buf + written, static_cast<size_t>(n) - written);
        pending.append(buf + line_start, static_cast<size_t>(n) - line_start);
    }
    if (!pending.empty())
        builder.add_line(pending, boottime_ms());

    // The last sleep phase outlives quorvel, which ends the run at its last
    // sleep transition: its evidence comes when that phase is over.
    if (builder.finished_seen()) {
        const auto &params = builder.run().params;
        double wait = o.final_wait ? *o.final_wait : params.sleep_time ? *params.sleep_time + 2.0 : 0.0;
        wait_boottime(wait);
        // The kernel counts a suspend in suspend_stats only after it has
        // thawed the tasks, so this process, woken by its own alarm, can
        // run first: the end readings leave the kernel a moment for that.
        if (wait > 0)
            usleep(250 * 1000);
    }
    builder.set_end_snapshot(probe.snapshot());
    report_unavailable(probe, builder);
    Run &run = builder.finish();

    if (o.lava && out_ok) {
        for (size_t i = 0; i < run.phases.size(); i++)
            if (run.phases[i].kind == PhaseKind::sleep && !reported.count(i))
                emit_lava(lava_case(run.phases[i]));
        emit_lava(lava_run_case(run));
    }
    std::cerr << summary_text(run);
    if (!write_outputs(o, run))
        return kUsageError;
    return run.exit_status();
}

int run_file(const Options &o)
{
    std::string text;
    if (o.log == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
    } else {
        std::ifstream in(o.log, std::ios::binary);
        if (!in) {
            std::cerr << "quorvel-report: cannot read " << o.log << ": " << std::strerror(errno) << "\n";
            return kUsageError;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    Run run = parse_log(text);
    std::cout << summary_text(run) << std::flush;
    if (o.lava && run.is_quorvel_log()) {
        for (const Phase *p : run.sleeps())
            emit_lava(lava_case(*p));
        emit_lava(lava_run_case(run));
    }
    if (!write_outputs(o, run))
        return kUsageError;
    return run.exit_status();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{"quorvel-report: a verdict for every sleep of a quorvel run, from its console log.\n"
                 "Exit status: 0 every verifiable sleep passed and the run finished; 1 a sleep failed or\n"
                 "the run did not finish; 2 not a quorvel log; 3 wrong usage or a file that cannot be\n"
                 "read or written.",
                 "quorvel-report"};
    app.add_option("log", o.log, "quorvel's console log; standard input when - or absent");
    app.add_option("--json", o.json, "write the whole model as JSON to FILE")->type_name("FILE");
    app.add_option("--junit", o.junit, "write one JUnit test case per sleep phase to FILE")->type_name("FILE");
    app.add_option("--svg", o.svg, "write the run's timeline as SVG to FILE")->type_name("FILE");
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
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
