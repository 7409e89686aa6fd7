#include "live/pm_times_switch.h"

#include <fstream>
#include <sstream>

namespace quorvel_report
{

namespace
{

const char *const kSwitches[] = {"/sys/power/pm_print_times", "/sys/power/pm_debug_messages"};

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

PmTimesSwitch::PmTimesSwitch(std::string root, bool turn_on)
{
    if (!turn_on)
        return;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    for (const char *name : kSwitches) {
        const std::string path = root + name;
        std::ifstream in(path);
        std::ostringstream was;
        if (!(was << in.rdbuf()))
            continue; // this kernel does not offer it
        std::string value = was.str();
        while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        if (value != "1" && write_text(path, "1\n"))
            changed_.push_back({path, value});
    }
}

PmTimesSwitch::~PmTimesSwitch()
{
    for (const auto &c : changed_)
        write_text(c.path, c.was + "\n");
}

} // namespace quorvel_report
