// The time stamp at the start of every log line.
#include "quorvel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <unistd.h>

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

} // namespace
