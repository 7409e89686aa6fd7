/*
 * Keeps the wake locks by owner and tag, and who last turned the screen on. total_ equals the sum
 * of the counts in held_ and must change with them, as may_sleep relies on it alone.
 */
#include "power_state.h"

namespace reference_pm
{

void PowerState::apply(const std::string &owner, const std::string &method, const std::string &tag)
{
    if (method == "aquire_lock") {
        held_[owner][tag]++;
        total_++;
    } else if (method == "release_lock") {
        auto it = held_.find(owner);
        if (it == held_.end())
            return;
        auto lock = it->second.find(tag);
        if (lock == it->second.end())
            return;
        total_--;
        // Used-up tags and owners are erased, so the locks drop_owner returns have counts of at
        // least 1 and any() can go by emptiness.
        if (--lock->second == 0)
            it->second.erase(lock);
        if (it->second.empty())
            held_.erase(it);
    } else if (method == "screen_on") {
        screen_on_ = true;
        screen_owner_ = owner;
    } else if (method == "screen_off") {
        screen_on_ = false;
        screen_owner_.clear();
    }
}

PowerState::Dropped PowerState::drop_owner(const std::string &owner)
{
    Dropped dropped;
    auto it = held_.find(owner);
    if (it != held_.end()) {
        dropped.locks = it->second;
        for (const auto &[tag, count] : it->second)
            total_ -= count;
        held_.erase(it);
    }
    // An empty screen_owner_ means that no client asked for the screen, so an empty owner must not
    // match it.
    if (screen_on_ && !owner.empty() && screen_owner_ == owner) {
        screen_on_ = false;
        screen_owner_.clear();
        dropped.screen = true;
    }
    return dropped;
}

int PowerState::locks(const std::string &tag) const
{
    int n = 0;
    for (const auto &[owner, tags] : held_) {
        auto it = tags.find(tag);
        if (it != tags.end())
            n += it->second;
    }
    return n;
}

} // namespace reference_pm
