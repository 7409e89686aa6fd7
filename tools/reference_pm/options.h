// The reference service's command line.
#ifndef QUORVEL_REFERENCE_PM_OPTIONS_H
#define QUORVEL_REFERENCE_PM_OPTIONS_H

#include "faults.h"
#include "sleep_counter.h"

#include <chrono>
#include <string>

namespace reference_pm
{

struct Options {
    std::string address; // empty: the system bus
    std::string log;
    Faults::Plan faults;
    std::string sleep_counter;
    CounterLayout layout = CounterLayout::line;
    long sleep_count = 0;
    std::string ready_file;
    bool suspend = false;
    // From the moment the machine may sleep to the start of the suspend.
    std::chrono::milliseconds suspend_delay{300};
    std::string power_dir = "/sys/power";
};

// Parses the command line; prints the help or the version and exits 0 on
// --help or --version, exits 2
// with the cause on a usage error.
Options parse_options(int argc, char **argv);

} // namespace reference_pm

#endif
