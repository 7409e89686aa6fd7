// get_wake_lock and release_wake_lock against the reference service on a
// private system bus, and against a bus without it, without a bus, with a
// service that does not answer or refuses, and across a bus restart.
#include "bus_test_support.h"
#include "private_bus.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{

using namespace std::chrono_literals;

const char kName[] = QUORVEL_PM_BUS_NAME;
const char kPath[] = QUORVEL_PM_OBJECT_PATH;

class ClientCalls : public testing::TestWithParam<Operation>
{
};

// Each operation makes exactly its two calls, in order, on the service's
// name, path and interface, with the one string "QuorvelTest", from one
// connection, and prints exactly its lines.
TEST_P(ClientCalls, MakeExactlyTwoCallsInOrderAndPrintTheirLines)
{
    PrivateBus bus;
    bus.start_service();

    auto lines = run_operation(GetParam());
    expect_lines(lines, operation_lines(GetParam()));

    auto calls = bus.service_calls();
    auto methods = operation_methods(GetParam());
    ASSERT_EQ(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(methods[i]);
        EXPECT_EQ(calls[i].method, methods[i]);
        EXPECT_EQ(calls[i].destination, kName);
        EXPECT_EQ(calls[i].path, kPath);
        EXPECT_EQ(calls[i].interface, kName);
        EXPECT_EQ(calls[i].signature, "s");
        EXPECT_EQ(calls[i].arg, "QuorvelTest");
        EXPECT_EQ(calls[i].reply, "return");
    }
    EXPECT_EQ(calls[0].sender, calls[1].sender);
}

INSTANTIATE_TEST_SUITE_P(Operations, ClientCalls, testing::Values(Operation::get, Operation::release),
                         [](const auto &p) { return p.param == Operation::get ? "get" : "release"; });

// A cycle's worth of operations leaves the service's state as the cycle
// means it: lock held and screen on after get, neither after release.
TEST(ClientState, LockAndScreenFollowTheOperations)
{
    PrivateBus bus;
    bus.start_service();
    for (int round = 0; round < 2; round++) {
        run_operation(Operation::get);
        EXPECT_EQ(bus.lock_count(), 1);
        EXPECT_EQ(bus.screen(), "on");
        run_operation(Operation::release);
        EXPECT_EQ(bus.lock_count(), 0);
        EXPECT_EQ(bus.screen(), "off");
    }
    EXPECT_EQ(bus.service_calls().size(), 8u);
}

struct Unreachable {
    const char *name;
    PrivateBus::Start start;
    std::string why; // the "-E-" line's text, up to where it depends on the machine
};

void PrintTo(const Unreachable &c, std::ostream *os)
{
    *os << c.name;
}

class ClientUnreachable : public testing::TestWithParam<Unreachable>
{
};

// Without the service, or without a bus, every line still comes in order,
// each call adds its "-E-" line, and nothing waits for the timeout.
TEST_P(ClientUnreachable, PrintsEveryLineAndTheErrorsWithoutWaiting)
{
    PrivateBus bus(GetParam().start);
    for (Operation op : {Operation::get, Operation::release}) {
        auto methods = operation_methods(op);
        std::chrono::milliseconds elapsed;
        auto lines = run_operation(op, &elapsed);
        expect_lines(lines, operation_lines(op, {{methods[0], GetParam().why}, {methods[1], GetParam().why}}));
        EXPECT_LT(elapsed, kBusTimeout) << "two failing calls waited for a timeout";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUnreachable,
    testing::Values(Unreachable{"NoService", PrivateBus::Start::daemon,
                                std::string("org.freedesktop.DBus.Error.ServiceUnknown: The name ") + kName + " *"},
                    Unreachable{"NoBus", PrivateBus::Start::no_daemon,
                                "org.freedesktop.DBus.Error.FileNotFound: Failed to connect to socket *"}),
    [](const auto &p) { return p.param.name; });

// A service that never answers a call, or answers it after the timeout:
// the call fails with "timeout" after about the timeout, the next call on
// the same connection gets its own answer, and the late one confuses nothing.
struct Slow {
    const char *name;
    ServiceOptions options;
};

void PrintTo(const Slow &c, std::ostream *os)
{
    *os << c.name;
}

class ClientTimeout : public testing::TestWithParam<Slow>
{
};

TEST_P(ClientTimeout, CallFailsAfterTheTimeoutAndTheNextCallWorks)
{
    PrivateBus bus;
    bus.start_service(GetParam().options);

    std::chrono::milliseconds elapsed;
    auto lines = run_operation(Operation::get, &elapsed);
    expect_lines(lines, operation_lines(Operation::get, {{"aquire_lock", "timeout"}}));
    EXPECT_GE(elapsed, kBusTimeout - 50ms);
    EXPECT_LT(elapsed, 3 * kBusTimeout);

    // Past any late reply to aquire_lock.
    std::this_thread::sleep_for(kBusTimeout);
    expect_lines(run_operation(Operation::release), operation_lines(Operation::release));
    auto calls = bus.service_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].method, "screen_off");
    EXPECT_EQ(calls[3].total, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientTimeout,
                         testing::Values(Slow{"NeverAnswers",
                                              [] {
                                                  ServiceOptions o;
                                                  o.never_answer = true;
                                                  o.fault_methods = {"aquire_lock"};
                                                  return o;
                                              }()},
                                         Slow{"AnswersLate",
                                              [] {
                                                  ServiceOptions o;
                                                  o.delay_ms = static_cast<int>(kBusTimeout.count() * 3 / 2);
                                                  o.fault_methods = {"aquire_lock"};
                                                  return o;
                                              }()}),
                         [](const auto &p) { return p.param.name; });

