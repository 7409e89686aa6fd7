// The reference power manager service: its error replies, lock counting by
// tag, the simulated sleep counter, the delay option, its shutdown, locks
// that die with their owner and the real suspend against stand-in files.
#include "power_fakes.h"
#include "private_bus.h"
#include "sim_run.h"

#include <csignal>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

const char kName[] = QUORVEL_PM_BUS_NAME;
const char kPath[] = QUORVEL_PM_OBJECT_PATH;

// A client connection of its own on the private bus.
class Client
{
  public:
    explicit Client(const PrivateBus &bus)
    {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_connection_open_private(bus.address().c_str(), &err);
        if (conn_ == nullptr || !dbus_bus_register(conn_, &err))
            ADD_FAILURE() << "cannot connect: " << err.message;
        dbus_error_free(&err);
    }
    ~Client()
    {
        if (conn_ != nullptr) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Calls method with the arguments append adds; "" when it returned,
    // else the error's name.
    std::string call(const char *path, const char *interface, const char *method,
                     const std::function<void(DBusMessage *)> &append)
    {
        DBusMessage *msg = dbus_message_new_method_call(kName, path, interface, method);
        append(msg);
        DBusError err;
        dbus_error_init(&err);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, msg, 5000, &err);
        dbus_message_unref(msg);
        std::string result;
        if (reply != nullptr) {
            if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
                last_reply_signature_ = dbus_message_get_signature(reply);
            dbus_message_unref(reply);
        } else {
            result = err.name;
        }
        dbus_error_free(&err);
        return result;
    }

    std::string call_pm(const char *method, const char *tag)
    {
        return call(kPath, kName, method,
                    [tag](DBusMessage *m) { dbus_message_append_args(m, DBUS_TYPE_STRING, &tag, DBUS_TYPE_INVALID); });
    }

    std::string last_reply_signature_;

  private:
    DBusConnection *conn_ = nullptr;
};

void append_nothing(DBusMessage *)
{
}

struct BadCall {
    const char *name;
    const char *path;
    const char *interface;
    const char *method;
    std::function<void(DBusMessage *)> append;
    const char *error;
};

void PrintTo(const BadCall &c, std::ostream *os)
{
    *os << c.name;
}

class ServiceRefuses : public testing::TestWithParam<BadCall>
{
};

// Calls of another shape get an error reply, are logged as refused and
// change no state.
TEST_P(ServiceRefuses, WrongCallsGetAnErrorReplyAndChangeNothing)
{
    PrivateBus bus;
    bus.start_service();
    Client client(bus);
    const BadCall &c = GetParam();
    EXPECT_EQ(client.call(c.path, c.interface, c.method, c.append), c.error);
    EXPECT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), "");

    auto calls = bus.service_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].reply, std::string("error:") + c.error);
    EXPECT_EQ(calls[0].locks, -1);
    EXPECT_EQ(calls[0].total, 0);
    EXPECT_EQ(calls[0].screen, "on");
    EXPECT_EQ(calls[1].locks, 1);
    EXPECT_EQ(calls[1].total, 1);
}

