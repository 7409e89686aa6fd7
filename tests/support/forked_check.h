// Checks run in a forked child, for code that changes what a process cannot
// take back (its first timer, its standard descriptors, a record lock).
#ifndef QUORVEL_TESTS_FORKED_CHECK_H
#define QUORVEL_TESTS_FORKED_CHECK_H

#include <functional>
#include <string>

// Failures found in the child, sent back to the test.
class ChildChecks
{
  public:
    void expect(bool ok, const std::string &what)
    {
        if (!ok)
            failures_ += what + "\n";
    }
    const std::string &failures() const
    {
        return failures_;
    }

  private:
    std::string failures_;
};

// Runs body in a forked child with SIGALRM blocked and returns what it
// found wrong; a child that dies, or hangs for 30 s, is a failure too.
std::string run_in_child(const std::function<void(ChildChecks &)> &body);

#endif
