// quorvel-report: turns a quorvel console log into a verdict for every sleep
// phase of every run in it, a summary, and JSON, JUnit, SVG and LAVA
// results; with --live it runs in a pipe behind quorvel, passes the log
// through unchanged and adds what the kernel says at every transition.
#include "program.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace quorvel_report;

namespace
{

// A number of seconds that must not be negative; CLI11 names the option.
// (No description: the help shows the option's value as SECONDS alone.)
const CLI::Validator kAtLeastZero(
    [](std::string &value) {
        // std::stod throws for text that holds no number and for one out of range; both exceptions
        // derive from std::exception, so the one catch turns either into a message instead of
        // letting it leave the parser.
        try {
            size_t used = 0;
            // An empty string tells CLI11 that the value is accepted. used must reach the end of
            // the text because std::stod stops at the first character it cannot take: "5s" gives 5
            // with used at 1 of 2 bytes and is refused. A NaN is refused too, since it compares
            // false with 0.
            if (std::stod(value, &used) >= 0 && used == value.size())
                return std::string();
        } catch (const std::exception &) {
            return std::string("must be a number of seconds, not ") + value;
        }
        return std::string("must be at least 0, not ") + value;
    },
    "");

const char kUsage[] = "Usage: quorvel-report [OPTION]... [LOG]\n"
                      "  or:  quorvel [OPTION]... | quorvel-report --live [OPTION]...\n"
                      "  or:  quorvel-report [OPTION]... --fleet FILE... [[--name NAME] FILE]...\n"
                      "  or:  quorvel-report [--json FILE] --compare BASE NEW\n"
                      "  or:  quorvel-report --check [--root DIR] [--json FILE]\n";

// Serves both as the CLI::App's description and as the paragraph under the usage in make_help,
// where wrapped() breaks it anew, so the breaks between the literals here do not show.
const char kDescription[] =
    "A verdict for every sleep of a quorvel run, from its console log LOG (standard input when LOG is - or "
    "absent). A log may hold several runs; each is judged on its own and the log's result is the worst. --json, "
    "--junit and --svg write standard output for -, the summary then going to standard error.";

// Pairs of status and meaning, printed by make_help in this order. The meanings are wrapped at an
// indent of 5, which is two blanks, a status of one character and two blanks; a longer status
// would put the following lines out of line with the first.
const char *const kExitStatus[][2] = {
    {"0", "every run finished, no sleep failed and every sleep between a run's first and last was told; --check: a "
          "run here can prove its sleeps"},
    {"1", "a sleep failed or a run did not finish; --compare: NEW is worse; --check: a run here cannot prove its "
          "sleeps"},
    {"2", "not a quorvel log"},
    {"3", "wrong usage, or a file that cannot be read or written"},
    {"4", "every run finished and no sleep failed, but none was confirmed either (nothing verified)"},
    {"5", "every run finished and no sleep failed, but damaged lines (a NUL or a UART overrun in one of quorvel's, "
          "one a kernel line broke, a kernel line whose numbers do not fit) cost some verdicts (verified except "
          "where damaged), or sleeps between a run's first and last could not be told (verified except where "
          "untold)"}};

// TEXT wrapped at 79 columns, the first line after a lead of INDENT columns
// already written, the others indented by INDENT.
std::string wrapped(const std::string &text, size_t indent)
{
    // out holds the finished lines and line the one being filled. Reading by words drops the
    // text's own line breaks and runs of blanks.
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The 1 is the blank before the word. With an indent of 24 and 50 columns in the line, a
        // word of 4 still fits (24 + 50 + 1 + 4 = 79) and one of 5 starts a new line. An empty
        // line is not broken, so a word wider than the space left gets a line of its own and runs
        // over rather than being cut.
        if (!line.empty() && indent + line.size() + 1 + word.size() > 79) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is still in line when the words run out. The result ends in a newline even for
    // empty text, so callers add none.
    return out + line + "\n";
}

// "  --name VALUE" padded to the description's column, or on a line of its
// own when it reaches it.
std::string help_entry(const std::string &name, const std::string &description)
{
    const size_t column = 24;
    std::string lead = "  " + name;
    // At least two blanks must separate name and description, so a lead of up to 22 columns stays
    // on the line. "  --json FILE" has 13 and gets 11 blanks; "  --after-wake-timeout SECONDS" has
    // 30, so its description starts on the next line at column 24.
    lead += lead.size() + 2 <= column ? std::string(column - lead.size(), ' ') : "\n" + std::string(column, ' ');
    return lead + wrapped(description, column);
}

// The help as the GNU programs give it: the usage first, then every option
// by group with its value (FILE, SECONDS, BASE NEW), the exit status last.
class HelpFormatter : public CLI::Formatter
{
  public:
    // Replaces the whole of CLI11's layout, so the name and the mode it passes are left unused.
    // Both --help and main's app.help() get their text from here.
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        std::string out = std::string(kUsage) + wrapped(kDescription, 0);
        for (const std::string &group : app->get_groups()) {
            // Positional arguments are left out, as the usage lines already show LOG.
            // option_names() depends on this filter: what passes it has at least one short or long
            // name.
            const auto options =
                app->get_options([&](const CLI::Option *o) { return o->get_group() == group && o->nonpositional(); });
            // Without this a group with positional arguments alone would print a title with
            // nothing under it.
            if (options.empty())
                continue;
            out += "\n" + group + ":\n";
            for (const CLI::Option *o : options)
                out += help_entry(option_names(*o), o->get_description());
        }
        out += "\nExit status:\n";
        for (const auto &[status, meaning] : kExitStatus)
            out += "  " + std::string(status) + "  " + wrapped(meaning, 5);
        return out + "Of several runs the worst counts: 2, then 1, then 4, then 5, then 0.\n";
    }

