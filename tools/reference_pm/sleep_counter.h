// The simulated sleep counter: the kernel's counter file of the platform,
// rewritten each time the service counts a sleep.
#ifndef QUORVEL_REFERENCE_PM_SLEEP_COUNTER_H
#define QUORVEL_REFERENCE_PM_SLEEP_COUNTER_H

#include <string>

namespace reference_pm
{

// "<count>\n" (line) or "suspend_cnt <n> total_slp_cnt <n> resume_cnt <n>\n" (keyword).
enum class CounterLayout { line, keyword };

class SleepCounter
{
  public:
    // Writes the file (when path is not empty) with the count to start from.
    SleepCounter(std::string path, CounterLayout layout, long start);

    void count_sleep();
    long sleeps() const
    {
        return sleeps_;
    }

  private:
    void write() const;

    const std::string path_;
    const CounterLayout layout_;
    long sleeps_;
};

} // namespace reference_pm

#endif
