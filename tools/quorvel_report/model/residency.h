// Where a platform slept: each CPU's cpuidle states with the count of
// s2idle's entries into each, and the low-power residency counters some
// platforms keep. --live reads them around every sleep (live/residency_probe.h),
// the judgement tells from the two readings how deep the sleep went
// (judgement/residency.h), and the run counts, per CPU, the deepest state
// its sleeps entered.
#ifndef QUORVEL_REPORT_RESIDENCY_H
#define QUORVEL_REPORT_RESIDENCY_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel_report
{

// One cpuidle state of a CPU (cpuN/cpuidle/stateK/): its directory
// ("state2"), its name ("S1"), whether its disable file reads 1, and how
// many times s2idle entered it (s2idle/usage; none for a state s2idle does
// not enter).
struct IdleState {
    std::string dir, name;
    bool disabled = false;
    std::optional<long long> s2idle_usage;
};

// An online CPU's states, by their number: the shallowest first.
struct CpuIdle {
    int cpu = 0;
    std::vector<IdleState> states;
};

// What a reading saw of the platform's residency.
struct Residency {
    std::vector<CpuIdle> cpus; // the online CPUs with cpuidle states, by number
    // /sys/power/mem_sleep's chosen mode ("s2idle", "deep"), where it is read.
    std::optional<std::string> mem_sleep;
    // /sys/power/suspend_stats/last_hw_sleep: the last s2idle's time in the
    // hardware's sleep state (x86 with ACPI low-power S0, kernels from 6.5).
    std::optional<long long> last_hw_sleep_us;
    // x86's low-power idle residency (/sys/devices/system/cpu/cpuidle/
    // low_power_idle_system_residency_us and low_power_idle_cpu_residency_us).
    std::optional<long long> lpi_system_us, lpi_cpu_us;
};

// What one sleep showed of its residency, from the readings around it.
struct SleepResidency {
    // Whether the readings tell how deep it went; why not, if they do not.
    bool told = false;
    std::string untold;
    // Per CPU, the deepest state s2idle entered ("state2 (S1)"; "" for none).
    std::vector<std::pair<int, std::string>> deepest;
    // How the platform's counters moved across it.
    std::optional<long long> hw_sleep_us, lpi_system_us, lpi_cpu_us;
};

// The run's account: per CPU, how many sleeps had each state as their
// deepest ("" for none); how many sleeps could not be told, and why the
// first of them could not.
struct ResidencyTally {
    std::map<int, std::map<std::string, int>> deepest;
    int told = 0, untold = 0;
    std::string untold_why;

    void add(const SleepResidency &r);
};

} // namespace quorvel_report

#endif