  private:
    // CLI11 keeps the names without their dashes, so they are put back here, the short names
    // before the long ones.
    static std::string option_names(const CLI::Option &o)
    {
        std::string names;
        for (const std::string &s : o.get_snames())
            names += "-" + s + ", ";
        for (const std::string &l : o.get_lnames())
            names += "--" + l + ", ";
        // Cuts the last ", ", so "-h, --help, " becomes "-h, --help". With no name at all the size
        // would wrap below zero; the caller's filter rules that out.
        names.resize(names.size() - 2);
        // The value's name comes from type_name() in main, which makes "--json" into "--json
        // FILE".
        if (o.get_type_size() != 0)
            names += " " + o.get_type_name();
        return names;
    }
};

// CLI11's own errors in the program's form: "quorvel-report: what went
// wrong", and where to read more.
std::string failure_message(const CLI::App *, const CLI::Error &e)
{
    std::string what = e.what();
    // Only a capital followed by a small letter is lowered, so "The following" becomes "the
    // following" while a word in capitals or a leading "--option" stays as it is. The casts are
    // needed because std::isupper and its kin are undefined for a negative char.
    if (what.size() > 1 && std::isupper(static_cast<unsigned char>(what[0])) &&
        std::islower(static_cast<unsigned char>(what[1])))
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return "quorvel-report: " + what + "\nTry 'quorvel-report --help' for more information.\n";
}

// Every option that one mode has and the other has not is refused in the
// same words: "OPTION works only with --live" or "... only without --live".
bool refused(const std::string &what, bool with, const char *mode, const char *why = "")
{
    // The result is true whatever the arguments, so that a check can say its message and return in
    // one statement. refused("--lava", false, "--fleet") writes "quorvel-report: --lava works only
    // without --fleet".
    std::cerr << "quorvel-report: " << what << " works only " << (with ? "with " : "without ") << mode << why << "\n";
    return true;
}