// A service that leaves the bus during a call: the bus answers at once,
// and the "-E-" line says so instead of "timeout".
TEST(ClientServiceGone, ServiceEndingDuringACallIsNoTimeout)
{
    PrivateBus bus;
    ServiceOptions o;
    o.never_answer = true;
    o.fault_methods = {"aquire_lock"};
    bus.start_service(o);
    std::thread killer([&] {
        bus.wait_for_calls(1);
        bus.kill_service();
    });
    std::chrono::milliseconds elapsed;
    auto lines = run_operation(Operation::get, &elapsed);
    killer.join();
    const std::string why = "org.freedesktop.DBus.Error.ServiceUnknown: *";
    expect_lines(lines, operation_lines(Operation::get, {{"aquire_lock", "org.freedesktop.DBus.Error.NoReply: *"},
                                                         {"screen_on", why}}));
    EXPECT_LT(elapsed, kBusTimeout);
}

// An error reply names the error and its message in the "-E-" line.
TEST(ClientErrorReply, ErrorNameAndMessageAppearInTheErrorLine)
{
    PrivateBus bus;
    ServiceOptions o;
    o.error = "com.quorvel.Error.Refused";
    o.error_message = "no locks today";
    bus.start_service(o);
    const std::string why = "com.quorvel.Error.Refused: no locks today";
    expect_lines(run_operation(Operation::get),
                 operation_lines(Operation::get, {{"aquire_lock", why}, {"screen_on", why}}));
    EXPECT_EQ(bus.service_calls().size(), 2u);
}

// The bus daemon stopped and started again on the same address: calls
// while it is gone fail at once, the process lives on, and the calls after
// its return succeed on a new connection.
TEST(ClientBusRestart, LaterCallSucceedsAfterTheBusCameBack)
{
    PrivateBus bus;
    bus.start_service();
    expect_lines(run_operation(Operation::get), operation_lines(Operation::get));

    bus.stop_daemon();
    auto status = bus.stop_service(5s, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << "the service should end when its bus goes away";

    std::chrono::milliseconds elapsed;
    auto lines = run_operation(Operation::release, &elapsed);
    const std::string why = "org.freedesktop.DBus.Error.FileNotFound: *";
    expect_lines(lines, operation_lines(Operation::release, {{"release_lock", why}, {"screen_off", why}}));
    EXPECT_LT(elapsed, kBusTimeout);

    bus.start_daemon();
    bus.start_service();
    expect_lines(run_operation(Operation::get), operation_lines(Operation::get));
    expect_lines(run_operation(Operation::release), operation_lines(Operation::release));

    auto calls = bus.service_calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2].method, "aquire_lock");
    EXPECT_EQ(calls[2].locks, 1);
    EXPECT_EQ(calls[5].method, "screen_off");
}

// The daemon restarted between two calls with no failing call in between:
// the first call after the restart already succeeds.
TEST(ClientBusRestart, FirstCallAfterARestartSucceeds)
{
    PrivateBus bus;
    bus.start_service();
    expect_lines(run_operation(Operation::get), operation_lines(Operation::get));
    bus.stop_daemon();
    bus.stop_service();
    bus.start_daemon();
    bus.start_service();
    expect_lines(run_operation(Operation::release), operation_lines(Operation::release));
    EXPECT_EQ(bus.service_calls().size(), 4u);
}

} // namespace
