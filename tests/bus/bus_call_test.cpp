// bus_call itself: what it refuses, what it hands out, and that repeated
// calls keep no descriptors.
#include "bus_call.h"
#include "private_bus.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Exercises bus_call against a PrivateBus that each test creates for itself, so the recorded calls
// and the error replies belong to that test alone. Tests that need an answer start the service
// first; the others rely on the bus refusing the call. Results are checked from both ends: the
// status, error text and handed-out pointers on the caller's side, and the calls the service
// recorded on the other.
const char kName[] = QUORVEL_PM_BUS_NAME;
const char kPath[] = QUORVEL_PM_OBJECT_PATH;
const int kString[] = {DBUS_TYPE_STRING};

// Counts the entries of /proc/self/fd other than "." and "..". The descriptor opendir itself holds
// is counted too, but in every call alike, so only differences between two results mean something.
int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

// One refused call: the arguments of bus_call that vary between cases. type becomes the only
// element of the type array and value the one variadic argument.
struct Refused {
    const char *name;
    const char *destination;
    const char *path;
    const char *interface;
    const char *method;
    int type;
    const char *value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refused; without it a failing case would be printed as raw bytes.
void PrintTo(const Refused &c, std::ostream *os)
{
    *os << c.name;
}

class BusCallRefuses : public testing::TestWithParam<Refused>
{
};

// Bad input is a negative status with a reason, never an abort (libdbus
// aborts on invalid names), and sends nothing.
TEST_P(BusCallRefuses, BadInputGivesANegativeStatusAndSendsNothing)
{
    PrivateBus bus;
    // The service has to be running, or the count of recorded calls below could not show that the
    // refused call was never sent.
    bus.start_service();
    const Refused &c = GetParam();
    const int types[] = {c.type};
    // Both places start as non-null markers that are never dereferenced, so the null checks below
    // pass only if bus_call itself clears them.
    DBusMessage *reply = reinterpret_cast<DBusMessage *>(1);
    DBusConnection *conn = reinterpret_cast<DBusConnection *>(1);
    EXPECT_LT(bus_call(DBUS_BUS_SYSTEM, c.destination, c.path, c.interface, c.method, &reply, &conn, types, 1, c.value),
              0);
    EXPECT_STRNE(bus_call_error(), "");
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(conn, nullptr);
    // A good call afterwards is the first and only one the service sees.
    ASSERT_EQ(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "screen_on", nullptr, nullptr, kString, 1, "QuorvelTest"),
              0)
        << bus_call_error();
    auto calls = bus.service_calls();
    // An assertion rather than an expectation, because calls[0] must exist before it is read.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "screen_on");
}

// Outside the three type rows, each row spoils one argument of an otherwise good call; the type
// rows also pass a null value. A bus or interface name needs at least two labels, an object path
// starts with a slash and does not end with one, and a method name holds no dot. The lambda makes
// the row's name the test's suffix, so names must be unique and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusCallRefuses,
    testing::Values(Refused{"IntegerType", kName, kPath, kName, "aquire_lock", DBUS_TYPE_INT32, nullptr},
                    Refused{"VariantType", kName, kPath, kName, "aquire_lock", DBUS_TYPE_VARIANT, nullptr},
                    Refused{"ZeroType", kName, kPath, kName, "aquire_lock", 0, nullptr},
                    Refused{"NullString", kName, kPath, kName, "aquire_lock", DBUS_TYPE_STRING, nullptr},
                    Refused{"StringNotUtf8", kName, kPath, kName, "aquire_lock", DBUS_TYPE_STRING, "\xff\xfe"},
                    Refused{"DestinationWithBlank", "com.quorvel.power manager", kPath, kName, "aquire_lock",
                            DBUS_TYPE_STRING, "QuorvelTest"},
                    Refused{"DestinationOneLabel", "powermanagerservice", kPath, kName, "aquire_lock", DBUS_TYPE_STRING,
                            "QuorvelTest"},
                    Refused{"EmptyDestination", "", kPath, kName, "aquire_lock", DBUS_TYPE_STRING, "QuorvelTest"},
                    Refused{"RelativePath", kName, "com/quorvel/powermanagerservice", kName, "aquire_lock",
                            DBUS_TYPE_STRING, "QuorvelTest"},
                    Refused{"PathTrailingSlash", kName, "/com/quorvel/", kName, "aquire_lock", DBUS_TYPE_STRING,
                            "QuorvelTest"},
                    Refused{"InterfaceOneLabel", kName, kPath, "powermanagerservice", "aquire_lock", DBUS_TYPE_STRING,
                            "QuorvelTest"},
                    Refused{"MethodWithDot", kName, kPath, kName, "aquire.lock", DBUS_TYPE_STRING, "QuorvelTest"},
                    Refused{"NullMethod", kName, kPath, kName, nullptr, DBUS_TYPE_STRING, "QuorvelTest"}),
    [](const auto &p) { return p.param.name; });

