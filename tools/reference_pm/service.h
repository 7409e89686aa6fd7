// The service on the bus: owns the power manager's name, dispatches the
// calls it receives to the power state, answers them as the fault plan
// says, logs each, follows its clients leaving the bus, counts simulated
// sleeps and, with --suspend, suspends the machine.
#ifndef QUORVEL_REFERENCE_PM_SERVICE_H
#define QUORVEL_REFERENCE_PM_SERVICE_H

#include "faults.h"
#include "options.h"
#include "power_state.h"
#include "sleep_counter.h"
#include "suspend.h"

#include <cstdio>
#include <dbus/dbus.h>
#include <memory>
#include <string>

namespace reference_pm
{

// One of "aquire_lock", "release_lock", "screen_on", "screen_off".
bool is_pm_method(const char *member);

class Service
{
  public:
    // Opens the log and, with --suspend, the power files; ends the service
    // with the cause when it cannot.
    explicit Service(const Options &options);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Connects, owns the name and writes the ready file; ends the service
    // with the cause when it cannot.
    void connect();
    // Serves calls until SIGTERM or SIGINT arrives on signal_fd (status 0)
    // or the bus goes away (status 1).
    int run(int signal_fd);

  private:
    bool handle_queued_messages();
    void handle_owner_left(DBusMessage *signal);
    void handle_call(DBusMessage *call);
    void answer(DBusMessage *call, const char *arg, const std::string &tag);
    void send_error(DBusMessage *call, const char *name, const std::string &message);
    void send_introspection(DBusMessage *call);
    void log_call(DBusMessage *call, const char *arg, const std::string *tag, const std::string &reply);
    // After a change of the power state: counts a sleep and schedules a
    // suspend when the machine may sleep now and could not before, cancels
    // a scheduled suspend when it may not.
    void after_change(bool could_sleep, const std::string &cause);
    bool finish_suspend();
    int poll_timeout() const;

    const Options options_;
    FILE *log_ = nullptr;
    DBusConnection *conn_ = nullptr;
    PowerState state_;
    Faults faults_;
    SleepCounter counter_;
    std::unique_ptr<Suspender> suspender_;
};

} // namespace reference_pm

#endif
