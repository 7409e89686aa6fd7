// The real suspend of --suspend: the kernel's power files, opened once at
// start-up, the wakeup-count handshake with the write of "mem", and when it
// is made: a moment after the machine may sleep, unless a call keeps it
// awake meanwhile or comes in while the count is read.
#ifndef QUORVEL_REFERENCE_PM_SUSPEND_H
#define QUORVEL_REFERENCE_PM_SUSPEND_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace reference_pm
{

// What one handshake came to.
struct Handshake {
    enum class Step { resumed, read_count, cancelled, write_count, write_state };
    Step step = Step::resumed;             // the step that failed or cancelled, or resumed
    std::string count;                     // the wakeup count read (without its line feed)
    int error = 0;                         // errno of the failed step; 0 for an empty read or a short write
    std::chrono::milliseconds in_state{0}; // how long the write of "mem" took
};

// Reads the wakeup count from wakeup_count_fd, which blocks while a kernel
// wakeup source is active: step read_count when that fails, else the count.
Handshake read_wakeup_count(int wakeup_count_fd);

// The rest of the handshake after a count was read: asks go_on whether the
// machine may still sleep (cancelled when not), writes the count back (the
// kernel refuses it with EINVAL when a wakeup event came in since its read),
// then writes "mem" to state_fd, which returns after the resume (or fails:
// EBUSY when a device or a wakeup event refused the suspend). Both
// descriptors are written from their start where they can seek, as sysfs
// files are.
Handshake finish_handshake(Handshake read, int wakeup_count_fd, int state_fd,
                           const std::function<bool(const std::string &count)> &go_on);

// Both in one: the read, then the rest.
Handshake suspend_through(int wakeup_count_fd, int state_fd,
                          const std::function<bool(const std::string &count)> &go_on);

// One line for the service's report.
std::string describe(const Handshake &h, const std::string &power_dir);

// The suspend of --suspend. Its invariant: from the last look at the calls
// (after the wakeup count was read) to the write of "mem", no call is
// handled, so nothing is granted that the look did not see. The count is
// read on a thread of its own, since the read blocks while a wakeup source
// is active and the service must go on answering meanwhile; ready_fd
// becomes readable when the read is done, and finish makes the rest of the
// handshake on the service's thread.
class Suspender
{
  public:
    // Opens power_dir/wakeup_count and power_dir/state read-write and
    // checks that state offers "mem"; ends the service with the cause when
    // it cannot. A suspend starts delay after the machine may sleep: a
    // delay lets the client finish its transition (the screen-off call after
    // the release, its log lines) first; with none the service suspends as
    // soon as the last lock is gone, as an eager power manager does.
    Suspender(std::string power_dir, std::chrono::milliseconds delay);
    ~Suspender();
    Suspender(const Suspender &) = delete;
    Suspender &operator=(const Suspender &) = delete;

    // The machine may sleep from now: a suspend is due after the delay.
    void schedule();
    // A call keeps the machine awake: no suspend is due or under way any
    // more (a count still being read is dropped). True when one was.
    bool cancel();
    bool due() const;
    std::optional<std::chrono::steady_clock::time_point> next_due() const;
    // The delay is over: the attempt starts with the read of the count.
    void start();
    // Readable once the count has been read.
    int ready_fd() const;
    // Takes the count read. Unless the attempt was cancelled meanwhile,
    // look_at_calls handles the calls that came in (any of which may cancel
    // it), and only an attempt still under way then writes the count back
    // and "mem"; reports what happened.
    void finish(const std::function<void()> &look_at_calls);

  private:
    struct Reader;

    const std::string power_dir_;
    const std::chrono::milliseconds delay_;
    int wakeup_count_fd_ = -1;
    int state_fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> due_at_;
    bool under_way_ = false; // started and not cancelled
    bool reading_ = false;   // a read of the count is outstanding
    std::shared_ptr<Reader> reader_;
};

} // namespace reference_pm

#endif
