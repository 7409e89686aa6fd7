/*
 * Carries a suspend from its due time to the write of "mem", split over two threads. The
 * scheduling calls only set members; starting an attempt launches a detached thread that reads the
 * wakeup count, stores the outcome under a lock and signals an eventfd. The finishing call then
 * collects that outcome and runs the remaining steps on its caller's thread. The thread touches
 * nothing but the shared reader, so the due time and the two flags need no lock. Failures travel
 * as a step and an errno inside the handshake value and become text at the end.
 */
#include "suspend.h"

#include "common.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace reference_pm
{
namespace
{

// sysfs takes a read or write at any offset only from the start of the
// file; a stand-in regular file needs the same. A pipe cannot seek and
// needs none.
void rewind(int fd)
{
    lseek(fd, 0, SEEK_SET);
}

// Matches whole words split at whitespace: "freeze mem disk" passes, while "memory" would not. The
// reason is filled in only when the result is false.
bool offers_mem(int state_fd, std::string &why)
{
    char buf[256];
    rewind(state_fd);
    ssize_t n = read(state_fd, buf, sizeof buf - 1);
    if (n < 0) {
        why = std::string("cannot read it: ") + strerror(errno);
        return false;
    }
    // The read asked for one byte less than the buffer holds, so the terminator fits even when n
    // is 255.
    buf[n] = '\0';
    std::istringstream words(buf);
    for (std::string word; words >> word;)
        if (word == "mem")
            return true;
    why = std::string("it does not offer mem (it offers \"") + std::string(buf, static_cast<size_t>(n)) + "\")";
    return false;
}

int open_read_write(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fatal("--suspend: cannot open " + path + ": " + strerror(errno));
    return fd;
}

} // namespace

Handshake read_wakeup_count(int wakeup_count_fd)
{
    Handshake h;
    char buf[32];
    rewind(wakeup_count_fd);
    ssize_t n = read(wakeup_count_fd, buf, sizeof buf - 1);
    if (n <= 0) {
        h.step = Handshake::Step::read_count;
        // errno means something only after a result of -1; an empty read is stored as 0, which
        // describe words as "empty".
        h.error = n < 0 ? errno : 0;
        return h;
    }
    h.count.assign(buf, static_cast<size_t>(n));
    while (!h.count.empty() && (h.count.back() == '\n' || h.count.back() == ' '))
        h.count.pop_back();
    return h;
}

Handshake finish_handshake(Handshake h, int wakeup_count_fd, int state_fd,
                           const std::function<bool(const std::string &count)> &go_on)
{
    // At this point "resumed", the default step, only means that the read did not fail.
    if (h.step != Handshake::Step::resumed)
        return h;
    if (!go_on(h.count)) {
        h.step = Handshake::Step::cancelled;
        return h;
    }
    rewind(wakeup_count_fd);
    ssize_t written = write(wakeup_count_fd, h.count.c_str(), h.count.size());
    // A short write counts as a failure too, with error 0 because errno was not set by it.
    if (written != static_cast<ssize_t>(h.count.size())) {
        h.step = Handshake::Step::write_count;
        h.error = written < 0 ? errno : 0;
        return h;
    }

    const auto start = std::chrono::steady_clock::now();
    written = write(state_fd, "mem", 3);
    if (written != 3) {
        h.step = Handshake::Step::write_state;
        h.error = written < 0 ? errno : 0;
        return h;
    }
    h.in_state = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return h;
}

Handshake suspend_through(int wakeup_count_fd, int state_fd, const std::function<bool(const std::string &count)> &go_on)
{
    return finish_handshake(read_wakeup_count(wakeup_count_fd), wakeup_count_fd, state_fd, go_on);
}

std::string describe(const Handshake &h, const std::string &power_dir)
{
    const std::string why = h.error != 0 ? strerror(h.error) : "";
    switch (h.step) {
    case Handshake::Step::resumed:
        return "resumed, " + std::to_string(h.in_state.count()) + " ms after writing mem";
    case Handshake::Step::read_count:
        return "suspend failed: cannot read " + power_dir + "/wakeup_count: " + (h.error != 0 ? why : "empty") +
               "; trying again at the next release";
    case Handshake::Step::cancelled:
        return "suspend cancelled before wakeup count " + h.count + " was written back";
    case Handshake::Step::write_count:
        return "suspend failed: wakeup count " + h.count + " not accepted (" + (h.error != 0 ? why : "short write") +
               "); trying again at the next release";
    case Handshake::Step::write_state:
        return "suspend refused: " + (h.error != 0 ? why : std::string("short write")) +
               "; trying again at the next release";
    }
    // Each enumerator returns above, so this serves only a value outside the enum.
    return "";
}

// The read of the count on its own thread. The thread shares this with the
// Suspender and has a descriptor of its own, so that a read still blocked
// when the service ends touches nothing that has gone.
struct Suspender::Reader {
    int count_fd = -1;
    int event_fd = -1;
    std::mutex lock;
    Handshake read;

    // Runs when the last owner lets go, be it the Suspender or a reader thread that outlived it.
    ~Reader()
    {
        close(count_fd);
        close(event_fd);
    }
};

Suspender::Suspender(std::string power_dir, std::chrono::milliseconds delay)
    : power_dir_(std::move(power_dir)), delay_(delay), reader_(std::make_shared<Reader>())
{
    wakeup_count_fd_ = open_read_write(power_dir_ + "/wakeup_count");
    state_fd_ = open_read_write(power_dir_ + "/state");
    std::string why;
    if (!offers_mem(state_fd_, why))
        fatal("--suspend: " + power_dir_ + "/state: " + why);
    // The duplicate stays open when the destructor closes the original, but both share one file
    // offset.
    reader_->count_fd = fcntl(wakeup_count_fd_, F_DUPFD_CLOEXEC, 0);
    // Non-blocking, so that finish returns at once when no count is ready.
    reader_->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reader_->count_fd < 0 || reader_->event_fd < 0)
        fatal(std::string("--suspend: cannot set up the read of the wakeup count: ") + strerror(errno));
}

