/*
 * Runs a D-Bus daemon and a power manager service as child processes around one scratch directory,
 * which holds the socket, the configuration, the output files and the service log. The constructor
 * writes the configuration, points the bus address variable of this process at the socket and then
 * starts the daemon. The service connects to that address, so it is started after the daemon and
 * stopped before it. A start counts as done once the child has left its sign in a file, which is
 * polled while the child runs. Questions about calls, locks and the screen are answered by parsing
 * the service log anew.
 */
#include "private_bus.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

const char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr auto kStartTimeout = std::chrono::seconds(10);

// A file that is missing gives an empty string, so callers can poll a file that the child has yet
// to create.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits until ready() holds, as long as the child runs.
bool wait_while_running(ChildProcess &child, const std::function<bool()> &ready)
{
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        if (!child.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The deadline may pass during the last sleep, so the condition gets one final look.
    return ready();
}

} // namespace

PrivateBus::PrivateBus(Start start)
{
    // The socket path is fixed here for the life of the object, so a daemon started again listens
    // at the same address.
    address_ = "unix:path=" + dir_.at("system_bus_socket");
    service_log_ = dir_.at("service.log");

    // The project's system-bus configuration, and for a tester who is not
    // root (whom the service's policy lets own the name) a hole for him.
    std::string config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n  <listen>" +
                         address_ + "</listen>\n  <include>" QUORVEL_TEST_BUS_CONFIG "</include>\n";
    if (geteuid() != 0) {
        struct passwd *pw = getpwuid(geteuid());
        // Without a passwd entry for the user no policy is added, and the included configuration
        // alone decides who may own the name.
        if (pw != nullptr)
            config += std::string("  <policy user=\"") + pw->pw_name +
                      "\">\n    <allow own=\"" QUORVEL_PM_BUS_NAME "\"/>\n  </policy>\n";
    }
    config += "</busconfig>\n";
    dir_.write("bus.conf", config);
    config_ = dir_.at("bus.conf");

    // Left without a value when the variable was unset, so that the destructor can tell "unset"
    // from "set to an empty string".
    if (const char *old = getenv(kAddressVariable))
        saved_address_ = old;
    setenv(kAddressVariable, address_.c_str(), 1);
    if (start == Start::daemon)
        start_daemon();
}

PrivateBus::~PrivateBus()
{
    // The service goes first, while its bus is still there. Both children are gone before the
    // members are destroyed, so the scratch directory is not removed under a running process.
    service_.reset();
    daemon_.reset();
    if (saved_address_)
        setenv(kAddressVariable, saved_address_->c_str(), 1);
    else
        unsetenv(kAddressVariable);
}

std::pair<std::string, std::string> PrivateBus::env() const
{
    return {kAddressVariable, address_};
}

void PrivateBus::start_daemon()
{
    if (daemon_ && daemon_->running())
        throw std::logic_error("the private bus daemon runs already");
    // Every start gets its own output file (daemon-1.out, then daemon-2.out). With a shared one,
    // the address line of an earlier daemon could make a new one look ready too soon.
    std::string out = dir_.at("daemon-" + std::to_string(++daemon_starts_) + ".out");
    ChildProcess::Options options;
    // With --nofork the daemon stays the process that was started, so running() and the signals
    // concern the daemon itself. The address goes to descriptor 1, which is the file polled below.
    options.argv = {QUORVEL_DBUS_DAEMON, "--config-file=" + config_, "--nofork", "--nopidfile", "--print-address=1"};
    options.stdout_path = out;
    options.stderr_path = dir_.at("daemon.err");
    daemon_ = std::make_unique<ChildProcess>(options);
    // The daemon prints its address once it listens.
    if (!wait_while_running(*daemon_, [&] { return read_file(out).find('\n') != std::string::npos; })) {
        daemon_.reset();
        throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_.at("daemon.err")));
    }
}

