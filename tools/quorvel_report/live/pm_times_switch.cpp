/*
 * Writes 1 to each kernel switch that can be read and holds another value, and remembers what it
 * held. The constructor fills that list and hooks the terminate handler; restore() writes the
 * values back, empties the list and unhooks. The destructor and the handler both end in restore(),
 * the handler reaching the object through a file-wide pointer.
 */
#include "live/pm_times_switch.h"

#include "live/platform_probe.h"

#include <cstdlib>
#include <exception>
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
    // Without the flush the text could still sit in the stream's buffer, and a write the kernel
    // refuses would pass for a success.
    out.flush();
    return static_cast<bool>(out);
}

// The switch whose settings are still changed, for an exception that ends
// the program without unwinding.
PmTimesSwitch *s_changed = nullptr;
std::terminate_handler s_next_handler = nullptr;

[[noreturn]] void restore_and_terminate()
{
    if (s_changed != nullptr)
        s_changed->restore();
    if (s_next_handler != nullptr)
        s_next_handler();
    std::abort();
}

} // namespace

PmTimesSwitch::PmTimesSwitch(std::string root, bool turn_on)
{
    if (!turn_on)
        return;
    for (const char *name : kSwitches) {
        const std::string path = platform_file(root, name);
        std::ifstream in(path);
        std::ostringstream was;
        // Inserting no characters sets failbit, so an empty file is skipped just like one that
        // cannot be opened.
        if (!(was << in.rdbuf()))
            continue; // this kernel does not offer it
        std::string value = was.str();
        while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        if (value != "1" && write_text(path, "1\n"))
            changed_.push_back({path, value});
    }
    if (!changed_.empty()) {
        s_changed = this;
        s_next_handler = std::set_terminate(restore_and_terminate);
    }
}

PmTimesSwitch::~PmTimesSwitch()
{
    restore();
}

void PmTimesSwitch::restore()
{
    for (const auto &c : changed_)
        write_text(c.path, c.was + "\n");
    // With the list empty, a later call, such as the destructor's, writes nothing.
    changed_.clear();
    if (s_changed == this) {
        s_changed = nullptr;
        std::set_terminate(s_next_handler);
    }
}

} // namespace quorvel_report