TEST(BusCall, UnknownBusTypeAndBadTypeCountAreRefused)
{
    PrivateBus bus;
    // libdbus numbers its bus types 0 to 2, so 7 names no bus.
    EXPECT_LT(bus_call(static_cast<DBusBusType>(7), kName, kPath, kName, "aquire_lock", nullptr, nullptr, kString, 1,
                       "QuorvelTest"),
              0);
    // A count of -1 comes with no variadic argument, and the next call claims one type but gives
    // no array to read it from.
    EXPECT_LT(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "aquire_lock", nullptr, nullptr, kString, -1), 0);
    EXPECT_LT(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "aquire_lock", nullptr, nullptr, nullptr, 1), 0);
}

// With null places a thousand calls keep no descriptor: neither the
// connection (reused) nor anything per call.
TEST(BusCall, ThousandCallsWithNullPlacesKeepNoDescriptors)
{
    PrivateBus bus;
    bus.start_service();
    // This call opens the connection before the baseline is taken; otherwise its descriptor would
    // look like a leak.
    ASSERT_EQ(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "screen_on", nullptr, nullptr, kString, 1, "QuorvelTest"),
              0)
        << bus_call_error();
    const int before = open_descriptors();
    int failed = 0;
    // Failures are counted and checked once after the loop, so a broken bus gives one message
    // instead of a thousand.
    for (int i = 0; i < 1000; i++)
        failed += bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, i % 2 ? "screen_on" : "screen_off", nullptr, nullptr,
                           kString, 1, "QuorvelTest") != 0;
    EXPECT_EQ(failed, 0) << bus_call_error();
    EXPECT_EQ(open_descriptors(), before);
    // The 1000 calls of the loop and the one made before the baseline.
    EXPECT_EQ(bus.service_calls().size(), 1001u);
}

// Failing calls (no service: an error reply from the bus) keep none either.
TEST(BusCall, ThousandFailingCallsKeepNoDescriptors)
{
    PrivateBus bus;
    // Even a failing call has to reach the bus to get its error reply, so the connection is
    // already open when the baseline is counted.
    ASSERT_LT(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "screen_on", nullptr, nullptr, kString, 1, "QuorvelTest"),
              0);
    const int before = open_descriptors();
    // The first unexpected success ends the test, so the comparison after the loop covers failing
    // calls only.
    for (int i = 0; i < 1000; i++)
        ASSERT_LT(
            bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "screen_on", nullptr, nullptr, kString, 1, "QuorvelTest"),
            0);
    EXPECT_EQ(open_descriptors(), before);
}

// With places given, the caller gets the method return and a connected
// connection, each with a reference of its own.
TEST(BusCall, HandsOutTheReplyAndTheConnection)
{
    PrivateBus bus;
    bus.start_service();
    DBusMessage *reply = nullptr;
    DBusConnection *conn = nullptr;
    ASSERT_EQ(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "aquire_lock", &reply, &conn, kString, 1, "QuorvelTest"),
              0)
        << bus_call_error();
    ASSERT_NE(reply, nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // An empty signature means that the reply carries no values.
    EXPECT_STREQ(dbus_message_get_signature(reply), "");
    EXPECT_TRUE(dbus_connection_get_is_connected(conn));
    auto calls = bus.service_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The sender the service saw is the unique name of the handed-out connection, which shows it
    // is the one that carried the call.
    EXPECT_EQ(calls[0].sender, dbus_bus_get_unique_name(conn));
    // The caller gives back its own two references; the connection is only unreferenced, not
    // closed, since bus_call goes on using it.
    dbus_message_unref(reply);
    dbus_connection_unref(conn);

    // The connection stays usable for bus_call after the caller's unref.
    EXPECT_EQ(
        bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "release_lock", nullptr, nullptr, kString, 1, "QuorvelTest"), 0)
        << bus_call_error();
}

// A failed call leaves both places null.
TEST(BusCall, FailedCallHandsOutNothing)
{
    PrivateBus bus;
    // Non-null markers again: a place that bus_call left untouched would fail the checks below.
    DBusMessage *reply = reinterpret_cast<DBusMessage *>(1);
    DBusConnection *conn = reinterpret_cast<DBusConnection *>(1);
    EXPECT_LT(bus_call(DBUS_BUS_SYSTEM, kName, kPath, kName, "aquire_lock", &reply, &conn, kString, 1, "QuorvelTest"),
              0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(conn, nullptr);
    // rfind with position 0 can match only at the start, so 0 means that the text begins with this
    // error name and the separator. The wording after it, which comes from the bus, is left open.
    EXPECT_EQ(std::string(bus_call_error()).rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u)
        << bus_call_error();
}

} // namespace
