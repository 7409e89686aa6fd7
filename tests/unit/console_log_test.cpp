// The time stamp at the start of every log line, the standard descriptors
// the log is written to, and the end of a run whose log could not be written.
#include "forked_check.h"
#include "quorvel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// `when` as "YYYY-MM-DD HH:MM:SS", offset seconds east of UTC, computed
// without the process's time zone.
std::string format_at_offset(time_t when, long offset)
{
    time_t shifted = when + offset;
    struct tm broken;
    gmtime_r(&shifted, &broken);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

// get_cur_time() taken within one second of the clock, so that it can be
// compared with that second formatted independently.
bool stamp_within_one_second(std::string *stamp, time_t *when)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t before = time(nullptr);
        std::string text = get_cur_time();
        time_t after = time(nullptr);
        if (before == after) {
            *stamp = text;
            *when = before;
            return true;
        }
    }
    return false;
}

TEST(CurTime, FormatAndLength)
{
    const char *stamp = get_cur_time();
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(strlen(stamp), 19u);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")))
        << stamp;
}

TEST(CurTime, SameBufferAndSameTextWithinOneSecond)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t before = time(nullptr);
        const char *first = get_cur_time();
        const std::string first_text = first;
        const char *second = get_cur_time();
        time_t after = time(nullptr);
        EXPECT_EQ(first, second);
        if (before != after)
            continue; // a second boundary fell between the calls
        EXPECT_EQ(first_text, second);
        return;
    }
    FAIL() << "no two calls within one second in 5 attempts";
}

class CurTimeZone : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void expect_zone(const char *tz, long offset)
    {
        setenv("TZ", tz, 1);
        tzset();
        std::string stamp;
        time_t when;
        ASSERT_TRUE(stamp_within_one_second(&stamp, &when));
        EXPECT_EQ(stamp, format_at_offset(when, offset)) << "TZ=" << tz;
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// POSIX zone strings need no time zone database: the offset is west of UTC
// when positive, so "XYZ-05:30" is 5 h 30 min ahead of UTC.
TEST_F(CurTimeZone, FollowsPosixZoneStrings)
{
    expect_zone("UTC0", 0);
    expect_zone("XYZ-05:30", 5 * 3600 + 30 * 60);
    expect_zone("ABC+07", -7 * 3600);
}

TEST_F(CurTimeZone, FollowsNamedZone)
{
    if (access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) != 0)
        GTEST_SKIP() << "no time zone database (tzdata) on this machine";
    expect_zone("Asia/Kolkata", 5 * 3600 + 30 * 60);
    expect_zone("UTC", 0);
}

std::string fd_target(int fd)
{
    char target[4096];
    ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return len < 0 ? "(not open)" : std::string(target, static_cast<size_t>(len));
}

// Which of descriptors 0, 1 and 2 the process starts without.
class ClosedStandardDescriptors : public testing::TestWithParam<std::vector<int>>
{
};

TEST_P(ClosedStandardDescriptors, AreOpenedOnDevNullBeforeAnythingElse)
{
    const std::vector<int> closed = GetParam();
    EXPECT_EQ(run_in_child([&](ChildChecks &check) {
                  std::string before[3];
                  for (int fd = 0; fd < 3; fd++)
                      before[fd] = fd_target(fd);
                  for (int fd : closed)
                      close(fd);

                  check.expect(open_standard_descriptors() == 0, "open_standard_descriptors failed");
                  for (int fd = 0; fd < 3; fd++) {
                      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                      const std::string want = was_closed ? "/dev/null" : before[fd];
                      check.expect(fd_target(fd) == want,
                                   "descriptor " + std::to_string(fd) + " is " + fd_target(fd) + ", not " + want);
                      // The shell that runs hwclock gets them too.
                      check.expect((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0,
                                   "descriptor " + std::to_string(fd) + " is close-on-exec");
                  }
                  int next = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
                  check.expect(next > 2, "the next open got descriptor " + std::to_string(next));
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptors,
                         testing::Values(std::vector<int>{}, std::vector<int>{0}, std::vector<int>{1},
                                         std::vector<int>{2}, std::vector<int>{0, 1, 2}),
                         [](const auto &param_info) {
                             std::string name = "Closed";
                             for (int fd : param_info.param)
                                 name += std::to_string(fd);
                             return param_info.param.empty() ? std::string("NoneClosed") : name;
                         });

// Where standard output goes, the status the run ended with, and what the
// end of the log makes of them.
struct EndCase {
    const char *name;
    const char *stdout_to; // a path, or "pipe" for a pipe whose reader is gone
    int status;
    int end_status;
    const char *stderr_text;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

#define FULL_MESSAGE "quorvel: writing standard output failed: No space left on device\n"

class EndLog : public testing::TestWithParam<EndCase>
{
};

TEST_P(EndLog, ReportsAFailedWriteOnceAndKeepsAFailureStatus)
{
    const EndCase &c = GetParam();
    ScratchDir dir;
    EXPECT_EQ(run_in_child([&](ChildChecks &check) {
                  // Blocked as the run has it, so that a broken pipe gives EPIPE.
                  sigset_t pipe_signal;
                  sigemptyset(&pipe_signal);
                  sigaddset(&pipe_signal, SIGPIPE);
                  sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
                  int out;
                  if (std::string(c.stdout_to) == "pipe") {
                      int ends[2];
                      check.expect(pipe(ends) == 0, "pipe failed");
                      close(ends[0]);
                      out = ends[1];
                  } else {
                      out = open(c.stdout_to == std::string("file") ? dir.at("log").c_str() : c.stdout_to,
                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  }
                  const std::string err_path = dir.at("err");
                  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  dup2(out, STDOUT_FILENO);
                  dup2(err, STDERR_FILENO);

                  printf("[T] -D- status:(sleep)\n");
                  flush_log();
                  printf("[T] -D- sleep/wakeup test is finish !\n");
                  const int status = end_log(c.status);

                  std::ifstream in(err_path);
                  std::stringstream text;
                  text << in.rdbuf();
                  check.expect(status == c.end_status, "end_log gave " + std::to_string(status));
                  check.expect(text.str() == c.stderr_text, "standard error: " + text.str());
              }),
              "");
    if (std::string(c.stdout_to) == "file") {
        EXPECT_EQ(dir.read("log"), "[T] -D- status:(sleep)\n[T] -D- sleep/wakeup test is finish !\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, EndLog,
                         testing::Values(EndCase{"Written", "file", 0, 0, ""},
                                         EndCase{"FullAfterACompleteRun", "/dev/full", 0, LOG_WRITE_FAILED,
                                                 FULL_MESSAGE},
                                         EndCase{"FullAfterASignal", "/dev/full", 143, 143, FULL_MESSAGE},
                                         EndCase{"FullAfterAStartUpFailure", "/dev/full", -1, -1, FULL_MESSAGE},
                                         // The reader went away: SIGPIPE ends the run, and says so.
                                         EndCase{"BrokenPipe", "pipe", 0, 0, ""}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
