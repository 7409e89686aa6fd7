/*
 * Keeps the wake locks by owner and tag and the owners that hold the screen on, from which
 * may_sleep() is answered. refusal() has to be asked before apply(), which checks no bounds
 * itself. total_ equals the sum of the counts in held_, and neither a count of zero nor an owner
 * without tags stays there.
 */
#include "power_state.h"

namespace reference_pm
{

std::string PowerState::refusal(const std::string &owner, const std::string &method, std::string_view tag) const
{
    if (tag.size() > kMaxTagBytes)
        return "a tag of " + std::to_string(tag.size()) + " bytes: at most " + std::to_string(kMaxTagBytes);
    if (method != "aquire_lock")
        return {};
    auto it = held_.find(owner);
    // Only a new tag can go past the bound: with 64 tags held, a 65th is refused, while another
    // lock of a held tag passes.
    if (it != held_.end() && it->second.size() >= kMaxTagsPerClient && it->second.count(std::string(tag)) == 0)
        return "a client holds locks of at most " + std::to_string(kMaxTagsPerClient) + " tags";
    return {};
}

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
        // Reached only when this owner holds the tag, so total_ cannot fall below zero.
        total_--;
        if (--lock->second == 0)
            it->second.erase(lock);
        if (it->second.empty())
            held_.erase(it);
    } else if (method == "screen_on") {
        screen_holders_.insert(owner);
        screen_at_start_ = false;
    } else if (method == "screen_off") {
        screen_holders_.erase(owner);
        screen_at_start_ = false;
    }
}

PowerState::Dropped PowerState::drop_owner(const std::string &owner)
{
    Dropped dropped;
    auto it = held_.find(owner);
    if (it != held_.end()) {
        // Copied before the erase below, which invalidates the iterator.
        dropped.locks = it->second;
        for (const auto &[tag, count] : it->second)
            total_ -= count;
        held_.erase(it);
    }
    dropped.screen = screen_holders_.erase(owner) > 0;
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