auto strings(std::vector<const char *> values)
{
    return [values](DBusMessage *m) {
        for (const char *v : values)
            dbus_message_append_args(m, DBUS_TYPE_STRING, &v, DBUS_TYPE_INVALID);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefuses,
    testing::Values(
        BadCall{"NoArgument", kPath, kName, "aquire_lock", append_nothing, DBUS_ERROR_INVALID_ARGS},
        BadCall{"TwoStrings", kPath, kName, "aquire_lock", strings({"QuorvelTest", "x"}), DBUS_ERROR_INVALID_ARGS},
        BadCall{"Integer", kPath, kName, "release_lock",
                [](DBusMessage *m) {
                    dbus_int32_t v = 1;
                    dbus_message_append_args(m, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
                },
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"UnknownMethod", kPath, kName, "acquire_lock", strings({"QuorvelTest"}), DBUS_ERROR_UNKNOWN_METHOD},
        BadCall{"OtherInterface", kPath, "com.quorvel.other", "aquire_lock", strings({"QuorvelTest"}),
                DBUS_ERROR_UNKNOWN_INTERFACE},
        BadCall{"OtherPath", "/com/quorvel", kName, "aquire_lock", strings({"QuorvelTest"}),
                DBUS_ERROR_UNKNOWN_OBJECT}),
    [](const auto &p) { return p.param.name; });

TEST(ReferenceService, AnswersWithAnEmptyReturnAndIntrospects)
{
    PrivateBus bus;
    bus.start_service();
    Client client(bus);
    EXPECT_EQ(client.call_pm("screen_off", "QuorvelTest"), "");
    EXPECT_EQ(client.last_reply_signature_, "");
    EXPECT_EQ(client.call(kPath, DBUS_INTERFACE_INTROSPECTABLE, "Introspect", append_nothing), "");
    EXPECT_EQ(client.last_reply_signature_, "s");
}

// Locks are counted per tag; a release of a tag not held keeps it at 0 and
// is still logged; the screen follows screen_on and screen_off.
TEST(ReferenceService, CountsLocksByTag)
{
    struct Step {
        const char *method;
        const char *tag;
        int locks;
        int total;
        const char *screen;
    };
    const Step steps[] = {
        {"aquire_lock", "QuorvelTest", 1, 1, "on"},   {"aquire_lock", "QuorvelTest", 2, 2, "on"},
        {"aquire_lock", "other tag", 1, 3, "on"},     {"screen_off", "QuorvelTest", 2, 3, "off"},
        {"release_lock", "QuorvelTest", 1, 2, "off"}, {"release_lock", "never held", 0, 2, "off"},
        {"release_lock", "QuorvelTest", 0, 1, "off"}, {"release_lock", "QuorvelTest", 0, 1, "off"},
        {"screen_on", "QuorvelTest", 0, 1, "on"},     {"release_lock", "other tag", 0, 0, "on"},
    };
    PrivateBus bus;
    bus.start_service();
    Client client(bus);
    for (const Step &s : steps)
        ASSERT_EQ(client.call_pm(s.method, s.tag), "");
    auto calls = bus.service_calls();
    ASSERT_EQ(calls.size(), std::size(steps));
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].method + " " + steps[i].tag);
        EXPECT_EQ(calls[i].method, steps[i].method);
        EXPECT_EQ(calls[i].arg, steps[i].tag);
        EXPECT_EQ(calls[i].locks, steps[i].locks);
        EXPECT_EQ(calls[i].total, steps[i].total);
        EXPECT_EQ(calls[i].screen, steps[i].screen);
        EXPECT_EQ(calls[i].reply, "return");
    }
    EXPECT_EQ(bus.lock_count("other tag"), 0);
    EXPECT_EQ(bus.lock_count("QuorvelTest"), 0);
}

struct CounterLayout {
    const char *layout;
    std::function<std::string(int)> text;
};

void PrintTo(const CounterLayout &c, std::ostream *os)
{
    *os << c.layout;
}

class SimulatedSleep : public testing::TestWithParam<CounterLayout>
{
};

