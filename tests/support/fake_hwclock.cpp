/*
 * Creates a shell script named hwclock that records its arguments, and puts its directory first on
 * PATH until the destructor puts the old value back. calls turns the record file into one entry
 * per line.
 */
#include "fake_hwclock.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

FakeHwclock::FakeHwclock(int exit_code, int kill_shell_signal)
{
    // The record file's path is put into the script quoted for the shell.
    const std::string record = dir_.at("calls");
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: a'b becomes 'a'\''b'.
    for (char c : record)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // Only a shell is killed, should one have run the script in its place.
    const std::string end = kill_shell_signal != 0 ? "[ \"$(cat /proc/$PPID/comm)\" = sh ] && kill -" +
                                                         std::to_string(kill_shell_signal) + " $PPID\n"
                                                   : "";
    dir_.write("bin/hwclock",
               "#!/bin/sh\necho \"$*\" >> " + quoted + "\n" + end + "exit " + std::to_string(exit_code) + "\n");
    if (chmod(dir_.at("bin/hwclock").c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the fake hwclock executable");

    const char *path = getenv("PATH");
    had_path_ = path != nullptr;
    old_path_ = had_path_ ? path : "";
    // With no earlier PATH the colon is left out, since an empty entry after it would mean the
    // current directory.
    const std::string new_path = had_path_ ? bin_dir() + ":" + old_path_ : bin_dir();
    setenv("PATH", new_path.c_str(), 1);
}

FakeHwclock::~FakeHwclock()
{
    if (had_path_)
        setenv("PATH", old_path_.c_str(), 1);
    else
        unsetenv("PATH");
}

std::string FakeHwclock::bin_dir() const
{
    return dir_.at("bin");
}

std::vector<std::string> FakeHwclock::calls() const
{
    std::vector<std::string> out;
    std::istringstream in(dir_.read("calls"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
