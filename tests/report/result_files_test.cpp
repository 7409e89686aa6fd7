// The result files under --live: a rewrite put off because the last one was
// dear is made once the input goes quiet, on a clock the test moves.
#include "program.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quorvel_report;

namespace
{

std::string q(const std::string &text, int second)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[2026-03-02 10:00:%02d] ", second);
    return stamp + text;
}

// The sleeps decided in the JSON file as it stands.
size_t decided(const ScratchDir &dir)
{
    return nlohmann::json::parse(dir.read("/r.json"))["runs"][0]["verdicts"].get<std::string>().size();
}

void wake(LogParser &parser, int counter, int second)
{
    for (const char *text : {"-D- get_wake_lock start", "-D- get_wake_lock end", "-D- read_sleep_cnt_1"})
        parser.add_line(q(text, second));
    parser.add_line(q("-D- s_sleep_cnt= " + std::to_string(counter), second));
    parser.add_line(q("-D- status:(wakeup)", second));
}

TEST(Rewrites, APutOffRewriteIsMadeOnceTheInputGoesQuiet)
{
    ScratchDir dir;
    Options o;
    o.live = true;
    o.json = dir.at("/r.json");
    // Every reading of the clock is 25 ms on: each rewrite costs 25 ms, so
    // the next waits until 20 times that has passed since it began.
    int64_t now = 0;
    ResultFiles files(o, [&now] { return now += 25; });
    LogParser parser(files.events(nullptr, [] {}), {}, true);
    files.follow(parser);
    parser.add_line(q("-D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (4)", 0));
    parser.add_line(q("-D- get_wake_lock start", 0));
    parser.add_line(q("-D- get_wake_lock end", 0));
    parser.add_line(q("-D- status:(sleep)", 1));
    wake(parser, 1, 2);
    EXPECT_EQ(decided(dir), 1u) << "the first rewrite is made at once";
    parser.add_line(q("-D- status:(sleep)", 3));
    wake(parser, 2, 4);
    EXPECT_EQ(decided(dir), 1u) << "the second, right after a dear one, is put off";
    const int64_t due = files.rewrite_due_in_ms();
    ASSERT_GT(due, 0);
    files.rewrite_if_due();
    EXPECT_EQ(decided(dir), 1u) << "not before it is due";
    now += due;
    EXPECT_EQ(files.rewrite_due_in_ms(), 0);
    files.rewrite_if_due();
    EXPECT_EQ(decided(dir), 2u) << "the put-off rewrite is made once due";
    EXPECT_EQ(files.rewrite_due_in_ms(), -1) << "and none waits then";
}

} // namespace