Suspender::~Suspender()
{
    close(wakeup_count_fd_);
    close(state_fd_);
}

// A second call before the suspend starts replaces the due time, counting the delay afresh.
void Suspender::schedule()
{
    due_at_ = std::chrono::steady_clock::now() + delay_;
}

bool Suspender::cancel()
{
    // reading_ stays as it is, because a blocked read cannot be called back; finish later drops
    // its result or gives it to a newer attempt.
    bool was = due_at_.has_value() || under_way_;
    due_at_.reset();
    under_way_ = false;
    return was;
}

bool Suspender::due() const
{
    return due_at_ && std::chrono::steady_clock::now() >= *due_at_;
}

std::optional<std::chrono::steady_clock::time_point> Suspender::next_due() const
{
    return due_at_;
}

// A read still outstanding from a cancelled attempt serves this one: the
// kernel refuses its count on the write-back if it went stale meanwhile.
void Suspender::start()
{
    due_at_.reset();
    under_way_ = true;
    if (reading_)
        return;
    reading_ = true;
    std::thread([reader = reader_] {
        Handshake h = read_wakeup_count(reader->count_fd);
        {
            std::lock_guard<std::mutex> hold(reader->lock);
            reader->read = std::move(h);
        }
        // Signalled only after the result is stored, so whoever sees the eventfd readable finds
        // the count in place. An eventfd takes an eight-byte integer.
        const uint64_t one = 1;
        (void)!write(reader->event_fd, &one, sizeof one);
    }).detach();
}

int Suspender::ready_fd() const
{
    return reader_->event_fd;
}

void Suspender::finish(const std::function<void()> &look_at_calls)
{
    // This read also resets the eventfd to zero, so ready_fd stops being readable until the next
    // count.
    uint64_t done = 0;
    if (read(reader_->event_fd, &done, sizeof done) != sizeof done)
        return;
    // Cleared even for a cancelled attempt, otherwise the next start would wait for a read that is
    // already over.
    reading_ = false;
    Handshake read;
    {
        std::lock_guard<std::mutex> hold(reader_->lock);
        read = reader_->read;
    }
    if (!under_way_)
        return;
    const Handshake h = finish_handshake(read, wakeup_count_fd_, state_fd_, [&](const std::string &count) {
        look_at_calls();
        // Handling the calls may have run cancel. If it also ran schedule again, this attempt
        // still ends here and the new due time stands.
        if (!under_way_)
            return false;
        // Reported before the write, which returns only once the machine has resumed or refused.
        report("suspending: wakeup count " + count + ", writing mem to " + power_dir_ + "/state");
        return true;
    });
    // The attempt is over whatever its outcome; after a failure nothing is due until schedule is
    // called again.
    under_way_ = false;
    if (h.step != Handshake::Step::cancelled)
        report(describe(h, power_dir_));
}

} // namespace reference_pm
