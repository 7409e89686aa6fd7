// Fault injection: power manager calls answered late, never or with an
// error, for all four methods or chosen ones.
#ifndef QUORVEL_REFERENCE_PM_FAULTS_H
#define QUORVEL_REFERENCE_PM_FAULTS_H

#include <chrono>
#include <dbus/dbus.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reference_pm
{

class Faults
{
  public:
    struct Plan {
        int delay_ms = 0;
        bool never_answer = false;
        std::string error_name;
        std::string error_message = "refused by reference-pm-service";
        std::set<std::string> methods; // empty: all four
    };
    enum class Answer { now, later, never, error };

    explicit Faults(Plan plan);
    ~Faults();
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;

    // How a call of method is to be answered.
    Answer answer_for(const std::string &method) const;
    const std::string &error_name() const
    {
        return plan_.error_name;
    }
    const std::string &error_message() const
    {
        return plan_.error_message;
    }

    // Holds reply back for the delay; it is sent by send_due.
    void hold(DBusMessage *reply);
    void send_due(DBusConnection *conn);
    // When the next held reply is due; nothing when none is held.
    std::optional<std::chrono::steady_clock::time_point> next_due() const;

  private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        DBusMessage *reply;
    };
    const Plan plan_;
    std::vector<Held> held_;
};

} // namespace reference_pm

#endif
