// reference-pm-service: a small power manager service for the D-Bus system
// bus, for tests, the demo and boards without the platform's own service.
//
// It owns the power manager's well-known name, keeps wake locks counted by
// tag and the screen state, logs one line per method call it receives, can
// be told to answer late, never or with an error, and can simulate the
// kernel's sleep counter: every time the last lock is gone and the screen is
// off it counts one sleep and rewrites the counter file. With --suspend it
// also suspends the machine at that point, as a platform's power manager
// does: through the kernel's wakeup-count handshake and "mem" written to
// /sys/power/state.
#include <dbus/dbus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{

// The macros must be string literals, since kUsage joins them to the literals next to them. The
// bus name and the interface share one text.
const char kBusName[] = QUORVEL_PM_BUS_NAME;
const char kObjectPath[] = QUORVEL_PM_OBJECT_PATH;
const char kInterface[] = QUORVEL_PM_BUS_NAME;
// Clients send these exact spellings, and apply compares with the first three and takes whatever
// is left as screen_off. A name added here would therefore turn the screen off until apply gets a
// branch for it.
const char *const kMethods[] = {"aquire_lock", "release_lock", "screen_on", "screen_off"};

const char kUsage[] = "Usage: reference-pm-service [OPTION]...\n"
                      "Reference power manager service: owns the bus name " QUORVEL_PM_BUS_NAME "\n"
                      "and serves " QUORVEL_PM_OBJECT_PATH " with the methods aquire_lock,\n"
                      "release_lock, screen_on and screen_off, each taking one string (the wake\n"
                      "lock's tag) and answering with an empty method return.\n"
                      "\n"
                      "  --address ADDR        connect to the bus at ADDR (default: the system bus)\n"
                      "  --log FILE            append one line per method call received to FILE:\n"
                      "                          DATE TIME.mmm sender=S dest=D path=P interface=I method=M\n"
                      "                          signature=G arg=A [locks[A]=N] total=N screen=on|off\n"
                      "                          sleeps=N reply=return|none|error:NAME\n"
                      "                        (locks[A] only for a valid power manager call; values\n"
                      "                        are %-escaped: %XX for blanks, controls, '%', '=', '[', ']')\n"
                      "  --delay-ms N          answer each power manager call N ms after it came in\n"
                      "  --never-answer        never answer power manager calls (the callers time out)\n"
                      "  --error NAME          answer power manager calls with the D-Bus error NAME;\n"
                      "                        such a call changes no state\n"
                      "  --error-message TEXT  the error's message (default: \"refused by reference-pm-service\")\n"
                      "  --fault-method M      apply --delay-ms, --never-answer or --error to method M\n"
                      "                        only (may be given more than once; default: all four)\n"
                      "  --sleep-counter FILE  simulate sleeps: each time no lock is held any more and\n"
                      "                        the screen is off, count one sleep and rewrite FILE\n"
                      "                        (atomically, by rename); FILE is written at start too\n"
                      "  --layout line|keyword layout of FILE: \"<count>\\n\" (line, the default) or\n"
                      "                        \"suspend_cnt <n> total_slp_cnt <n> resume_cnt <n>\\n\" (keyword)\n"
                      "  --sleep-count N       the count FILE starts from (default 0)\n"
                      "  --ready-file FILE     once the name is owned, write \"<pid> <unique name>\\n\" to\n"
                      "                        FILE (atomically, by rename)\n"
                      "  --suspend             suspend for real: when no lock is held any more and the\n"
                      "                        screen is off, and still so 300 ms later, read the\n"
                      "                        kernel's wakeup_count, write it back and write \"mem\" to\n"
                      "                        state (both in /sys/power); a lock taken or the screen\n"
                      "                        turned on meanwhile cancels, and so does the connection\n"
                      "                        that released the last lock leaving the bus (the tester\n"
                      "                        is gone: nothing would wake the machine); a failed\n"
                      "                        handshake or a refused suspend (EBUSY: an alarm is due\n"
                      "                        within 2 s, or a wakeup event came in) is reported on\n"
                      "                        standard error and tried again at the next release\n"
                      "  --power-dir DIR       the directory of wakeup_count and state for --suspend\n"
                      "                        (default /sys/power)\n"
                      "  --help                show this text\n"
                      "\n"
                      "The service starts with no lock held and the screen on. It ends with status 0\n"
                      "on SIGTERM or SIGINT, 1 when it cannot connect, own the name or stays without\n"
                      "its bus, 2 on a usage error.\n";

