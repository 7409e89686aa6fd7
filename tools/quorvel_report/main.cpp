// quorvel-report: turns a quorvel console log into a verdict for every sleep
// phase of every run in it, a summary, and JSON, JUnit, SVG and LAVA
// results; with --live it runs in a pipe behind quorvel, passes the log
// through unchanged and adds what the kernel says at every transition.
#include "program.h"

#include <CLI/CLI.hpp>

#include <iostream>

using namespace quorvel_report;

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
    app.add_flag("!--no-kernel-times", o.kernel_times,
                 "--live: leave /sys/power/pm_print_times and pm_debug_messages as they are (by default on for "
                 "the run where the kernel offers them, then put back)");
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
    app.add_option("--slow-device", o.thresholds.slow_device_s,
                   "name a device whose suspend or resume callback took SECONDS or more, where the kernel "
                   "times them (default 0.1)")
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
    if (!o.live && (o.root != "/" || o.final_wait || !o.kernel_times)) {
        std::cerr << "quorvel-report: --root, --final-wait and --no-kernel-times need --live\n";
        return kUsageError;
    }
    return o.live ? run_live(o) : run_file(o);
}
