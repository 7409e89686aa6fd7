/*
 * Turns the command line into an Options value, or ends the process itself: status 0 for help and
 * version, 2 for a usage error. parse_options lets getopt_long walk the arguments, and numbers and
 * the layout go through small parsers that end in usage_error, so a value that is returned has
 * passed the checks made here. Method names are checked with is_pm_method, which keeps their list
 * in one place with the dispatch of calls. What depends on several options at once is checked
 * after the loop, because options may come in any order. No log, counter or power file is opened
 * here.
 */
#include "options.h"

#include "service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <getopt.h>

namespace reference_pm
{
namespace
{

// Printed with fputs, so the percent signs in it stand for themselves; as a printf format they
// would be taken for conversions. The QUORVEL_ macros are joined to the text by the preprocessor
// and must therefore be string literals. The bounds and defaults are written out by hand: a change
// of PowerState::kMaxTagBytes, kMaxTagsPerClient, kDroppedTagsNamed or a default in Options has to
// be made here too.
const char kUsage[] = "Usage: reference-pm-service [OPTION]...\n"
                      "A power manager service for quorvel's tests and for boards without their own.\n"
                      "\n"
                      "  --address ADDR        connect to the bus at ADDR (default: the system bus)\n"
                      "  --log FILE            append one line per method call received to FILE:\n"
                      "                          DATE TIME.mmm sender=S dest=D path=P interface=I method=M\n"
                      "                          signature=G arg=A [locks[A]=N] total=N screen=on|off\n"
                      "                          sleeps=N reply=return|none|error:NAME\n"
                      "                        (locks[A] only for a valid power manager call; values\n"
                      "                        are %-escaped: %XX for blanks, controls, '%', '=', '[', ']')\n"
                      "  --delay-ms N          answer each power manager call N ms after it came in (default 0)\n"
                      "  --never-answer        never answer power manager calls (the callers time out)\n"
                      "  --error NAME          answer power manager calls with the D-Bus error NAME;\n"
                      "                        such a call changes no state\n"
                      "  --error-message TEXT  the error's message (default: \"refused by reference-pm-service\")\n"
                      "  --fault-method M      apply --delay-ms, --never-answer or --error to method M\n"
                      "                        only (may be given more than once; default: all four)\n"
                      "  --sleep-counter FILE  simulate sleeps: each time no lock is held any more and\n"
                      "                        the screen is off, count one sleep and rewrite FILE\n"
                      "                        (atomically, by rename); FILE is written at start too\n"
                      "  --layout line|keyword\n"
                      "                        layout of FILE: \"<count>\\n\" (line, the default) or\n"
                      "                        \"suspend_cnt <n> total_slp_cnt <n> resume_cnt <n>\\n\" (keyword)\n"
                      "  --sleep-count N       the count FILE starts from (default 0)\n"
                      "  --ready-file FILE     once the name is owned, write \"<pid> <unique name>\\n\" to\n"
                      "                        FILE (atomically, by rename)\n"
                      "  --suspend             suspend for real: when no lock is held any more and the\n"
                      "                        screen is off, and still so after the suspend delay\n"
                      "                        (--suspend-delay-ms), read the kernel's wakeup_count,\n"
                      "                        write it back and write \"mem\" to\n"
                      "                        state (both in /sys/power, opened once at start; the\n"
                      "                        service ends with status 1 when it cannot open them or\n"
                      "                        state does not offer \"mem\"); a lock taken or the screen\n"
                      "                        turned on meanwhile cancels, also while wakeup_count\n"
                      "                        is read (that read waits while a kernel wakeup source\n"
                      "                        is active; the service goes on answering meanwhile,\n"
                      "                        and after it handles the calls that came in before\n"
                      "                        it writes the count back); whoever let the machine\n"
                      "                        sleep need not stay on the bus, so whatever ends a run\n"
                      "                        must leave a wake-up armed (quorvel-report --live does);\n"
                      "                        after the resume the next suspend waits for the next\n"
                      "                        release; a failed handshake or a refused suspend (EBUSY:\n"
                      "                        an alarm is due within 2 s, or a wakeup event came in)\n"
                      "                        is reported on standard error\n"
                      "  --suspend-delay-ms N  the suspend delay of --suspend (default 300; 0: suspend\n"
                      "                        as soon as the last lock is gone with the screen off)\n"
                      "  --power-dir DIR       the directory of wakeup_count and state for --suspend\n"
                      "                        (default /sys/power)\n"
                      "  --help                print this help and exit\n"
                      "  --version             print the version and exit\n"
                      "\n"
                      "It owns the bus name " QUORVEL_PM_BUS_NAME "\n"
                      "and serves " QUORVEL_PM_OBJECT_PATH " with the methods aquire_lock,\n"
                      "release_lock, screen_on and screen_off, each taking one string (the wake\n"
                      "lock's tag) and answering with an empty method return.\n"
                      "Each lock, and the screen turned on, belongs to the connection that asked\n"
                      "for it: the screen is on while any connection holds it on, and screen_off\n"
                      "drops only the caller's own; when a connection leaves the bus (the client\n"
                      "exits or is killed) its locks and its screen-on are dropped, and one line\n"
                      "on standard error says so (naming at most 8 of its tags), once the sleep\n"
                      "this allows has been counted.\n"
                      "A tag is at most 255 bytes, and a connection holds locks of at most 64\n"
                      "tags at once: a call past either bound is refused with the D-Bus error\n"
                      "org.freedesktop.DBus.Error.LimitsExceeded and changes nothing (the log\n"
                      "shows the first 255 bytes of its argument, then \"...\").\n"
                      "\n"
                      "The service starts with no lock held and the screen on. It ends with status 0\n"
                      "on SIGTERM or SIGINT, 1 when it cannot connect, own the name, open the power\n"
                      "files or stays without its bus, 2 on a usage error.\n";

// Being noreturn, it lets the callers go straight on after the check: parse_layout needs no value
// at its end, and parse_number reaches its return only with a good number.
[[noreturn]] void usage_error(const std::string &why)
{
    // Goes to standard error, so that standard output carries nothing but a help text or version
    // that was asked for.
    fprintf(stderr, "reference-pm-service: %s\nTry 'reference-pm-service --help'.\n", why.c_str());
    // Status 2 tells a wrong command line from a failure at run time, which fatal() ends with
    // status 1.
    exit(2);
}

// Reads the whole of text as a decimal number from min to 1000000000, or ends with a usage error
// that names option. The upper bound fits a 32-bit int, so a caller may narrow the result without
// loss. "250" gives 250; "250ms" is refused because the parse stops at the m, and "" because it
// does not start at all.
long parse_number(const char *text, const char *option, long min)
{
    char *end = nullptr;
    // strtol sets errno when the value overflows and leaves it alone on success, so an old value
    // left there would make a good number look bad.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > 1000000000L)
        usage_error(std::string(option) + " needs a number, not '" + text + "'");
    return value;
}

// The match is exact and case-sensitive: "Line" is a usage error, not the line layout.
CounterLayout parse_layout(const char *text)
{
    if (strcmp(text, "line") == 0)
        return CounterLayout::line;
    if (strcmp(text, "keyword") == 0)
        return CounterLayout::keyword;
    usage_error(std::string("--layout is line or keyword, not '") + text + "'");
}

} // namespace

// Goes through the arguments from left to right and stops at the first bad one. An option given
// twice keeps its last value, except --fault-method, which collects. --help and --version act when
// they are reached: an error before them still wins, while the checks after the loop are not made.
Options parse_options(int argc, char **argv)
{
    // The values getopt_long hands back for the options in the table. They start at 1 and stay far
    // below '?' (63), which getopt_long returns for an error, and they cannot be taken for the -1
    // that ends the loop.
    enum {
        ADDRESS = 1,
        LOG,
        DELAY,
        NEVER,
        ERROR,
        ERROR_MESSAGE,
        FAULT_METHOD,
        COUNTER,
        LAYOUT,
        COUNT,
        READY,
        HELP,
        SUSPEND,
        SUSPEND_DELAY,
        POWER_DIR,
        VERSION
    };
    // The null flag pointers make getopt_long return the last field of an entry. The entry of
    // zeros ends the table and has to stay last. getopt_long also accepts an unambiguous beginning
    // of a name, such as --lay for --layout, so a new option can make an abbreviation ambiguous
    // that worked before.
    static const struct option long_options[] = {
        {"address", required_argument, nullptr, ADDRESS},
        {"log", required_argument, nullptr, LOG},
        {"delay-ms", required_argument, nullptr, DELAY},
        {"never-answer", no_argument, nullptr, NEVER},
        {"error", required_argument, nullptr, ERROR},
        {"error-message", required_argument, nullptr, ERROR_MESSAGE},
        {"fault-method", required_argument, nullptr, FAULT_METHOD},
        {"sleep-counter", required_argument, nullptr, COUNTER},
        {"layout", required_argument, nullptr, LAYOUT},
        {"sleep-count", required_argument, nullptr, COUNT},
        {"ready-file", required_argument, nullptr, READY},
        {"help", no_argument, nullptr, HELP},
        {"suspend", no_argument, nullptr, SUSPEND},
        {"suspend-delay-ms", required_argument, nullptr, SUSPEND_DELAY},
        {"power-dir", required_argument, nullptr, POWER_DIR},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Keeps getopt_long from printing a message of its own; the default case below reports the
    // error in the service's form.
    opterr = 0;
    int c;
    // The empty string declares no short options, so something like -h ends in the default case
    // too.
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (c) {
        case ADDRESS:
            o.address = optarg;
            break;
        case LOG:
            o.log = optarg;
            break;
        case DELAY:
            // The cast loses nothing, as parse_number lets no more than 1000000000 through. A
            // delay of 0 is accepted and does not count as a fault in the check after the loop.
            o.faults.delay_ms = static_cast<int>(parse_number(optarg, "--delay-ms", 0));
            break;
        case NEVER:
            o.faults.never_answer = true;
            break;
        case ERROR:
            // Checked at the start because libdbus builds no error message from a malformed name,
            // which would otherwise show only at the first call answered with it. A name needs at
            // least two parts with a dot between them: "org.example.Refused" passes, "Refused"
            // does not.
            if (!dbus_validate_error_name(optarg, nullptr))
                usage_error(std::string("'") + optarg + "' is not a D-Bus error name");
            o.faults.error_name = optarg;
            break;
        case ERROR_MESSAGE:
            o.faults.error_message = optarg;
            break;
        case FAULT_METHOD:
            // A misspelt method would match no call, and the fault asked for would silently not
            // happen; so it is refused here.
            if (!is_pm_method(optarg))
                usage_error(std::string("'") + optarg + "' is not one of the power manager's methods");
            // A set, so a method named twice counts once.
            o.faults.methods.insert(optarg);
            break;
        case COUNTER:
            o.sleep_counter = optarg;
            break;
        case LAYOUT:
            o.layout = parse_layout(optarg);
            break;
        case COUNT:
            o.sleep_count = parse_number(optarg, "--sleep-count", 0);
            break;
        case READY:
            o.ready_file = optarg;
            break;
        case HELP:
            // No break is needed here or for the version, since exit() does not return; it also
            // flushes standard output.
            fputs(kUsage, stdout);
            exit(0);
        case VERSION:
            fputs("reference-pm-service " QUORVEL_VERSION "\n", stdout);
            exit(0);
        case SUSPEND:
            o.suspend = true;
            break;
        case SUSPEND_DELAY:
            o.suspend_delay = std::chrono::milliseconds(parse_number(optarg, "--suspend-delay-ms", 0));
            break;
        case POWER_DIR:
            // Has an effect only together with --suspend: the service reads it when it creates its
            // Suspender.
            o.power_dir = optarg;
            break;
        // The option string does not begin with a colon, so getopt_long returns '?' for an unknown
        // option and for a missing value alike; the one message covers both.
        default:
            usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    // getopt_long moves words that are not options to the end, so after the loop optind stands at
    // the first of them, if there is one. The service takes none.
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    const Faults::Plan &f = o.faults;
    // Each condition adds 0 or 1, so the sum is the number of faults chosen: --delay-ms 50 with
    // --error gives 2 and is refused, --delay-ms 0 with --error gives 1 and passes. The
    // parentheses around the comparison are needed, because + binds tighter than >.
    if (f.never_answer + (f.delay_ms > 0) + !f.error_name.empty() > 1)
        usage_error("--delay-ms, --never-answer and --error exclude each other");
    return o;
}

} // namespace reference_pm