// --check reads the board: the only other options it takes are --root
// and --json.
bool wrong_check_usage(const CLI::App &app, const Options &o)
{
    // app.count() tells whether the option was given, even when its value equals the default,
    // which the fields of Options could not show. CLI11 throws for a name it does not know, so a
    // name in this list must also be registered in main.
    for (const char *option : {"--live", "--lava", "--fleet", "--name", "--junit", "--svg", "--html", "--compare",
                               "--final-wait", "--min-sleep", "--early", "--late", "--slow-device", "--no-kernel-times",
                               "--keep-kernel", "--after-wake", "--after-wake-timeout", "--min-state"})
        if (app.count(option) > 0)
            return refused(option, false, "--check");
    // take_files() has put "-" here when no log was named, so a "-" written out passes as well.
    if (o.log != "-")
        return refused("a log file (" + o.log + ")", false, "--check", ", which reads the board");
    return false;
}

// --compare reads two JSON files and writes a table and --json: the rest
// of the options have nothing to do.
bool wrong_compare_usage(const CLI::App &app, const Options &o)
{
    for (const char *option : {"--live", "--lava", "--fleet", "--name", "--junit", "--svg", "--html", "--min-sleep",
                               "--late", "--slow-device", "--keep-kernel", "--min-state"})
        if (app.count(option) > 0)
            return refused(option, false, "--compare");
    if (o.log != "-")
        return refused("a log file (" + o.log + ")", false, "--compare", ", which reads the two files it names");
    return false;
}

// The command line's files: without --fleet the log; with it every board's
// file, those after --fleet and the others alike, in the order given, each
// --name naming the file after it. false (said) when they do not fit.
struct FileOptions {
    // Owned by the CLI::App. take_files() compares these pointers with the entries of the parse
    // order to tell which option an argument belonged to.
    const CLI::Option *log, *fleet, *name;
};

// Must run before wrong_usage(), which reads the o.log, o.fleet and o.names left here. True means
// the files fit, the opposite sense of refused() and the wrong_..._usage functions.
bool take_files(const CLI::App &app, const FileOptions &which, const std::vector<std::string> &files, Options &o)
{
    if (o.fleet.empty()) {
        // refused() returns true, so it is negated to give this function's failure.
        if (!o.names.empty())
            return !refused("--name", true, "--fleet");
        // The positional argument takes any number of files for the sake of --fleet, so the limit
        // of one is kept here and not by CLI11.
        if (files.size() > 1) {
            std::cerr << "quorvel-report: one log at a time (" << files[1]
                      << " is a second); several boards' with --fleet\n";
            return false;
        }
        o.log = files.empty() ? "-" : files[0];
        return true;
    }
    // CLI11 has collected the values by option, which loses how they were mixed on the command
    // line. They are moved aside and both lists are built again in command line order; the clear()
    // calls matter because a moved-from vector's content is unspecified.
    const std::vector<std::string> fleet = std::move(o.fleet), names = std::move(o.names);
    o.fleet.clear();
    o.names.clear();
    size_t next_fleet = 0, next_file = 0, next_name = 0;
    std::optional<std::string> name;
    // The parse order has an entry for each value, so every list needs just an index of its own
    // that moves on when its option turns up. For "--fleet a b --name B c" the entries are fleet,
    // fleet, name, log: o.fleet becomes a, b, c and o.names becomes two empty names and B.
    for (const CLI::Option *opt : app.parse_order()) {
        if (opt == which.name) {
            // A name still waiting here has met no file since it was read; taking the new one
            // would drop it silently.
            if (name) {
                std::cerr << "quorvel-report: --name " << *name << " names no file: another --name follows it\n";
                return false;
            }
            name = names[next_name++];
            continue;
        }
        if (opt == which.fleet)
            o.fleet.push_back(fleet[next_fleet++]);
        else if (opt == which.log)
            o.fleet.push_back(files[next_file++]);
        else
            continue;
        // Pushed once for each file, named or not, so that o.names[i] belongs to o.fleet[i]. The
        // reset keeps a name from passing to the next file as well.
        o.names.push_back(name.value_or(""));
        name.reset();
    }
    // The loop can only see a lost name when another follows it; one at the end of the command
    // line is caught here.
    if (name) {
        std::cerr << "quorvel-report: --name " << *name << " names no file: none follows it\n";
        return false;
    }
    return true;
}