// A sleep is counted each time the last lock goes and the screen is off,
// in whichever order, and only then; the counter file always holds the count.
TEST_P(SimulatedSleep, CountsASleepWhenNoLockIsHeldAndTheScreenIsOff)
{
    PrivateBus bus;
    const std::string counter = bus.dir().at("slp_cnt");
    ServiceOptions o;
    o.sleep_counter = counter;
    o.layout = GetParam().layout;
    o.sleep_count = 41;
    bus.start_service(o);
    EXPECT_EQ(bus.dir().read("slp_cnt"), GetParam().text(41));

    struct Step {
        const char *method;
        int count;
    };
    const Step steps[] = {
        {"aquire_lock", 41},  {"screen_off", 41},   {"release_lock", 42}, // lock last
        {"release_lock", 42}, {"screen_on", 42},    {"aquire_lock", 42},  {"release_lock", 42},
        {"screen_off", 43},                         // screen last
        {"screen_off", 43},   {"release_lock", 43}, // no change: no count
        {"aquire_lock", 43},  {"aquire_lock", 43},  {"release_lock", 43}, {"release_lock", 44},
    };
    Client client(bus);
    for (const Step &s : steps) {
        ASSERT_EQ(client.call_pm(s.method, "QuorvelTest"), "");
        EXPECT_EQ(bus.dir().read("slp_cnt"), GetParam().text(s.count)) << "after " << s.method;
    }
    EXPECT_EQ(bus.service_calls().back().sleeps, 44);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimulatedSleep,
                         testing::Values(CounterLayout{"line", [](int n) { return std::to_string(n) + "\n"; }},
                                         CounterLayout{"keyword",
                                                       [](int n) {
                                                           auto s = std::to_string(n);
                                                           return "suspend_cnt " + s + " total_slp_cnt " + s +
                                                                  " resume_cnt " + s + "\n";
                                                       }}),
                         [](const auto &p) { return std::string(p.param.layout); });

// --delay-ms holds each answer back; the call still succeeds.
TEST(ReferenceService, DelaysItsAnswers)
{
    PrivateBus bus;
    ServiceOptions o;
    o.delay_ms = 300;
    bus.start_service(o);
    Client client(bus);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ReferenceService, PrintsItsVersion)
{
    ScratchDir dir;
    ChildProcess service({{QUORVEL_REFERENCE_PM_SERVICE, "--version"}, {}, dir.at("out"), dir.at("err")});
    EXPECT_EQ(service.wait(10s), 0) << dir.read("err");
    EXPECT_EQ(dir.read("out"), "reference-pm-service " QUORVEL_VERSION "\n");
}

// A suspend delay is a whole number of milliseconds, 0 or more.
TEST(ReferenceService, RefusesABadSuspendDelay)
{
    for (const char *delay : {"-1", "0.5", "soon", ""}) {
        ScratchDir dir;
        ChildProcess service(
            {{QUORVEL_REFERENCE_PM_SERVICE, "--suspend-delay-ms", delay}, {}, dir.at("out"), dir.at("err")});
        EXPECT_EQ(service.wait(10s), 2) << delay;
        EXPECT_NE(dir.read("err").find("--suspend-delay-ms needs a number, not '" + std::string(delay) + "'"),
                  std::string::npos)
            << dir.read("err");
    }
}

// A bus that takes the connection but never answers its Hello: the service
// gives up after the program's call timeout, not libdbus's 25 s, and says why.
TEST(ReferenceService, GivesUpOnABusThatNeverAnswers)
{
    PrivateBus bus(PrivateBus::Start::no_daemon);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = bus.address().substr(std::string("unix:path=").size());
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);

    EXPECT_THROW(bus.start_service(), std::runtime_error);
    EXPECT_NE(bus.service_stderr().find("cannot connect to the bus at " + bus.address() + ": timeout"),
              std::string::npos)
        << bus.service_stderr();
    close(listener);
}

class ServiceStops : public testing::TestWithParam<int>
{
};

// SIGTERM and SIGINT end the service with status 0 and free its name for
// the next one.
TEST_P(ServiceStops, OnTheSignalWithStatusZero)
{
    PrivateBus bus;
    bus.start_service();
    Client client(bus);
    ASSERT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), "");
    auto status = bus.stop_service(5s, GetParam());
    ASSERT_TRUE(status.has_value()) << "the service did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), DBUS_ERROR_SERVICE_UNKNOWN);
    bus.start_service();
    EXPECT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStops, testing::Values(SIGTERM, SIGINT),
                         [](const auto &p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

} // namespace

