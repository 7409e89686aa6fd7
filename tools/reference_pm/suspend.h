// The real suspend of --suspend: the kernel's power files, opened once at
// start-up, the wakeup-count handshake with the write of "mem", and when it
// is made: a moment after the machine may sleep, unless a call keeps it
// awake meanwhile.
#ifndef QUORVEL_REFERENCE_PM_SUSPEND_H
#define QUORVEL_REFERENCE_PM_SUSPEND_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace reference_pm
{

// What one handshake came to.
struct Handshake {
    enum class Step { resumed, read_count, write_count, write_state };
    Step step = Step::resumed;             // the step that failed, or resumed
    std::string count;                     // the wakeup count read (without its line feed)
    int error = 0;                         // errno of the failed step; 0 for an empty read or a short write
    std::chrono::milliseconds in_state{0}; // how long the write of "mem" took
};

// Reads the wakeup count from wakeup_count_fd and writes it back (the
// kernel refuses it with EINVAL when a wakeup event came in since), calls
// before_suspend with the count, then writes "mem" to state_fd, which
// returns after the resume (or fails: EBUSY when a device or a wakeup event
// refused the suspend). Both descriptors are read and written from their
// start where they can seek, as sysfs files are.
Handshake suspend_through(int wakeup_count_fd, int state_fd,
                          const std::function<void(const std::string &count)> &before_suspend);

// One line for the service's report.
std::string describe(const Handshake &h, const std::string &power_dir);

class Suspender
{
  public:
    // Opens power_dir/wakeup_count and power_dir/state read-write and
    // checks that state offers "mem"; ends the service with the cause when
    // it cannot.
    explicit Suspender(std::string power_dir);
    ~Suspender();
    Suspender(const Suspender &) = delete;
    Suspender &operator=(const Suspender &) = delete;

    // The machine may sleep from now: a suspend is due after the delay.
    void schedule();
    // A call keeps the machine awake: no suspend is due any more. True
    // when one was.
    bool cancel();
    bool due() const;
    std::optional<std::chrono::steady_clock::time_point> next_due() const;
    // Makes the handshake and suspends; reports what happened.
    void suspend();

  private:
    const std::string power_dir_;
    int wakeup_count_fd_ = -1;
    int state_fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> due_at_;
};

} // namespace reference_pm

#endif
