// --live's reading of where the platform sleeps: every online CPU's cpuidle
// states (name, disable, s2idle/usage), /sys/power/mem_sleep's chosen mode,
// suspend_stats/last_hw_sleep and x86's low-power idle residency counters,
// each where the kernel has it. A platform without them is no error: the
// judgement then says once that the residency cannot be told.
#ifndef QUORVEL_REPORT_RESIDENCY_PROBE_H
#define QUORVEL_REPORT_RESIDENCY_PROBE_H

#include "model/residency.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

class ResidencyProbe
{
  public:
    // Every device path is opened under root, through platform_file().
    explicit ResidencyProbe(std::string root);

    // The CPUs and their states are found at the first reading (the states'
    // names with them), and read again, with whether each CPU is online, at
    // every reading. The files are opened at each reading and closed again:
    // a board of many CPUs has hundreds of them.
    Residency read();

  private:
    struct Layout {
        int cpu = 0;
        std::vector<std::pair<std::string, std::string>> states; // dir, name
    };
    void find_layout();
    std::optional<std::string> text(const std::string &device_path) const;
    std::optional<long long> number(const std::string &device_path) const;

    std::string root_;
    bool found_ = false;
    std::vector<Layout> layout_;
};

} // namespace quorvel_report

#endif