// A client that leaves the bus takes its locks and the screen-on it asked
// for with it: the service drops them, says so once, and counts the sleep
// that this makes possible.
TEST(LocksOfAClient, DieWithItsConnection)
{
    PrivateBus bus;
    ServiceOptions o;
    o.sleep_counter = bus.dir().at("slp_cnt");
    bus.start_service(o);
    Client stays(bus);
    {
        Client leaves(bus);
        for (const char *method : {"aquire_lock", "aquire_lock", "screen_on"})
            ASSERT_EQ(leaves.call_pm(method, "QuorvelTest"), "");
        ASSERT_EQ(stays.call_pm("aquire_lock", "other"), "");
        ASSERT_EQ(stays.call_pm("release_lock", "QuorvelTest"), "") << "not its lock: changes nothing";
        EXPECT_EQ(bus.service_calls().back().total, 3);
    }
    ASSERT_EQ(stays.call_pm("release_lock", "other"), "");
    auto calls = bus.service_calls();
    EXPECT_EQ(calls.back().total, 0);
    EXPECT_EQ(calls.back().screen, "off");
    EXPECT_EQ(calls.back().sleeps, 1) << "the sleep counted when the last lock went";
    const std::string err = bus.service_stderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(":[0-9.]+ left the bus: dropped 2 wake locks \\(QuorvelTest x2\\) "
                                                  "and the screen-on it asked for\n")))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Waits until the service's standard error holds lines lines that say a
// client left the bus; false after a few seconds.
bool wait_for_drop_lines(const PrivateBus &bus, size_t lines)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const std::string err = bus.service_stderr();
        size_t found = 0;
        for (size_t at = err.find("left the bus"); at != std::string::npos; at = err.find("left the bus", at + 1))
            found++;
        if (found >= lines)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The screen is held per client, as the locks are: on while any client
// holds it on (held once, however often asked), screen_off drops only the
// caller's own, and a client's leaving drops only its own. The screen-on the
// service starts with is no client's: any client's screen call ends it.
TEST(LocksOfAClient, TheScreenIsOnWhileAnyClientHoldsIt)
{
    struct Step {
        int client;         // 0, 1 or 2
        const char *method; // nullptr: the client leaves the bus
        const char *screen; // afterwards
    };
    const Step steps[] = {
        {2, "screen_off", "off"}, {0, "screen_on", "on"}, {0, "screen_on", "on"},  {0, "screen_off", "off"},
        {0, "screen_on", "on"},   {1, "screen_on", "on"}, {0, "screen_off", "on"}, // the other's still holds it
        {2, "screen_off", "on"},                                                   // it never turned it on
        {0, "screen_on", "on"},   {1, "screen_on", "on"}, {1, nullptr, "on"},      // the last asker leaves
        {0, "screen_off", "off"}, {0, "screen_on", "on"}, {0, nullptr, "off"},
    };
    PrivateBus bus;
    bus.start_service();
    std::optional<Client> clients[3];
    for (auto &c : clients)
        c.emplace(bus);
    Client probe(bus);
    size_t left = 0;
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.method != nullptr) {
            ASSERT_EQ(clients[s.client]->call_pm(s.method, "QuorvelTest"), "");
        } else {
            clients[s.client].reset();
            ASSERT_TRUE(wait_for_drop_lines(bus, ++left)) << bus.service_stderr();
            // A call that changes nothing logs the state the leaving left.
            ASSERT_EQ(probe.call_pm("release_lock", "probe"), "");
            clients[s.client].emplace(bus);
        }
        EXPECT_EQ(bus.service_calls().back().screen, s.screen);
    }
}

