// A private D-Bus system bus for one test: a dbus-daemon of its own on a unix
// socket in a scratch directory, named to the code under test through
// DBUS_SYSTEM_BUS_ADDRESS, and the reference power manager service on it when
// the test wants one. Everything it starts is stopped by PID when it goes
// away, also when the test fails.
#ifndef QUORVEL_TESTS_PRIVATE_BUS_H
#define QUORVEL_TESTS_PRIVATE_BUS_H

#include "child_process.h"
#include "scratch.h"
#include "service_log.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How the reference service is to behave (its command-line options).
struct ServiceOptions {
    int delay_ms = 0;                       // --delay-ms
    bool never_answer = false;              // --never-answer
    std::string error;                      // --error NAME
    std::string error_message;              // --error-message TEXT
    std::vector<std::string> fault_methods; // --fault-method, each
    std::string sleep_counter;              // --sleep-counter FILE
    std::string layout;                     // --layout line|keyword
    int sleep_count = 0;                    // --sleep-count N
    bool log = true;                        // --log service_log_path()
    std::vector<std::string> extra_args;
};

class PrivateBus
{
  public:
    enum class Start { daemon, no_daemon };

    // Starts the daemon (unless no_daemon: then the address names a socket
    // that does not exist) and sets DBUS_SYSTEM_BUS_ADDRESS to its address
    // in this process; the previous value comes back at the end.
    explicit PrivateBus(Start start = Start::daemon);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // The plain "unix:path=..." address (without guid, so that it still
    // works after a restart of the daemon).
    const std::string &address() const
    {
        return address_;
    }
    // {"DBUS_SYSTEM_BUS_ADDRESS", address()}, for ChildProcess::Options::env.
    std::pair<std::string, std::string> env() const;
    // The bus's own scratch directory, for files a test wants beside it.
    const ScratchDir &dir() const
    {
        return dir_;
    }

    void start_daemon();
    // SIGTERM and a wait; then SIGKILL if it still runs.
    void stop_daemon();
    bool daemon_running();

    // Starts reference-pm-service on this bus and waits until it owns the
    // name (throws when it does not within a few seconds). The log goes to
    // service_log_path(), appended to across restarts.
    void start_service(const ServiceOptions &options = {});
    // Sends signo (none when 0) and waits for the exit status (nothing when
    // it did not end within timeout; it is killed then).
    std::optional<int> stop_service(std::chrono::milliseconds timeout = std::chrono::seconds(5), int signo = SIGTERM);
    void kill_service();
    bool service_running();
    pid_t service_pid() const;
    const std::string &service_log_path() const
    {
        return service_log_;
    }
    // What the service wrote to standard error (for failure messages).
    std::string service_stderr() const;

    std::vector<ServiceCall> service_calls() const;
    // Waits until the log has at least count lines; false on timeout.
    bool wait_for_calls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The lock count of tag after the last logged call with that tag (0 when none).
    int lock_count(const std::string &tag = "QuorvelTest") const;
    // The screen state after the last logged call ("on" before any call).
    std::string screen() const;

  private:
    ScratchDir dir_;
    std::string address_;
    std::string config_;
    std::string service_log_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> service_;
    int daemon_starts_ = 0;
    int service_starts_ = 0;
    std::optional<std::string> saved_address_;
};

#endif
