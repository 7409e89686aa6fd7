/*
 * Runs one simulated platform per SimRun: the bus service and the program share a root directory,
 * and the program's output goes to log files inside it. start must come before wait, process or
 * wait_for_output, which use process_ unchecked. Output is read afresh from the log file on each
 * call, so lines, report and the polling loop see whatever has been written so far. wait also
 * checks the finished log against the report parser, so a test can fail there without an assertion
 * of its own.
 */
#include "sim_run.h"

#include "capture.h"
#include "expected_log.h"
#include "parse_log.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

const char *const kLineCounter = "/proc/qelt-debugstat/slp_cnt";
const char *const kKeywordCounter = "/proc/qelt_pdbg/slp_info/AP";

SimRun::SimRun() = default;

void SimRun::configure_counter(const std::string &device_path)
{
    root.write("/etc/quorveltest/quorveltest.ini", "[Property]\nsleep_cnt_file = " + device_path + "\n");
}

void SimRun::start_service(const std::string &device_path, ServiceOptions options)
{
    // The sleep_counter and layout a caller puts in options are overwritten here; both follow from
    // device_path. A path other than the exact keyword one gets the line layout.
    root.mkdir(std::filesystem::path(device_path).parent_path().string());
    options.sleep_counter = root.at(device_path);
    options.layout = device_path == kKeywordCounter ? "keyword" : "line";
    bus.start_service(options);
}

void SimRun::start(const std::vector<std::string> &args, const std::vector<std::string> &prefix)
{
    ChildProcess::Options options;
    // With a prefix ending in sh -c SCRIPT sh, the last word becomes $0, and the program and its
    // args become "$@".
    options.argv = prefix;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_path = root.at("/quorvel.log");
    options.stderr_path = root.at("/quorvel.err");
    // Taken before the child is created, so elapsed includes the time to spawn it.
    started_ = std::chrono::steady_clock::now();
    process_ = std::make_unique<ChildProcess>(options);
}

namespace
{

// The ending that quorvel's exit status stands for, if it says one.
std::optional<quorvel_report::Ending> ending_of(int status)
{
    switch (status) {
    case 0:
        return quorvel_report::Ending::finished;
    case 255:
        return quorvel_report::Ending::startup_failed;
    case 128 + SIGINT:
    case 128 + SIGTERM:
    case 128 + SIGHUP:
        return quorvel_report::Ending::interrupted;
    // A status such as 74 says nothing about the ending, so the comparison of endings is skipped.
    default:
        return std::nullopt;
    }
}

// Every line the program printed is one of the report's grammar, and the
// report reads the end of the last run (runs started one after the other
// write to the same log) as the exit status tells it. Output that is no log
// at all (the help, or nothing when standard output was closed) is left to
// the test that asked for it.
void expect_report_reads(const quorvel_report::Report &report, int status, const std::string &log)
{
    if (!report.is_quorvel_log())
        return;
    for (const auto &run : report.runs)
        EXPECT_EQ(run.unrecognised, 0) << "quorvel-report does not know this line of the log: "
                                       << (run.unrecognised_lines.empty() ? "" : run.unrecognised_lines[0].text) << "\n"
                                       << log;
    auto ending = ending_of(status);
    if (ending && !report.runs.empty()) {
        EXPECT_STREQ(quorvel_report::ending_name(report.runs.back().ending), quorvel_report::ending_name(*ending))
            << "exit status " << status << "\n"
            << log;
    }
}

} // namespace

std::optional<int> SimRun::wait(std::chrono::milliseconds timeout)
{
    auto status = process_->wait(timeout);
    // On a timeout the log is not parsed, as its last line may be half written.
    if (status)
        expect_report_reads(report(), *status, output());
    return status;
}

quorvel_report::Report SimRun::report() const
{
    return quorvel_report::parse_log(output());
}

bool SimRun::wait_for_output(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos)
            return true;
        // The program may have written text and ended between the read above and this check, so
        // the log is read once more.
        if (!process_->running())
            return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::chrono::duration<double> SimRun::elapsed() const
{
    return std::chrono::steady_clock::now() - started_;
}

std::string SimRun::output() const
{
    return root.read("/quorvel.log");
}

std::vector<std::string> SimRun::lines() const
{
    return split_lines(mask_time_stamps(output()));
}

std::vector<std::string> SimRun::called_methods() const
{
    std::vector<std::string> methods;
    for (const auto &call : bus.service_calls())
        methods.push_back(call.method);
    return methods;
}

std::chrono::milliseconds run_bound(int sleep_time, int wakeup_time, int counts)
{
    // There is a sleep only between wakeups, hence counts - 1: for (1, 1, 2) the bound is 1 + 2 +
    // 1 + 10 = 14 seconds.
    return std::chrono::seconds(1 + counts * wakeup_time + (counts - 1) * sleep_time + 10);
}

namespace
{

DBusMessage *call_bus(DBusConnection *conn, const char *method, const char *arg)
{
    DBusMessage *msg = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (arg != nullptr)
        dbus_message_append_args(msg, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    // Waits up to 5000 ms. An error reply also comes back as null, so asking for the owner of an
    // unowned name throws: the service must be running. The caller must unref the reply.
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, nullptr);
    dbus_message_unref(msg);
    if (reply == nullptr)
        throw std::runtime_error(std::string("the bus did not answer ") + method);
    return reply;
}

} // namespace

std::vector<std::string> stray_connections(const PrivateBus &bus)
{
    // A private connection may be closed here; a shared one belongs to libdbus and must not be.
    DBusConnection *conn = dbus_connection_open_private(bus.address().c_str(), nullptr);
    if (conn == nullptr || !dbus_bus_register(conn, nullptr))
        throw std::runtime_error("cannot connect to " + bus.address());
    const std::string self = dbus_bus_get_unique_name(conn);

    DBusMessage *owner = call_bus(conn, "GetNameOwner", QUORVEL_PM_BUS_NAME);
    const char *service = "";
    dbus_message_get_args(owner, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
    // service points into the message, so it is copied before the unref.
    const std::string service_name = service;
    dbus_message_unref(owner);

    DBusMessage *names = call_bus(conn, "ListNames", nullptr);
    char **list = nullptr;
    int count = 0;
    dbus_message_get_args(names, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count, DBUS_TYPE_INVALID);
    std::vector<std::string> stray;
    // Unique names start with ':'; well-known names are skipped, as they are only aliases of a
    // connection.
    for (int i = 0; i < count; i++)
        if (list[i][0] == ':' && list[i] != self && list[i] != service_name)
            stray.emplace_back(list[i]);
    dbus_free_string_array(list);
    dbus_message_unref(names);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return stray;
}