// Per client, a tag is at most 255 bytes and locks of at most 64 tags are
// held at once: a call past a bound gets LimitsExceeded and changes
// nothing; another lock of a tag held, another client's tags and a tag
// freed again are still taken.
TEST(LocksOfAClient, TagsAreBoundedPerClient)
{
    const std::string longest(255, 't');
    const std::string too_long(256, 't');
    auto tag = [](int i) { return "tag-" + std::to_string(i); };
    PrivateBus bus;
    bus.start_service();
    Client one(bus);
    Client other(bus);
    for (const char *method : {"aquire_lock", "release_lock", "screen_on", "screen_off"})
        EXPECT_EQ(one.call_pm(method, too_long.c_str()), DBUS_ERROR_LIMITS_EXCEEDED) << method;
    auto refused = bus.service_calls().back();
    EXPECT_EQ(refused.reply, std::string("error:") + DBUS_ERROR_LIMITS_EXCEEDED);
    EXPECT_EQ(refused.arg, longest + "...") << "the log shows the bound's bytes of it";
    EXPECT_EQ(refused.screen, "on") << "the refused screen_off changed nothing";
    EXPECT_EQ(one.call_pm("aquire_lock", longest.c_str()), "");
    for (int i = 1; i < 64; i++)
        ASSERT_EQ(one.call_pm("aquire_lock", tag(i).c_str()), "") << i;
    EXPECT_EQ(one.call_pm("aquire_lock", tag(64).c_str()), DBUS_ERROR_LIMITS_EXCEEDED);
    EXPECT_EQ(bus.service_calls().back().total, 64) << "the refused lock is not taken";
    EXPECT_EQ(one.call_pm("aquire_lock", tag(1).c_str()), "") << "a tag it holds";
    EXPECT_EQ(other.call_pm("aquire_lock", tag(64).c_str()), "") << "the bound is per client";
    ASSERT_EQ(one.call_pm("release_lock", longest.c_str()), "");
    EXPECT_EQ(one.call_pm("aquire_lock", tag(64).c_str()), "") << "a tag freed makes room";
    EXPECT_EQ(bus.service_calls().back().total, 66);
}

// The line for a client that leaves with many tags stays one short line:
// it names 8 tags, each cut and escaped (a line feed in a tag too), and
// counts the others.
TEST(LocksOfAClient, TheDropLineIsBounded)
{
    PrivateBus bus;
    bus.start_service();
    {
        Client leaves(bus);
        const std::string with_line_feed = "0\n" + std::string(253, 'b');
        ASSERT_EQ(leaves.call_pm("aquire_lock", with_line_feed.c_str()), "");
        for (int i = 1; i < 64; i++)
            ASSERT_EQ(leaves.call_pm("aquire_lock", (std::to_string(100 + i) + std::string(252, 'x')).c_str()), "");
    }
    ASSERT_TRUE(wait_for_drop_lines(bus, 1)) << bus.service_stderr();
    const std::string err = bus.service_stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_LT(err.size(), 1024u) << err;
    EXPECT_NE(err.find("dropped 64 wake locks (0%0A" + std::string(62, 'b') + "..., 101x"), std::string::npos) << err;
    EXPECT_NE(err.find(" and 56 more tags)"), std::string::npos) << err;
}

// quorvel killed in an awake phase (a farm's timeout, the OOM killer) leaves
// no lock behind: the next run's sleeps all happen.
TEST(LocksOfAClient, AKilledRunDoesNotKeepTheNextOneAwake)
{
    SimRun run;
    run.configure_counter(kLineCounter);
    run.start_service();
    run.start({"-s", "1", "-w", "30", "-n", "3"});
    ASSERT_TRUE(run.bus.wait_for_calls(2, 10s)) << "no start-up wake lock";
    ASSERT_EQ(run.bus.lock_count(), 1);
    run.process().signal(SIGKILL);
    ASSERT_EQ(run.wait(5s), 128 + SIGKILL);

    // The service says it dropped the lock once the sleep this allows has
    // been counted and the counter file rewritten: the count read after the
    // line is the one the next run starts from.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (run.bus.service_stderr().find("left the bus") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(run.bus.service_stderr().find("left the bus: dropped 1 wake lock (QuorvelTest) and the screen-on"),
              std::string::npos)
        << run.bus.service_stderr();
    const long before = std::stol(run.root.read(kLineCounter));

    run.start({"-s", "1", "-w", "1", "-n", "3"});
    ASSERT_EQ(run.wait(run_bound(1, 1, 3)), 0) << run.output();
    std::vector<long> counts;
    std::regex count_line("s_sleep_cnt= (-?[0-9]+)");
    for (const std::string &line : run.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, count_line))
            counts.push_back(std::stol(m[1]));
    }
    EXPECT_EQ(counts, (std::vector<long>{before + 1, before + 2})) << "every sleep of the second run confirmed";
}

