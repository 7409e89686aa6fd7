// --live turns on the kernel's own PM times for the run, where the kernel
// offers them: /sys/power/pm_print_times (every device callback with its
// duration) and /sys/power/pm_debug_messages (each phase's total), and puts
// back what it found on every way out: when the run is over (the stop
// signals end it the same way), on an early return, and on an exception
// that nothing catches, which skips the destructors.
#ifndef QUORVEL_REPORT_PM_TIMES_SWITCH_H
#define QUORVEL_REPORT_PM_TIMES_SWITCH_H

#include <string>
#include <vector>

namespace quorvel_report
{

class PmTimesSwitch
{
  public:
    // Every path under root; nothing is touched unless turn_on.
    PmTimesSwitch(std::string root, bool turn_on);
    ~PmTimesSwitch();
    PmTimesSwitch(const PmTimesSwitch &) = delete;
    PmTimesSwitch &operator=(const PmTimesSwitch &) = delete;

    // Puts back what was found; once, whichever way out comes first.
    void restore();

  private:
    struct Found {
        std::string path, was;
    };
    std::vector<Found> changed_;
};

} // namespace quorvel_report

#endif