// Does nothing when there is no daemon. The configuration and the address stay, so start_daemon
// can be called again afterwards.
void PrivateBus::stop_daemon()
{
    if (!daemon_)
        return;
    daemon_->signal(SIGTERM);
    if (!daemon_->wait(std::chrono::seconds(5)))
        daemon_->stop();
    daemon_.reset();
}

bool PrivateBus::daemon_running()
{
    return daemon_ && daemon_->running();
}

void PrivateBus::start_service(const ServiceOptions &o)
{
    if (service_ && service_->running())
        throw std::logic_error("the reference service runs already");
    // Numbered for the same reason as the daemon's output: a ready file left by an earlier service
    // must not count for this one.
    std::string ready = dir_.at("service-ready-" + std::to_string(++service_starts_));
    ChildProcess::Options options;
    options.argv = {QUORVEL_REFERENCE_PM_SERVICE, "--address", address_, "--ready-file", ready};
    // An option is passed only when its field asks for it, so a field left at 0, false or empty
    // puts nothing on the command line.
    if (o.log)
        options.argv.insert(options.argv.end(), {"--log", service_log_});
    if (o.delay_ms > 0)
        options.argv.insert(options.argv.end(), {"--delay-ms", std::to_string(o.delay_ms)});
    if (o.never_answer)
        options.argv.push_back("--never-answer");
    if (!o.error.empty())
        options.argv.insert(options.argv.end(), {"--error", o.error});
    if (!o.error_message.empty())
        options.argv.insert(options.argv.end(), {"--error-message", o.error_message});
    for (const auto &m : o.fault_methods)
        options.argv.insert(options.argv.end(), {"--fault-method", m});
    if (!o.sleep_counter.empty())
        options.argv.insert(options.argv.end(), {"--sleep-counter", o.sleep_counter});
    if (!o.layout.empty())
        options.argv.insert(options.argv.end(), {"--layout", o.layout});
    if (o.sleep_count != 0)
        options.argv.insert(options.argv.end(), {"--sleep-count", std::to_string(o.sleep_count)});
    // The extra arguments come last, after those made from the fields.
    options.argv.insert(options.argv.end(), o.extra_args.begin(), o.extra_args.end());
    options.stderr_path = dir_.at("service.err");
    service_ = std::make_unique<ChildProcess>(options);
    if (!wait_while_running(*service_, [&] { return file_exists(ready); })) {
        service_.reset();
        throw std::runtime_error("reference-pm-service did not take its name: " + service_stderr());
    }
}

// An empty result means either that no service was held or that it did not end in time. With signo
// 0 the service is expected to end by itself. In each case no service is held afterwards, so
// start_service can be called again.
std::optional<int> PrivateBus::stop_service(std::chrono::milliseconds timeout, int signo)
{
    if (!service_)
        return std::nullopt;
    if (signo != 0)
        service_->signal(signo);
    std::optional<int> status = service_->wait(timeout);
    service_.reset();
    return status;
}

void PrivateBus::kill_service()
{
    service_.reset();
}

bool PrivateBus::service_running()
{
    return service_ && service_->running();
}

pid_t PrivateBus::service_pid() const
{
    return service_ ? service_->pid() : -1;
}

std::string PrivateBus::service_stderr() const
{
    return read_file(dir_.at("service.err"));
}

// The log is appended to across restarts, so the calls made to earlier services on this bus are
// included.
std::vector<ServiceCall> PrivateBus::service_calls() const
{
    return parse_service_log(read_file(service_log_));
}

// The count covers the whole log, so to wait for one more call, pass the present number plus one.
// The log is checked before the deadline, so even a zero timeout looks once.
bool PrivateBus::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (service_calls().size() >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int PrivateBus::lock_count(const std::string &tag) const
{
    auto calls = service_calls();
    // Searches from the newest call back and passes over lines without a lock count: if a tag's
    // calls logged 1, 2 and -1, the result is 2.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->locks >= 0 && it->arg == tag)
            return it->locks;
    return 0;
}

std::string PrivateBus::screen() const
{
    auto calls = service_calls();
    return calls.empty() ? "on" : calls.back().screen;
}
