// A stand-in for the platform's hwclock command, so that tests never touch
// the machine's hardware clock and can see how the program ran it.
#ifndef QUORVEL_TESTS_FAKE_HWCLOCK_H
#define QUORVEL_TESTS_FAKE_HWCLOCK_H

#include "scratch.h"

#include <string>
#include <vector>

// Writes an executable `hwclock` shell script into a scratch directory that
// appends its arguments, as one line per call, to a record file and exits
// with exit_code; with a kill_shell_signal, it first sends that signal to
// the shell that started it, as when the command itself is killed (a shell
// reports a killed child as an exit status). While the object lives, its
// directory comes first on PATH in this process; the previous PATH is
// restored at the end of its life.
class FakeHwclock
{
  public:
    explicit FakeHwclock(int exit_code = 0, int kill_shell_signal = 0);
    ~FakeHwclock();
    FakeHwclock(const FakeHwclock &) = delete;
    FakeHwclock &operator=(const FakeHwclock &) = delete;

    // The directory holding the script, for the PATH of a child process.
    std::string bin_dir() const;
    // One entry per call so far (also calls from child processes): its
    // arguments joined by blanks.
    std::vector<std::string> calls() const;

  private:
    ScratchDir dir_;
    bool had_path_;
    std::string old_path_;
};

#endif
