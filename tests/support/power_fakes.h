// Fakes of the kernel's power files, for code that takes their descriptors.
//
// /sys/power/wakeup_count: every read returns the kernel's current count as
// text (the offset does not matter), a read blocks while a wakeup source is
// active, and a write of a stale count is refused with EINVAL. A plain file
// behaves like none of that: without a seek every write-back appends to it.
// /sys/power/state: a write of "mem" returns when the system has resumed.
#ifndef QUORVEL_TESTS_POWER_FAKES_H
#define QUORVEL_TESTS_POWER_FAKES_H

#include "scratch.h"

#include <chrono>
#include <string>
#include <vector>

// Creates a FIFO at path (throws when it cannot).
void make_fifo(const std::string &path);

// The code under test gets one end of a connected pair of loopback UDP
// sockets. Each read takes one datagram that the test queued: exactly the
// bytes of one answer, 0 for an empty one, and it blocks while none is
// queued. Each write arrives as one datagram, so the fake sees every write's
// bytes exactly. Seeks fail with ESPIPE, which the code under test may ignore.
class FakeWakeupCount
{
  public:
    FakeWakeupCount();
    ~FakeWakeupCount();
    FakeWakeupCount(const FakeWakeupCount &) = delete;
    FakeWakeupCount &operator=(const FakeWakeupCount &) = delete;

    // The descriptor to hand to the code under test (read and write).
    int fd() const
    {
        return client_;
    }
    // The next read that has no answer yet returns these bytes; an empty
    // text makes it return 0. A read waiting for an answer gets it at once:
    // answering is how a test releases a read that blocks.
    void answer(const std::string &count_text);
    // While on, every write fails with EINVAL and nothing arrives, as the
    // kernel refuses a count that is no longer current.
    void refuse_writes(bool refuse);
    // The bytes of every write that arrived, in order, one entry a write.
    std::vector<std::string> writes();
    // Waits until at least count writes have arrived; false on timeout.
    bool wait_for_writes(size_t count, std::chrono::milliseconds timeout);

  private:
    void collect(int timeout_ms);

    int client_ = -1;
    int server_ = -1;
    std::vector<std::string> writes_;
};

// In place of /sys/power/state, a file that refuses every write with an
// error, as the kernel refuses a suspend it cannot make (EBUSY, EINVAL): a
// link to /dev/full (ENOSPC), replacing what is at path. A shell's
// "echo mem > PATH" then exits with status 1.
void make_refusing_state_file(const std::string &path);

// A FIFO in place of /sys/power/state that holds every writer the way a
// suspend holds the writer of "mem": the pipe is kept full, so a write (by
// the descriptor or by a shell that opened path) blocks until the test calls
// resume. Opening path never blocks, since the fake keeps a reader.
class FakePowerState
{
  public:
    // The FIFO is made at path (replacing what is there), or in a scratch
    // directory of the fake's own when path is empty.
    explicit FakePowerState(const std::string &path = {});
    ~FakePowerState();
    FakePowerState(const FakePowerState &) = delete;
    FakePowerState &operator=(const FakePowerState &) = delete;

    // The FIFO, for code that opens the state file by name (a shell's
    // "echo mem > PATH").
    const std::string &path() const
    {
        return path_;
    }
    // A write-only descriptor on the FIFO, for code that takes one.
    int fd() const
    {
        return writer_;
    }
    // Lets the writer that is blocked (or the next one, within timeout)
    // finish: true once its bytes have arrived. The fake holds the writers
    // after it again.
    bool resume(std::chrono::milliseconds timeout);
    // Everything written so far, in order.
    const std::string &written() const
    {
        return written_;
    }

  private:
    void fill();
    size_t drain();

    ScratchDir dir_;
    std::string path_;
    int keeper_ = -1; // read and write end of the fake's own, never blocking
    int writer_ = -1;
    std::string written_;
};

#endif
