/*
 * Keeps the count in memory and writes the whole file from it at construction and after each
 * increment; nothing here reads the file back.
 */
#include "sleep_counter.h"

#include "common.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace reference_pm
{

SleepCounter::SleepCounter(std::string path, CounterLayout layout, long start)
    : path_(std::move(path)), layout_(layout), sleeps_(start)
{
    write();
}

void SleepCounter::count_sleep()
{
    sleeps_++;
    write();
}

void SleepCounter::write() const
{
    if (path_.empty())
        return;
    const std::string n = std::to_string(sleeps_);
    const std::string text = layout_ == CounterLayout::line
                                 ? n + "\n"
                                 : "suspend_cnt " + n + " total_slp_cnt " + n + " resume_cnt " + n + "\n";
    // A failed write is only reported: sleeps_ keeps its value, and the next count writes the file
    // whole again.
    if (!write_atomically(path_, text))
        report("cannot write " + path_ + ": " + strerror(errno));
}

} // namespace reference_pm