// --suspend against plain files in place of /sys/power: the handshake and
// "mem" come a moment after the last lock went with the screen off, whoever
// left the bus since, unless a lock is taken meanwhile.
class SuspendMode : public testing::Test
{
  protected:
    void SetUp() override
    {
        bus.dir().write("power/wakeup_count", "5\n");
        bus.dir().write("power/state", "freeze mem\n");
    }
    void start(std::vector<std::string> more = {})
    {
        ServiceOptions o;
        o.extra_args = {"--suspend", "--power-dir", bus.dir().at("power")};
        o.extra_args.insert(o.extra_args.end(), more.begin(), more.end());
        bus.start_service(o);
    }

    // What the service wrote to the state file, after waiting well past its
    // delay before a suspend.
    std::string written_after_delay()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return bus.dir().read("power/state").substr(std::string("freeze mem\n").size());
    }

    PrivateBus bus;
};

TEST_F(SuspendMode, SuspendsOnceTheLastLockIsGoneWithTheScreenOff)
{
    start();
    Client client(bus);
    for (const char *method : {"aquire_lock", "screen_on", "release_lock"})
        ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    EXPECT_EQ(written_after_delay(), "") << "suspended with the screen on";
    ASSERT_EQ(client.call_pm("screen_off", "QuorvelTest"), "");
    EXPECT_EQ(written_after_delay(), "mem");
    EXPECT_NE(bus.service_stderr().find("suspending: wakeup count 5, writing mem to"), std::string::npos)
        << bus.service_stderr();
    EXPECT_EQ(bus.dir().read("power/wakeup_count"), "5\n") << "the count written back";
}

// --suspend-delay-ms sets the wait from the release to the suspend.
TEST_F(SuspendMode, WaitsTheSuspendDelayItIsGiven)
{
    start({"--suspend-delay-ms", "2000"});
    Client client(bus);
    for (const char *method : {"release_lock", "screen_off"})
        ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    EXPECT_EQ(written_after_delay(), "") << "suspended before the 2 s delay";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(written_after_delay(), "mem");
}

// A delay of 0 is taken: the service suspends as soon as it may, as an
// eager power manager does.
TEST_F(SuspendMode, SuspendsAtOnceWithNoDelay)
{
    start({"--suspend-delay-ms", "0"});
    Client client(bus);
    for (const char *method : {"release_lock", "screen_off"})
        ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    EXPECT_EQ(written_after_delay(), "mem");
}

TEST_F(SuspendMode, ALockTakenMeanwhileCancels)
{
    start();
    Client client(bus);
    for (const char *method : {"release_lock", "screen_off", "aquire_lock"})
        ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    EXPECT_EQ(written_after_delay(), "");
    EXPECT_NE(bus.service_stderr().find("suspend cancelled: aquire_lock came first"), std::string::npos)
        << bus.service_stderr();
}

// The end of a run: the tester releases and exits at once; the machine
// still sleeps (whatever ends the run has to leave a wake-up armed).
TEST_F(SuspendMode, SuspendsAlsoWhenTheReleasingClientHasLeft)
{
    start();
    {
        Client client(bus);
        for (const char *method : {"release_lock", "screen_off"})
            ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    }
    EXPECT_EQ(written_after_delay(), "mem");
}

