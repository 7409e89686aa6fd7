/*
 * Keeps the head and tail of a stream of lines: the first kFirst stay put, later ones pass through
 * a queue that sheds its oldest into the cut count.
 */
#include "model/kernel_lines.h"

namespace quorvel_report
{

void KernelLines::add(std::string_view line)
{
    std::string kept(line.substr(0, kLineBytes));
    bytes_ += kept.size();
    if (first_.size() < kFirst) {
        first_.push_back(std::move(kept));
        return;
    }
    last_.push_back(std::move(kept));
    if (last_.size() > kLast) {
        // Subtracted before pop_front(), which destroys the string.
        bytes_ -= last_.front().size();
        last_.pop_front();
        cut_++;
    }
}

void KernelLines::drop()
{
    cut_ += first_.size() + last_.size();
    first_.clear();
    last_.clear();
    bytes_ = 0;
}

std::vector<std::string> KernelLines::lines() const
{
    std::vector<std::string> all = first_;
    all.insert(all.end(), last_.begin(), last_.end());
    return all;
}

} // namespace quorvel_report