// --keep-kernel's directory must be one; false (said) when it is not.
bool is_directory(const std::string &dir)
{
    struct stat st;
    // stat() follows symbolic links, so a link to a directory is accepted.
    const bool exists = stat(dir.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return true;
    // A failed stat() leaves its reason in errno, but here it succeeded on something that is not a
    // directory, so the reason is set by hand before cannot() is called.
    if (exists)
        errno = ENOTDIR;
    cannot("keep the kernel's lines in", dir);
    return false;
}

// True when the usage was refused, with the message already written. --check and --compare return
// from their own functions first, so the rules further down hold for the log, live and fleet modes
// only.
bool wrong_usage(const CLI::App &app, const Options &o)
{
    if (o.check)
        return wrong_check_usage(app, o);
    if (!o.compare.empty())
        return wrong_compare_usage(app, o);
    // With both options given only --live is named; the first conflict found ends the checks.
    if (!o.fleet.empty() && (o.live || o.lava))
        return refused(o.live ? "--live" : "--lava", false, "--fleet");
    if (!o.fleet.empty() && !o.keep_kernel.empty())
        return refused("--keep-kernel", false, "--fleet");
    // Looked at before any log is read, so a wrong DIR ends the program at the start and not at
    // the first failed sleep. The directory is not created here.
    if (!o.keep_kernel.empty() && !is_directory(o.keep_kernel))
        return true;
    if (!o.live) {
        // --check has returned above, so at this point --root has neither of the modes it works
        // with. The options in the list below it need --live alone.
        if (app.count("--root") > 0)
            return refused("--root", true, "--live or --check");
        for (const char *option :
             {"--final-wait", "--early", "--no-kernel-times", "--after-wake", "--after-wake-timeout", "--min-state"})
            if (app.count(option) > 0)
                return refused(option, true, "--live");
    } else if (o.log != "-") {
        return refused("a log file (" + o.log + ")", false, "--live", ", which reads standard input");
    }
    // Counts the reports that go to standard output. "--json - --svg -" gives 2 and is refused
    // below; "--json -" with a file for --svg gives 1 and passes.
    int on_stdout = 0;
    for (const auto &[option, path] :
         {std::pair{"--json", &o.json}, {"--junit", &o.junit}, {"--svg", &o.svg}, {"--html", &o.html}}) {
        if (*path != "-")
            continue;
        // In these two modes standard output already carries lines meant for another reader, and a
        // report written among them would spoil both, so even a single "-" is refused.
        if (o.live)
            return refused(std::string(option) + " -", false, "--live", ", whose standard output is quorvel's log");
        if (o.lava)
            return refused(std::string(option) + " -", false, "--lava", ", whose signal lines go to standard output");
        on_stdout++;
    }
    if (on_stdout > 1) {
        // --html is mentioned only when it is itself one of the options set to "-".
        std::cerr << (o.html == "-" ? "quorvel-report: only one of --json, --junit, --svg and --html can go to "
                                      "standard output (-)\n"
                                    : "quorvel-report: only one of --json, --junit and --svg can go to standard "
                                      "output (-)\n");
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    // CLI11 keeps references to o and files and fills them in app.parse(), so both are declared
    // before app and outlive it.
    std::vector<std::string> files;
    CLI::App app{kDescription, "quorvel-report"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.failure_message(failure_message);
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", "quorvel-report " QUORVEL_VERSION, "print the version and exit");
    FileOptions which{};
    // Bound to a vector, so CLI11 accepts several files in any mode; take_files() decides later
    // whether they fit. The returned pointer is kept for its walk through the parse order.
    which.log = app.add_option(
        "log", files, "quorvel's console log; standard input when - or absent (with --fleet: more boards' files)");
    app.add_option("--json", o.json, "write the model as JSON to FILE")->type_name("FILE");
    app.add_option("--junit", o.junit, "write one JUnit test suite per run, a test case per sleep, to FILE")
        ->type_name("FILE");
    app.add_option("--svg", o.svg, "write the runs' timelines as SVG to FILE")->type_name("FILE");
    app.add_option("--html", o.html,
                   "write a page to FILE that needs nothing else: each run on its time axis, its failed, unknown "
                   "and noted sleeps with their evidence, kernel lines and devices' waterfall (with --fleet: the "
                   "fleet's page, and a page per board given as a log beside it)")
        ->type_name("FILE");
    app.add_flag("--lava", o.lava, "report every sleep phase to LAVA (lava-test-case, or its signal lines)");
    app.add_flag("--live", o.live,
                 "follow quorvel in a pipe: pass standard input through unchanged and read the kernel at "
                 "every transition: /sys/power/suspend_stats, /sys/power/wakeup_count, the sleep counter file "
                 "(named in /etc/quorveltest/quorveltest.ini), /proc/interrupts, /sys/power/pm_wakeup_irq, and "
                 "the kernel log /dev/kmsg (which it also writes, to measure the log's clock)");
    // The "!" makes this a negative flag for CLI11: giving --no-kernel-times sets o.kernel_times
    // to false.
    app.add_flag("!--no-kernel-times", o.kernel_times,
                 "--live: leave /sys/power/pm_print_times and pm_debug_messages as they are (by default on for "
                 "the run where the kernel offers them, then put back)");
    app.add_option("--root", o.root, "--live and --check: open the platform's files under DIR (default /)")
        ->type_name("DIR");
    app.add_option("--final-wait", o.final_wait,
                   "--live: seconds from the last sleep's status line (or the finish line) to the alarm that "
                   "wakes the device for the last readings (default: the sleep time + 2)")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    app.add_option("--keep-kernel", o.keep_kernel,
                   "write every kernel line of each failed or unknown sleep to a file of its own in DIR "
                   "(sleep-000003.log; run-2-sleep-000003.log from a log's second run on), with --live and "
                   "without; the JSON keeps the first and last 50 of them")
        ->type_name("DIR");
    app.add_option("--after-wake", o.after_wake,
                   "--live: after each wake-up's readings run CMD through /bin/sh -c (standard input /dev/null); "
                   "an exit status other than 0 or a time-out fails the sleep, class \"after wake\"")
        ->type_name("CMD");
    app.add_option("--after-wake-timeout", o.after_wake_timeout,
                   "--live: the time limit of --after-wake's CMD, whose process group is killed at it "
                   "(default 30)")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    app.add_option("--min-sleep", o.thresholds.min_sleep_s,
                   "a suspend that lasted less than SECONDS did not sleep (default 0.2): by the kernel's lines in a "
                   "console log, and with --live only where the kernel log's clock cannot be measured")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    app.add_option("--early", o.thresholds.early_s,
                   "--live: a wake-up more than SECONDS before the alarm was due is early, and a success without a "
                   "wake-up interrupt that ends so early did not sleep (default 1)")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    app.add_option("--late", o.thresholds.late_s,
                   "a wake-up more than SECONDS after the RTC woke the device for the alarm (whose whole "
                   "seconds the kernel rounds up) is late; offline, from quorvel's whole-second stamps, a "
                   "sleep is late when its length less a second is more than that (default 0.75)")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    app.add_option("--min-state", o.thresholds.min_state,
                   "--live: the cpuidle state (its name, as in cpuN/cpuidle/stateK/name) that every CPU must enter "
                   "in each s2idle sleep, or a deeper one; a sleep that does not slept shallow (default: the deepest "
                   "state that was enabled when the run began)")
        ->type_name("NAME");
    app.add_option("--slow-device", o.thresholds.slow_device_s,
                   "name a device whose suspend or resume callback took SECONDS or more, where the kernel "
                   "times them (default 0.1)")
        ->type_name("SECONDS")
        ->check(kAtLeastZero);
    // In the main app, not an option group of its own, so that the order of
    // the files and names is in one parse order.
    const char *fleet_group = "Fleet (several boards side by side, a row per board)";
    // Takes one or more values, up to the next option. Files that come after a later --name and
    // its value therefore land in the positional list instead, and take_files() brings the two
    // together.
    which.fleet = app.add_option("--fleet", o.fleet,
                                 "the boards' JSON reports or quorvel logs: a row per board, and a total; "
                                 "--json, --junit, --svg and --html then write the fleet's")
                      ->type_name("FILE...")
                      ->expected(1, -1)
                      ->group(fleet_group);
    which.name = app.add_option("--name", o.names,
                                "--fleet: the name of the board whose file comes next on the command line "
                                "(default: its file's name up to a dot)")
                     ->type_name("NAME")
                     ->allow_extra_args(false) // one name each time, so that the file after it is a file
                     ->group(fleet_group);
    // CLI11 insists on exactly two values, so a non-empty o.compare holds both files, BASE first.
    app.add_option("--compare", o.compare,
                   "compare two JSON reports (--json) or two fleet JSONs (--fleet --json), BASE then NEW: "
                   "per failure class its rate with a 95 % interval and Fisher's exact test, per device its "
                   "suspend and resume median and p95 with the Mann-Whitney test; exit 1 when NEW is worse, "
                   "and --json writes the comparison")
        ->type_name("BASE NEW")
        ->expected(2)
        ->group("Comparison (this kernel against the last)");
    app.add_flag("--check", o.check,
                 "on the board before a run: a line per piece a run needs to prove its sleeps (the power "
                 "manager on the bus, the sleep counter, wakeup_count, the sleep states, the RTC's wake alarm "
                 "and the right to arm it, hwclock, suspend_stats, the kernel's PM times, the console for saved "
                 "logs, cpuidle, no other quorvel), each ok, warn or FAIL with what was found and what to do; "
                 "exit 1 on a FAIL; --json writes the lines as JSON, --root reads the board under DIR")
        ->group("Board check");
    try {
        // CLI11 also leaves parse() by an exception for --help and --version; these derive from
        // ParseError and carry status 0, so the handler below serves them as well as real errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        // The help or version was asked for and has to arrive: when standard output cannot be
        // flushed, the program fails instead of reporting success.
        if (status == 0 && !flush_stdout(e.get_name() == "CallForVersion" ? "the version" : "the help"))
            return kUsageError;
        // CLI11 has a code of its own for each kind of error; they are folded into one, so that a
        // status outside the table in the help does not reach the caller.
        return status == 0 ? 0 : kUsageError;
    }
    // The order counts: take_files() settles o.log and the fleet's lists, wrong_usage() judges
    // them, and the outputs are looked at only once the usage is right. Each step that fails ends
    // the chain, so only its message appears.
    if (!take_files(app, which, files, o) || wrong_usage(app, o) || outputs_refused(o))
        return kUsageError;
    // Only the plain log mode is meant, the others being ruled out one by one. A log piped or
    // redirected into standard input makes isatty(0) false and is read as usual.
    if (!o.live && !o.check && o.fleet.empty() && o.compare.empty() && o.log == "-" && isatty(0)) {
        // Nothing to read but what someone types: the usage instead.
        std::cerr << app.help();
        return kUsageError;
    }
    // wrong_usage() has refused any two of --check, --compare, --fleet and --live together, so at
    // most one of them is set here and the order of these tests does not choose between modes.
    // Whatever the mode's function returns is the exit status.
    if (o.check)
        return run_check(o);
    if (!o.compare.empty())
        return run_compare(o);
    return !o.fleet.empty() ? run_fleet(o) : o.live ? run_live(o) : run_file(o);
}
