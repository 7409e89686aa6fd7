// quorvel-log-gen [--pm-times DEVICES] CYCLES [MISSED_EVERY]: writes to
// standard output the console log of a quorvel run of CYCLES sleep entries,
// as quorvel prints it with the line-layout counter (10 s phases), for the
// benchmarks of quorvel-report. With MISSED_EVERY, every MISSED_EVERY-th
// sleep leaves the counter where it was (a failed sleep).
//
// With --pm-times, each sleep transition is followed on the console by the
// kernel's lines of an s2idle suspend of Debian 12's kernel (6.1) with
// /sys/power/pm_print_times at 1, in the texts of judgement/pm_messages:
// the entry, the freezer, every one of DEVICES devices timed in each of the
// six phases, the exit. That is about 1.1 KB a device, 1 MB a sleep at 900
// devices. The suspend is a clean one whatever the counter says, and the
// slowest callback is the last device's resume (250 ms), in the resume's
// last lines.
#include "console/pm_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

using quorvel_report::KernelVersion;
using quorvel_report::PmKind;
using quorvel_report::PmValues;

constexpr long long kStart = 1772445600; // 2026-03-02 10:00:00
long long s_now = kStart;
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

constexpr KernelVersion kDebian12{6, 1, 119};
constexpr int kMaxDevices = 2000; // whose suspend and resume fit in a 10 s phase
constexpr long long kSlowResumeUs = 250'000;

// The kernel's lines of one suspend, each stamped on the kernel's clock, which
// started five seconds before the run and runs on in s2idle.
class KernelLines
{
  public:
    explicit KernelLines(long long at_us)
    {
        at(at_us);
    }

    // The text of that kind, after_us after the line before.
    void say(long long after_us, PmKind kind, const PmValues &v = {})
    {
        us_ += after_us;
        std::printf("[%5lld.%06lld] %s\n", us_ / 1'000'000, us_ % 1'000'000,
                    quorvel_report::write_pm_text(*quorvel_report::pm_text_for(kind, kDebian12), v).c_str());
    }

    // Moves the clock to at_us after the sleep transition's stamp.
    void at(long long at_us)
    {
        us_ = (s_now - kStart + 5) * 1'000'000 + at_us;
    }

  private:
    long long us_ = 0;
};

// The six phases' callbacks of a PCI device and of a platform device.
const char *const kPciCallbacks[] = {"pci_pm_suspend",      "pci_pm_suspend_late", "pci_pm_suspend_noirq",
                                     "pci_pm_resume_noirq", "pci_pm_resume_early", "pci_pm_resume"};
const char *const kPlatformCallbacks[] = {"platform_pm_suspend",      "pm_generic_suspend_late",
                                          "pm_generic_suspend_noirq", "pm_generic_resume_noirq",
                                          "pm_generic_resume_early",  "platform_pm_resume"};

// Device i's callback of phase (0 to 5), timed: the calling and returned lines.
void timed_call(KernelLines &k, int devices, int i, int phase)
{
    PmValues v;
    char name[32];
    if (i % 2 == 0) {
        v.driver = "foo-drv";
        std::snprintf(name, sizeof name, "dev%d", i);
        v.callback = kPlatformCallbacks[phase];
    } else {
        v.driver = "foo-pci";
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", i >> 8, (i >> 3) & 31, i & 7);
        v.callback = kPciCallbacks[phase];
    }
    v.device = name;
    v.error = 0;
    v.usecs = phase == 5 && i == devices - 1 ? kSlowResumeUs : 5 + (i * 7 + phase * 13) % 40;
    k.say(4, PmKind::device_calling, v);
    k.say(v.usecs, PmKind::device_returned, v);
}

PmValues freezer(const char *what, long long usecs = 0)
{
    PmValues v;
    v.word = what;
    v.usecs = usecs;
    return v;
}

// The suspend from entry to exit within the 10 s sleep phase: devices
// suspend last to first, resume first to last.
void kernel_suspend(int devices)
{
    KernelLines k(200'000);
    PmValues label;
    label.label = "s2idle";
    PmValues sync;
    sync.usecs = 12'000;
    k.say(0, PmKind::suspend_entry, label);
    k.say(12'000, PmKind::fs_sync, sync);
    k.say(10, PmKind::freeze_start, freezer("user space processes"));
    k.say(1'000, PmKind::freeze_done, freezer("user space processes", 1'000));
    k.say(10, PmKind::oom_killer_off);
    k.say(10, PmKind::freeze_start, freezer("remaining freezable tasks"));
    k.say(1'000, PmKind::freeze_done, freezer("remaining freezable tasks", 1'000));
    k.say(10, PmKind::console_suspend);
    for (int phase = 0; phase < 3; phase++)
        for (int i = devices - 1; i >= 0; i--)
            timed_call(k, devices, i, phase);
    k.at(9'500'000);
    for (int phase = 3; phase < 6; phase++)
        for (int i = 0; i < devices; i++)
            timed_call(k, devices, i, phase);
    k.say(100, PmKind::oom_killer_on);
    k.say(1'000, PmKind::restarting_tasks);
    k.say(10, PmKind::suspend_exit);
}

int usage()
{
    std::fprintf(stderr, "usage: quorvel-log-gen [--pm-times DEVICES] CYCLES [MISSED_EVERY]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int devices = 0;
    if (argc > 2 && std::strcmp(argv[1], "--pm-times") == 0) {
        devices = std::atoi(argv[2]);
        if (devices <= 0 || devices > kMaxDevices)
            return usage();
        argc -= 2;
        argv += 2;
    }
    if (argc < 2 || std::atoll(argv[1]) <= 0)
        return usage();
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
        if (devices > 0)
            kernel_suspend(devices);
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
