// quorvel-log-gen CYCLES [MISSED_EVERY]: writes to standard output the
// console log of a quorvel run of CYCLES sleep entries, as quorvel prints it
// with the line-layout counter (10 s phases), for the memory benchmark of
// quorvel-report. With MISSED_EVERY, every MISSED_EVERY-th sleep leaves the
// counter where it was (a failed sleep).
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{

long long s_now = 1772445600; // 2026-03-02 10:00:00
char s_stamp[32];

void tick(long long seconds)
{
    s_now += seconds;
    const time_t t = static_cast<time_t>(s_now);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(s_stamp, sizeof s_stamp, "%Y-%m-%d %H:%M:%S", &tm);
}

void say(const char *text)
{
    std::printf("[%s] -D- %s\n", s_stamp, text);
}

void lock_lines()
{
    say("get_wake_lock start");
    say("get_wake_lock:QuorvelTest from powermanagerservice");
    say("turn on screen from powermanagerservice");
    say("get_wake_lock end");
}

void sleep_transition(long long left)
{
    say("status:(sleep)");
    if (left > 0)
        std::printf("[%s] -D- test:s_run_counts = (%lld)\n", s_stamp, left);
    say("release_wake_lock start");
    say("release_wake_lock:QuorvelTest from powermanagerservice");
    say("turn off screen from powermanagerservice");
    say("release_wake_lock end");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::atoll(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: quorvel-log-gen CYCLES [MISSED_EVERY]\n");
        return 2;
    }
    const long long cycles = std::atoll(argv[1]);
    const long long missed_every = argc > 2 ? std::atoll(argv[2]) : 0;
    tick(0);
    say("rtc init is ok");
    say("sleep cnt file:(/proc/qelt-debugstat/slp_cnt)");
    std::printf("[%s] -D- s_sleep_time =(10), s_wakeup_time =(10), loop_n = (%lld)\n", s_stamp, cycles);
    lock_lines();
    long long counter = 0;
    for (long long n = 1; n <= cycles; n++) {
        tick(10);
        sleep_transition(cycles - n);
        if (n == cycles)
            break;
        tick(10);
        if (missed_every <= 0 || n % missed_every != 0)
            counter++;
        lock_lines();
        say("read_sleep_cnt_1");
        std::printf("[%s] -D- s_sleep_cnt= %lld\n", s_stamp, counter);
        say("status:(wakeup)");
    }
    say("sleep/wakeup test is finish !");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