enum class Layout { line, keyword };

struct Options {
    std::string address;
    std::string log;
    int delay_ms = 0;
    bool never_answer = false;
    std::string error_name;
    std::string error_message = "refused by reference-pm-service";
    std::set<std::string> fault_methods;
    std::string sleep_counter;
    Layout layout = Layout::line;
    long sleep_count = 0;
    std::string ready_file;
    bool suspend = false;
    std::string power_dir = "/sys/power";
};

// How long the service waits after the last release before it suspends, so
// that the client finishes its transition (the screen-off call after the
// release, its log lines) first.
const std::chrono::milliseconds kSuspendDelay(300);

struct State {
    // Holds per tag. A tag released down to 0 keeps its entry, so finding a tag here does not mean
    // that its lock is held.
    std::map<std::string, int> locks;
    // The sum of the counts in locks. apply changes both together, and the sleep decision looks
    // only at this one.
    int total = 0;
    bool screen_on = true;
    // Starts from --sleep-count and goes up in apply. It counts the moments at which the machine
    // could sleep, so a suspend that is later cancelled or refused has been counted all the same.
    long sleeps = 0;
};

// A reply held back by --delay-ms.
struct PendingReply {
    std::chrono::steady_clock::time_point due;
    // Holds one reference, given up in send_due_replies or in the destructor of Service.
    DBusMessage *reply;
};

[[noreturn]] void usage_error(const std::string &why)
{
    fprintf(stderr, "reference-pm-service: %s\nTry 'reference-pm-service --help'.\n", why.c_str());
    exit(2);
}

// exit does not unwind main, so the destructor of Service does not run; stdio streams are still
// flushed, and the kernel closes the bus connection.
[[noreturn]] void fatal(const std::string &why)
{
    fprintf(stderr, "reference-pm-service: %s\n", why.c_str());
    exit(1);
}

// Takes decimal numbers from min to 1000000000 and ends the program on anything else. "12x" fails
// because end stops at the x, an empty text because end has not moved, and a number too long for a
// long because strtol sets errno, which is cleared first for that reason.
long parse_number(const char *text, const char *option, long min)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > 1000000000L)
        usage_error(std::string(option) + " needs a number, not '" + text + "'");
    return value;
}

bool is_pm_method(const char *member)
{
    for (const char *m : kMethods)
        if (member != nullptr && strcmp(member, m) == 0)
            return true;
    return false;
}

Options parse_options(int argc, char **argv)
{
    // The values run from 1 to 14, clear of getopt_long's -1 for the end and '?' (63) for an
    // error.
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
        POWER_DIR
    };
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
        {"power-dir", required_argument, nullptr, POWER_DIR},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Silences getopt's own messages; the default case below words the error instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (c) {
        case ADDRESS:
            o.address = optarg;
            break;
        case LOG:
            o.log = optarg;
            break;
        case DELAY:
            // The upper limit in parse_number fits an int, so the cast loses nothing.
            o.delay_ms = static_cast<int>(parse_number(optarg, "--delay-ms", 0));
            break;
        case NEVER:
            o.never_answer = true;
            break;
        case ERROR:
            // dbus_message_new_error needs a valid name, so a bad one is refused at start and not
            // at the first call. "busy" fails, for example, as an error name needs at least two
            // parts joined by a dot.
            if (!dbus_validate_error_name(optarg, nullptr))
                usage_error(std::string("'") + optarg + "' is not a D-Bus error name");
            o.error_name = optarg;
            break;
        case ERROR_MESSAGE:
            o.error_message = optarg;
            break;
        case FAULT_METHOD:
            if (!is_pm_method(optarg))
                usage_error(std::string("'") + optarg + "' is not one of the power manager's methods");
            // A set, so naming a method twice has no further effect. Left empty, it stands for all
            // four methods in handle_call.
            o.fault_methods.insert(optarg);
            break;
        case COUNTER:
            o.sleep_counter = optarg;
            break;
        case LAYOUT:
            if (strcmp(optarg, "line") == 0)
                o.layout = Layout::line;
            else if (strcmp(optarg, "keyword") == 0)
                o.layout = Layout::keyword;
            else
                usage_error(std::string("--layout is line or keyword, not '") + optarg + "'");
            break;
        case COUNT:
            o.sleep_count = parse_number(optarg, "--sleep-count", 0);
            break;
        case READY:
            o.ready_file = optarg;
            break;
        case HELP:
            fputs(kUsage, stdout);
            exit(0);
        case SUSPEND:
            o.suspend = true;
            break;
        case POWER_DIR:
            o.power_dir = optarg;
            break;
        default:
            // getopt_long has already stepped past the argument it rejects, hence optind - 1.
            usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    // Each fault in use adds 1: --never-answer with --delay-ms 500 makes 2 and is refused.
    // --delay-ms 0 adds nothing and goes with either of the others.
    if (o.never_answer + (o.delay_ms > 0) + !o.error_name.empty() > 1)
        usage_error("--delay-ms, --never-answer and --error exclude each other");
    return o;
}

