/*
 * Chooses how a call is answered and keeps delayed replies until their time. A reply meant for
 * later goes to hold, next_due tells how long a wait may last, and send_due sends what has come
 * due.
 */
#include "faults.h"

#include <algorithm>
#include <utility>

namespace reference_pm
{

Faults::Faults(Plan plan) : plan_(std::move(plan))
{
}

Faults::~Faults()
{
    // Replies still held here were not sent; the reference taken over by hold is released.
    for (const Held &h : held_)
        dbus_message_unref(h.reply);
}

Faults::Answer Faults::answer_for(const std::string &method) const
{
    if (!plan_.methods.empty() && plan_.methods.count(method) == 0)
        return Answer::now;
    if (!plan_.error_name.empty())
        return Answer::error;
    if (plan_.never_answer)
        return Answer::never;
    return plan_.delay_ms > 0 ? Answer::later : Answer::now;
}

void Faults::hold(DBusMessage *reply)
{
    held_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(plan_.delay_ms), reply});
}

void Faults::send_due(DBusConnection *conn)
{
    const auto now = std::chrono::steady_clock::now();
    // The stable partition keeps the order of arrival, so replies due in the same round go out as
    // they were held.
    auto due = std::stable_partition(held_.begin(), held_.end(), [now](const Held &h) { return h.due <= now; });
    for (auto it = held_.begin(); it != due; ++it) {
        dbus_connection_send(conn, it->reply, nullptr);
        dbus_message_unref(it->reply);
    }
    held_.erase(held_.begin(), due);
}

std::optional<std::chrono::steady_clock::time_point> Faults::next_due() const
{
    if (held_.empty())
        return std::nullopt;
    return std::min_element(held_.begin(), held_.end(), [](const Held &a, const Held &b) { return a.due < b.due; })
        ->due;
}

} // namespace reference_pm