// A client killed while it holds the lock lets the machine sleep.
TEST_F(SuspendMode, SuspendsWhenTheHolderLeaves)
{
    start();
    {
        Client client(bus);
        for (const char *method : {"screen_off", "aquire_lock"})
            ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    }
    EXPECT_EQ(written_after_delay(), "mem");
}

// A release from a client that holds no lock of the tag releases nothing:
// the other client's lock still keeps the machine awake.
TEST_F(SuspendMode, AReleaseByAClientHoldingNoLockKeepsAnothersLock)
{
    start();
    Client holder(bus);
    Client other(bus);
    for (const char *method : {"aquire_lock", "screen_off"})
        ASSERT_EQ(holder.call_pm(method, "QuorvelTest"), "");
    ASSERT_EQ(other.call_pm("release_lock", "QuorvelTest"), "");
    EXPECT_EQ(bus.service_calls().back().locks, 1);
    EXPECT_EQ(bus.service_calls().back().total, 1);
    EXPECT_EQ(written_after_delay(), "") << "suspended while a client holds its lock";
}

// The read of wakeup_count blocks while a kernel wakeup source is active
// (here a FIFO that holds it until the test writes the count). The service
// goes on answering meanwhile, and a lock taken then cancels the attempt:
// neither the count nor "mem" is written.
TEST_F(SuspendMode, AnswersWhileTheCountIsReadAndALockTakenThenCancels)
{
    make_fifo(bus.dir().at("power/wakeup_count"));
    start();
    Client client(bus);
    for (const char *method : {"release_lock", "screen_off"})
        ASSERT_EQ(client.call_pm(method, "QuorvelTest"), "");
    std::this_thread::sleep_for(1000ms); // well past the delay: the read has begun

    EXPECT_EQ(client.call_pm("aquire_lock", "QuorvelTest"), "") << "no answer while the count is read";
    int kernel = open(bus.dir().at("power/wakeup_count").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(kernel, 0);
    ASSERT_EQ(write(kernel, "5\n", 2), 2);
    EXPECT_EQ(written_after_delay(), "") << "suspended with a lock held";
    char back[16];
    EXPECT_EQ(read(kernel, back, sizeof back), -1) << "the count was written back";
    close(kernel);
    EXPECT_NE(bus.service_stderr().find("suspend cancelled: aquire_lock came first"), std::string::npos)
        << bus.service_stderr();
}

struct BadPowerDir {
    const char *name;
    std::function<void(const ScratchDir &)> spoil;
    const char *cause;
};

void PrintTo(const BadPowerDir &c, std::ostream *os)
{
    *os << c.name;
}

class SuspendModeRefusesToStart : public SuspendMode, public testing::WithParamInterface<BadPowerDir>
{
};

// The power files are opened at start-up: what --suspend cannot use ends
// the service with the cause, before it takes the name.
TEST_P(SuspendModeRefusesToStart, WithTheCause)
{
    GetParam().spoil(bus.dir());
    EXPECT_THROW(start(), std::runtime_error);
    EXPECT_NE(bus.service_stderr().find(GetParam().cause), std::string::npos) << bus.service_stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendModeRefusesToStart,
    testing::Values(BadPowerDir{"NoWakeupCount", [](const ScratchDir &d) { d.remove("power/wakeup_count"); },
                                "power/wakeup_count: No such file or directory"},
                    BadPowerDir{"NoState", [](const ScratchDir &d) { d.remove("power/state"); },
                                "power/state: No such file or directory"},
                    BadPowerDir{"NoMem", [](const ScratchDir &d) { d.write("power/state", "freeze standby\n"); },
                                "does not offer mem (it offers \"freeze standby\n\")"},
                    BadPowerDir{"EmptyState", [](const ScratchDir &d) { d.write("power/state", ""); },
                                "does not offer mem"}),
    [](const auto &p) { return p.param.name; });