// Writes text to path through a temporary file in the same directory and a
// rename, so that a reader sees the old text or the new one, never a part.
bool write_atomically(const std::string &path, const std::string &text)
{
    // The process id keeps two services that write the same path from sharing a temporary file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    // fputs may only fill the buffer, so a full disk can show up as late as fclose. fclose stands
    // first in the condition so that the file is closed even after a failed fputs.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    // Reached when the write or the rename failed; path itself still has its old content.
    unlink(tmp.c_str());
    return false;
}

void write_sleep_counter(const Options &o, long count)
{
    // Without --sleep-counter the count is still kept in the state and shown in the log.
    if (o.sleep_counter.empty())
        return;
    std::string n = std::to_string(count);
    std::string text =
        o.layout == Layout::line ? n + "\n" : "suspend_cnt " + n + " total_slp_cnt " + n + " resume_cnt " + n + "\n";
    // A failure is reported and the service goes on; the next counted sleep writes the full text
    // again.
    if (!write_atomically(o.sleep_counter, text))
        fprintf(stderr, "reference-pm-service: cannot write %s: %s\n", o.sleep_counter.c_str(), strerror(errno));
}

// Log values are single words: blanks, controls and the characters the
// line's syntax uses are written as %XX.
std::string escape(const char *text)
{
    std::string out;
    // A null text, such as the interface of a call that names none, becomes an empty value.
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // "a b" becomes "a%20b" and "50%" becomes "50%25". Escaping the percent sign itself keeps
        // the text reversible. Bytes from 0x80 up pass unchanged, so UTF-8 stays readable; the
        // unsigned cast keeps them from comparing as negative numbers.
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '=' || c == '[' || c == ']') {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string local_time_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // Padded to three digits: 7 ms gives ".007", where ".7" would read as 700 ms.
    snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

class Service
{
  public:
    explicit Service(const Options &options) : o_(options)
    {
        // Set before the counter file is written below, which then shows the starting count.
        state_.sleeps = o_.sleep_count;
        if (!o_.log.empty()) {
            // Append mode keeps the lines of earlier runs.
            log_ = fopen(o_.log.c_str(), "a");
            if (log_ == nullptr)
                fatal("cannot open " + o_.log + ": " + strerror(errno));
        }
        write_sleep_counter(o_, state_.sleeps);
    }
    ~Service()
    {
        // Replies still held back at the end are dropped, not sent.
        for (auto &p : pending_)
            dbus_message_unref(p.reply);
        if (conn_ != nullptr) {
            // libdbus wants a private connection closed before its last reference goes; a shared
            // one must not be closed by its user, which is why connect opens private ones.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
        if (log_ != nullptr)
            fclose(log_);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    void connect()
    {
        DBusError err;
        dbus_error_init(&err);
        if (o_.address.empty()) {
            conn_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
        } else {
            conn_ = dbus_connection_open_private(o_.address.c_str(), &err);
            // A connection opened by address has not said hello to the bus yet; without
            // registering it has no unique name and cannot own one. dbus_bus_get_private does this
            // step itself.
            if (conn_ != nullptr && !dbus_bus_register(conn_, &err)) {
                dbus_connection_close(conn_);
                dbus_connection_unref(conn_);
                conn_ = nullptr;
            }
        }
        if (conn_ == nullptr)
            fatal(std::string("cannot connect to the bus: ") + err.name + ": " + err.message);
        // libdbus ends the process by default when a bus connection obtained through
        // dbus_bus_get_private drops. Turned off, the loss reaches run, which returns 1 and lets
        // the destructor work.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        // Without DO_NOT_QUEUE the service would wait in line behind another owner and serve
        // nobody, instead of ending with the cause.
        int result = dbus_bus_request_name(conn_, kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (dbus_error_is_set(&err))
            fatal(std::string("cannot own ") + kBusName + ": " + err.name + ": " + err.message);
        if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            fatal(std::string("cannot own ") + kBusName + ": it has another owner");
        // Comes last, so that whoever waits for the file can call the name at once. Calls that
        // arrive before run begins wait in the connection's queue.
        if (!o_.ready_file.empty() &&
            !write_atomically(o_.ready_file, std::to_string(getpid()) + " " + dbus_bus_get_unique_name(conn_) + "\n"))
            fatal("cannot write " + o_.ready_file + ": " + strerror(errno));
    }

    // Serves calls until SIGTERM or SIGINT arrives on signal_fd (status 0)
    // or the bus goes away (status 1).
    int run(int signal_fd)
    {
        int bus_fd = -1;
        if (!dbus_connection_get_unix_fd(conn_, &bus_fd))
            fatal("the bus connection has no descriptor");
        for (;;) {
            // The queue is emptied before poll, because libdbus may already have read messages off
            // the socket, for instance while it waited for the answer to the name request. poll
            // would not report those.
            if (!handle_queued_calls())
                return 1;
            send_due_replies();
            // dbus_connection_send only queues, and poll below waits for input alone, so replies
            // have to be pushed out here.
            dbus_connection_flush(conn_);
            // Tested after the queued calls, any of which may just have cancelled the suspend.
            if (suspend_due()) {
                if (!suspend())
                    return 1;
                // Back to the top and not on to poll: calls may have been queued and held replies
                // may have come due during the suspend.
                continue;
            }

            // revents starts at 0, so after a poll interrupted by a signal (EINTR) both tests
            // below are false and the loop simply goes round again.
            struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}};
            int n = poll(fds, 2, poll_timeout());
            if (n < 0 && errno != EINTR)
                fatal(std::string("poll: ") + strerror(errno));
            // A stop signal goes before bus traffic that became ready in the same poll.
            if (fds[0].revents & POLLIN)
                return 0;
            // Any event counts, a hang-up or an error too, since reading is how libdbus notices
            // that the connection is lost. The timeout of 0 keeps the read from blocking.
            if (fds[1].revents != 0)
                dbus_connection_read_write(conn_, 0);
            // A lost connection ends the loop here only when nothing is left in the queue;
            // otherwise the next round handles those messages first.
            if (!dbus_connection_get_is_connected(conn_) &&
                dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_COMPLETE) {
                fprintf(stderr, "reference-pm-service: the bus went away\n");
                return 1;
            }
        }
    }

  private:
    // Handles the calls queued on the connection; false when the bus went away.
    bool handle_queued_calls()
    {
        while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
            // libdbus queues this local signal itself when the connection drops. It is looked up
            // before the unref, after which msg may be gone, and acted on after it. Calls queued
            // ahead of it have been handled by then.
            bool disconnected = dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected");
            if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                handle_call(msg);
            dbus_message_unref(msg);
            if (disconnected) {
                fprintf(stderr, "reference-pm-service: the bus went away\n");
                return false;
            }
        }
        return true;
    }

    // The one condition for a sleep: no lock of any tag held and the screen off.
    bool may_sleep() const
    {
        return state_.total == 0 && !state_.screen_on;
    }

    // --suspend: a call that lets the machine sleep schedules a suspend, one
    // that keeps it awake cancels a scheduled one.
    void schedule_suspend(bool could_sleep, DBusMessage *call)
    {
        if (!o_.suspend)
            return;
        // Only the change from awake to sleepable schedules. With the last lock released while the
        // screen is on, it is the later screen_off that does it; a second screen_off neither moves
        // the due time nor changes releaser_.
        if (!could_sleep && may_sleep()) {
            suspend_due_at_ = std::chrono::steady_clock::now() + kSuspendDelay;
            const char *sender = dbus_message_get_sender(call);
            releaser_ = sender != nullptr ? sender : "";
            suspend_pending_ = true;
        } else if (suspend_pending_ && !may_sleep()) {
            suspend_pending_ = false;
            report("suspend cancelled: " + std::string(dbus_message_get_member(call)) + " came first");
        }
    }

    bool suspend_due() const
    {
        return suspend_pending_ && may_sleep() && std::chrono::steady_clock::now() >= suspend_due_at_;
    }

    void report(const std::string &what) const
    {
        fprintf(stderr, "reference-pm-service: %s %s\n", local_time_ms().c_str(), what.c_str());
    }

    // Suspends the machine: the wakeup-count handshake (read the count,
    // write it back; the write fails when a wakeup event came in since),
    // then "mem" to the state file, which returns after the resume. False
    // when the bus went away meanwhile.
    bool suspend()
    {
        // Cleared first, so that a failed attempt is not repeated by the loop straight away; the
        // next change to sleepable schedules a new one.
        suspend_pending_ = false;
        // Asks the bus and waits for its answer. A failed question also gives FALSE and so counts
        // as gone. Calls that arrive during the wait stay queued for the step below.
        if (!releaser_.empty() && !dbus_bus_name_has_owner(conn_, releaser_.c_str(), nullptr)) {
            report("not suspending: " + releaser_ + ", which let the machine sleep, has left the bus");
            // True says only that the bus is still there, whether or not the machine was
            // suspended.
            return true;
        }
        // Calls that came in until now (a lock taken again) come first.
        dbus_connection_read_write(conn_, 0);
        if (!handle_queued_calls())
            return false;
        // Sends out the replies to those calls before the machine can go down with them still
        // queued.
        dbus_connection_flush(conn_);
        // One of the calls just handled may have taken a lock or turned the screen on.
        if (!may_sleep())
            return true;

        const std::string count_path = o_.power_dir + "/wakeup_count";
        const std::string state_path = o_.power_dir + "/state";
        int fd = open(count_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            report("suspend failed: cannot open " + count_path + ": " + strerror(errno) +
                   "; trying again at the next release");
            return true;
        }
        char count[32];
        // Leaves one byte for the terminator set below. A read of 0 bytes is treated like a
        // failure, as there is no count to write back.
        ssize_t len = read(fd, count, sizeof count - 1);
        if (len <= 0) {
            report("suspend failed: cannot read " + count_path + ": " + (len < 0 ? strerror(errno) : "empty") +
                   "; trying again at the next release");
            close(fd);
            return true;
        }
        count[len] = '\0';
        std::string text(count, static_cast<size_t>(len));
        // "42\n" becomes "42", for the write-back and for the reports.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        // sysfs takes a write at any offset; a stand-in regular file needs the seek.
        lseek(fd, 0, SEEK_SET);
        if (write(fd, text.c_str(), text.size()) != static_cast<ssize_t>(text.size())) {
            report("suspend failed: wakeup count " + text + " not accepted (" + strerror(errno) +
                   "); trying again at the next release");
            close(fd);
            return true;
        }
        close(fd);

        report("suspending: wakeup count " + text + ", writing mem to " + state_path);
        fd = open(state_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            report("suspend failed: cannot open " + state_path + ": " + strerror(errno) +
                   "; trying again at the next release");
            return true;
        }
        auto start = std::chrono::steady_clock::now();
        // On Linux steady_clock does not advance while the machine is suspended, so the time
        // reported below covers going down and coming up, not the sleep itself.
        ssize_t written = write(fd, "mem", 3);
        // Saved at once, because close may overwrite errno before the report uses it.
        int write_errno = errno;
        close(fd);
        if (written != 3) {
            report(std::string("suspend refused: ") + (written < 0 ? strerror(write_errno) : "short write") +
                   "; trying again at the next release");
            return true;
        }
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        report("resumed, " + std::to_string(ms) + " ms after writing mem");
        return true;
    }

    int poll_timeout() const
    {
        // With nothing held back and nothing scheduled, poll waits for as long as it takes.
        if (pending_.empty() && !suspend_pending_)
            return -1;
        auto now = std::chrono::steady_clock::now();
        // Only a starting value, taken from whichever of the two exists; the steps below bring it
        // down to the earliest time.
        auto next = pending_.empty() ? suspend_due_at_ : pending_.front().due;
        for (const auto &p : pending_)
            next = std::min(next, p.due);
        if (suspend_pending_)
            next = std::min(next, suspend_due_at_);
        // Something is already due, so poll only looks and returns.
        if (next <= now)
            return 0;
        // The cast cuts off fractions, so 1 is added: 0.4 ms left gives 1 and 299.6 ms gives 300.
        // Without it poll would get 0 during the last fraction and the loop would spin.
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    }

    void send_due_replies()
    {
        // One reading of the clock serves the whole pass.
        auto now = std::chrono::steady_clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                // The connection takes its own reference when it queues the message, so the one
                // held in pending_ is released right after.
                dbus_connection_send(conn_, it->reply, nullptr);
                dbus_message_unref(it->reply);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void send_error(DBusMessage *call, const char *name, const std::string &message)
    {
        // The error takes its destination and reply serial from call, which is how the caller
        // matches it to its request.
        DBusMessage *reply = dbus_message_new_error(call, name, message.c_str());
        if (reply == nullptr)
            fatal("out of memory");
        dbus_connection_send(conn_, reply, nullptr);
        dbus_message_unref(reply);
    }

    void send_introspection(DBusMessage *call)
    {
        std::string xml = std::string(DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE) +
                          "<node>\n"
                          "  <interface name=\"" DBUS_INTERFACE_INTROSPECTABLE "\">\n"
                          "    <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
                          "  </interface>\n"
                          "  <interface name=\"" +
                          std::string(kInterface) + "\">\n";
        // Built from kMethods, so the description lists the same names that is_pm_method accepts.
        for (const char *m : kMethods)
            xml += std::string("    <method name=\"") + m +
                   "\"><arg name=\"tag\" type=\"s\" direction=\"in\"/></method>\n";
        xml += "  </interface>\n</node>\n";
        DBusMessage *reply = dbus_message_new_method_return(call);
        const char *text = xml.c_str();
        if (reply == nullptr || !dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
            fatal("out of memory");
        dbus_connection_send(conn_, reply, nullptr);
        dbus_message_unref(reply);
    }

    // Applies a valid call to the locks and the screen and counts a sleep
    // when it leaves no lock held with the screen off.
    void apply(const std::string &method, const std::string &tag)
    {
        // Taken before the change, so that only the step into the sleepable state counts. With one
        // lock held and the screen off, its release takes total from 1 to 0 and sleeps from 0 to
        // 1; a further screen_off finds could_sleep true and adds nothing.
        bool could_sleep = state_.total == 0 && !state_.screen_on;
        if (method == "aquire_lock") {
            state_.locks[tag]++;
            state_.total++;
        } else if (method == "release_lock") {
            auto it = state_.locks.find(tag);
            // Releasing a tag that is unknown or already at 0 changes nothing, which keeps total
            // equal to the sum of the counts and never below 0. The caller still gets a normal
            // return.
            if (it != state_.locks.end() && it->second > 0) {
                it->second--;
                state_.total--;
            }
        } else if (method == "screen_on") {
            state_.screen_on = true;
        } else {
            state_.screen_on = false;
        }
        if (!could_sleep && state_.total == 0 && !state_.screen_on) {
            state_.sleeps++;
            write_sleep_counter(o_, state_.sleeps);
        }
    }

    void log_call(DBusMessage *call, const char *arg, const std::string *tag, const std::string &reply)
    {
        if (log_ == nullptr)
            return;
        std::string line = local_time_ms() + " sender=" + escape(dbus_message_get_sender(call)) +
                           " dest=" + escape(dbus_message_get_destination(call)) +
                           " path=" + escape(dbus_message_get_path(call)) +
                           " interface=" + escape(dbus_message_get_interface(call)) +
                           " method=" + escape(dbus_message_get_member(call)) +
                           " signature=" + escape(dbus_message_get_signature(call)) + " arg=" + escape(arg);
        // tag is null for calls that are not valid power manager calls. The lookup adds an entry
        // of 0 for a tag not seen before, which apply treats like an unknown tag.
        if (tag != nullptr)
            line += " locks[" + escape(tag->c_str()) + "]=" + std::to_string(state_.locks[*tag]);
        line += " total=" + std::to_string(state_.total) + " screen=" + (state_.screen_on ? "on" : "off") +
                " sleeps=" + std::to_string(state_.sleeps) + " reply=" + reply + "\n";
        fputs(line.c_str(), log_);
        // Flushed line by line, so the line is in the file before the reply is sent and a caller
        // that has its answer can already read it.
        fflush(log_);
    }

    // Checks path, interface, method and signature in this order and answers the first mismatch
    // with its own D-Bus error. Faults come after these checks, so a wrong call gets its proper
    // error even with --never-answer, and introspection is answered normally.
    void handle_call(DBusMessage *call)
    {
        const char *path = dbus_message_get_path(call);
        const char *interface = dbus_message_get_interface(call);
        const char *member = dbus_message_get_member(call);
        const char *signature = dbus_message_get_signature(call);

        // The first string argument, for the log, whatever the signature.
        const char *arg = nullptr;
        DBusMessageIter iter;
        // The string belongs to the message and stays valid until handle_queued_calls drops its
        // reference, after this method has returned. A call without arguments leaves arg null,
        // which is logged as an empty value.
        if (dbus_message_iter_init(call, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&iter, &arg);

        const char *error = nullptr;
        std::string message;
        if (path == nullptr || strcmp(path, kObjectPath) != 0) {
            error = DBUS_ERROR_UNKNOWN_OBJECT;
            message = std::string("no object at ") + (path != nullptr ? path : "");
        } else if (interface != nullptr && strcmp(interface, DBUS_INTERFACE_INTROSPECTABLE) == 0 &&
                   strcmp(member, "Introspect") == 0) {
            log_call(call, arg, nullptr, "return");
            send_introspection(call);
            return;
        } else if (interface != nullptr && strcmp(interface, kInterface) != 0) {
            // D-Bus lets a caller leave the interface out; such a call skips this branch and is
            // judged by its method name alone.
            error = DBUS_ERROR_UNKNOWN_INTERFACE;
            message = std::string("no interface ") + interface + " at " + kObjectPath;
        } else if (!is_pm_method(member)) {
            error = DBUS_ERROR_UNKNOWN_METHOD;
            message = std::string("no method ") + member + " on interface " + kInterface;
        } else if (strcmp(signature, "s") != 0) {
            error = DBUS_ERROR_INVALID_ARGS;
            message = std::string(member) + " takes one string, not signature '" + signature + "'";
        }
        if (error != nullptr) {
            log_call(call, arg, nullptr, std::string("error:") + error);
            send_error(call, error, message);
            return;
        }

        // arg is not null here: the signature "s" has just been checked.
        std::string tag = arg;
        bool faulty = o_.fault_methods.empty() || o_.fault_methods.count(member) > 0;
        // Returns before apply, so a refused call touches neither the locks nor the screen, and
        // its log line shows the state as it was.
        if (faulty && !o_.error_name.empty()) {
            log_call(call, arg, &tag, "error:" + o_.error_name);
            send_error(call, o_.error_name.c_str(), o_.error_message);
            return;
        }
        // Has to be read before apply, since schedule_suspend compares the state before the call
        // with the one after it.
        bool could_sleep = may_sleep();
        apply(member, tag);
        schedule_suspend(could_sleep, call);
        // Unlike an injected error, a call left without an answer has taken effect: the lock
        // counts although its caller sees a timeout.
        if (faulty && o_.never_answer) {
            log_call(call, arg, &tag, "none");
            return;
        }
        // Written when the call is handled, also for a reply held back by --delay-ms; the time in
        // the line is thus not the time of the answer.
        log_call(call, arg, &tag, "return");
        DBusMessage *reply = dbus_message_new_method_return(call);
        if (reply == nullptr)
            fatal("out of memory");
        if (faulty && o_.delay_ms > 0) {
            // The reference to reply passes to pending_. The loop goes on serving other calls
            // meanwhile, and poll_timeout wakes it when the reply is due.
            pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.delay_ms), reply});
            return;
        }
        dbus_connection_send(conn_, reply, nullptr);
        dbus_message_unref(reply);
    }

    const Options o_;
    State state_;
    FILE *log_ = nullptr;
    // Null until connect has succeeded, and the destructor tests for that.
    DBusConnection *conn_ = nullptr;
    std::vector<PendingReply> pending_;
    // --suspend: a suspend is scheduled for suspend_due_at_; releaser_ is
    // the connection whose call let the machine sleep.
    bool suspend_pending_ = false;
    std::chrono::steady_clock::time_point suspend_due_at_;
    // Empty when the call named no sender; suspend then skips the question whether it is still on
    // the bus.
    std::string releaser_;
};

} // namespace

int main(int argc, char **argv)
{
    Options options = parse_options(argc, argv);

    // SIGTERM and SIGINT are taken through a signalfd in the main loop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // A signalfd delivers only blocked signals. Left unblocked, SIGTERM would end the process by
    // its default action, without the destructor and with the wrong status.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        fatal(std::string("signalfd: ") + strerror(errno));
    // Writing to a bus socket whose other end is closed then fails with EPIPE instead of killing
    // the process, and run can report the loss.
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        Service service(options);
        service.connect();
        status = service.run(signal_fd);
    }
    close(signal_fd);
    return status;
}
