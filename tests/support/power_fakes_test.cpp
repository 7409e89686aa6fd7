// The power fakes behave as the kernel files they stand for.
#include "power_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{

std::string read_once(int fd)
{
    // Takes at most 31 bytes. A failure becomes the text "error", so it cannot pass for the empty
    // string of a read that returned 0.
    char buf[32];
    ssize_t len = read(fd, buf, sizeof buf - 1);
    return len < 0 ? "error" : std::string(buf, static_cast<size_t>(len));
}

// Polls without reading, so a queued answer stays there for the next read.
bool readable_within(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

TEST(FakeWakeupCount, EachReadTakesOneAnswerWhateverTheOffset)
{
    FakeWakeupCount count;
    count.answer("42\n");
    count.answer("");
    count.answer("43");

    // On a socket this seek fails with ESPIPE. Its result is ignored on purpose, as the reads must
    // give the queued answers in order either way.
    lseek(count.fd(), 0, SEEK_SET);
    EXPECT_EQ(read_once(count.fd()), "42\n");
    EXPECT_EQ(read_once(count.fd()), "");
    lseek(count.fd(), 0, SEEK_SET);
    EXPECT_EQ(read_once(count.fd()), "43");
}

TEST(FakeWakeupCount, ReadBlocksUntilAnswered)
{
    FakeWakeupCount count;
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
        got = read_once(count.fd());
        done = true;
    });
    // The 200 ms poll also gives the reader thread time to reach its read, so done being false
    // afterwards means that the read is blocked.
    EXPECT_FALSE(readable_within(count.fd(), 200));
    EXPECT_FALSE(done);
    count.answer("7\n");
    reader.join();
    EXPECT_EQ(got, "7\n");
}

TEST(FakeWakeupCount, RecordsEveryWriteByteForByte)
{
    FakeWakeupCount count;
    ASSERT_EQ(write(count.fd(), "42\n", 3), 3);
    // The length is passed because a string built from the literal alone would end at the first
    // NUL, with 3 bytes instead of 5.
    const std::string with_nul("42\n\0\0", 5);
    ASSERT_EQ(write(count.fd(), with_nul.data(), with_nul.size()), 5);
    ASSERT_TRUE(count.wait_for_writes(2, 5s));
    EXPECT_EQ(count.writes(), (std::vector<std::string>{"42\n", with_nul}));
}

TEST(FakeWakeupCount, RefusedWritesFailWithEinvalAndReadsGoOn)
{
    FakeWakeupCount count;
    count.refuse_writes(true);
    count.answer("5\n");
    EXPECT_EQ(read_once(count.fd()), "5\n");
    // Cleared so that the EINVAL checked below can only come from this write.
    errno = 0;
    EXPECT_EQ(write(count.fd(), "5\n", 2), -1);
    EXPECT_EQ(errno, EINVAL);

    count.refuse_writes(false);
    EXPECT_EQ(write(count.fd(), "6\n", 2), 2);
    ASSERT_TRUE(count.wait_for_writes(1, 5s));
    // Only the accepted write is recorded; the refused "5\n" leaves no entry.
    EXPECT_EQ(count.writes(), std::vector<std::string>{"6\n"});
}

TEST(FakePowerState, WriteBlocksUntilResumed)
{
    FakePowerState state;
    std::atomic<bool> returned{false};
    std::thread suspend([&] {
        EXPECT_EQ(write(state.fd(), "mem", 3), 3);
        returned = true;
    });
    // A write that did not block would have returned well within this time and set the flag.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(state.resume(5s));
    suspend.join();
    EXPECT_EQ(state.written(), "mem");
}

// A shell that opens the FIFO by name is held the same way, and after a
// resume the fake holds the next writer again.
TEST(FakePowerState, HoldsAShellByNameAndEveryNextWriter)
{
    FakePowerState state;
    // The second round shows that resume let just one writer through and that the pipe blocks
    // again. Each echo adds a line feed, hence "mem\n" twice in the end.
    for (int i = 0; i < 2; i++) {
        std::atomic<bool> returned{false};
        std::thread shell([&] {
            EXPECT_EQ(std::system(("echo mem > '" + state.path() + "'").c_str()), 0);
            returned = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(returned);
        ASSERT_TRUE(state.resume(5s));
        shell.join();
    }
    EXPECT_EQ(state.written(), "mem\nmem\n");
}

TEST(FakePowerState, ResumeWithoutWriterTimesOut)
{
    FakePowerState state;
    // With nobody writing, resume has to give up after its timeout, and the bytes that keep the
    // pipe full must not show up in written().
    EXPECT_FALSE(state.resume(100ms));
    EXPECT_EQ(state.written(), "");
}

} // namespace
