// What the clients asked for: wake locks counted by tag and by the unique
// bus name of the connection that took them, and the screen.
#ifndef QUORVEL_REFERENCE_PM_POWER_STATE_H
#define QUORVEL_REFERENCE_PM_POWER_STATE_H

#include <map>
#include <string>

namespace reference_pm
{

class PowerState
{
  public:
    // Applies one of the four methods, asked for by owner. A release drops
    // one of owner's own locks of the tag, and nothing when it holds none.
    void apply(const std::string &owner, const std::string &method, const std::string &tag);

    // What an owner that left the bus had.
    struct Dropped {
        std::map<std::string, int> locks; // by tag
        bool screen = false;              // it was the last to turn the screen on
        bool any() const
        {
            return !locks.empty() || screen;
        }
    };
    // Drops owner's locks, and turns the screen off when owner was the last
    // to turn it on.
    Dropped drop_owner(const std::string &owner);

    // No lock is held and the screen is off: the machine may sleep.
    bool may_sleep() const
    {
        return total_ == 0 && !screen_on_;
    }
    int total() const
    {
        return total_;
    }
    int locks(const std::string &tag) const;
    bool screen_on() const
    {
        return screen_on_;
    }

  private:
    std::map<std::string, std::map<std::string, int>> held_; // owner -> tag -> count
    int total_ = 0;
    // The screen is on from the start, by no one's asking.
    bool screen_on_ = true;
    std::string screen_owner_;
};

} // namespace reference_pm

#endif
