// What the clients asked for: wake locks counted by tag and by the unique
// bus name of the connection that took them, and the screen, held on by
// each client that turned it on.
#ifndef QUORVEL_REFERENCE_PM_POWER_STATE_H
#define QUORVEL_REFERENCE_PM_POWER_STATE_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace reference_pm
{

class PowerState
{
  public:
    // Bounds per client: a tag's length in bytes, and how many tags a
    // client holds locks of at once. They keep one client from growing the
    // service without end.
    static constexpr size_t kMaxTagBytes = 255;
    static constexpr size_t kMaxTagsPerClient = 64;

    // Why a call is refused before it changes anything; empty when it is
    // not. The tag is only looked at, never copied: it may be as long as a
    // bus message.
    std::string refusal(const std::string &owner, const std::string &method, std::string_view tag) const;

    // Applies one of the four methods, asked for by owner. A release drops
    // one of owner's own locks of the tag, and nothing when it holds none;
    // screen_off drops only owner's screen-on. The screen-on the service
    // starts with is no client's: the first screen call of any client ends it.
    void apply(const std::string &owner, const std::string &method, const std::string &tag);

    // What an owner that left the bus had.
    struct Dropped {
        std::map<std::string, int> locks; // by tag
        bool screen = false;              // it held the screen on
        bool any() const
        {
            return !locks.empty() || screen;
        }
    };
    // Drops owner's locks and its screen-on.
    Dropped drop_owner(const std::string &owner);

    // No lock is held and the screen is off: the machine may sleep.
    bool may_sleep() const
    {
        return total_ == 0 && !screen_on();
    }
    int total() const
    {
        return total_;
    }
    int locks(const std::string &tag) const;
    // On while any client holds it on, or before any client's screen call.
    bool screen_on() const
    {
        return screen_at_start_ || !screen_holders_.empty();
    }

  private:
    std::map<std::string, std::map<std::string, int>> held_; // owner -> tag -> count
    int total_ = 0;
    // The screen is on from the start, by no one's asking.
    bool screen_at_start_ = true;
    std::set<std::string> screen_holders_;
};

} // namespace reference_pm

#endif
