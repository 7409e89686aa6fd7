// quorvel-report on captures as serial consoles, capture tools and farms
// hand them over: one clean and one failing run of quorvel, each made into
// a capture by the transformations those sources apply (the kernel's lines
// between quorvel's and inside them, in each of the kernel's formats; a
// capture tool's prefix on every line; compression; a reboot; a counter
// passing 2^31), with the verdicts and the exit status each must give (the
// real consoles of the fault lab are in real_captures_test.cpp).
#include "child_process.h"
#include "expected_log.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>

using namespace std::chrono_literals;

namespace
{

// The two runs: five sleeps of 10 s; the failing one's counter stays in
// sleep 3.
std::string clean_run()
{
    return QuorvelLog().run(5, 0).text();
}

std::string failing_run()
{
    return QuorvelLog().run(5, 0, {3}).text();
}

std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

// The seconds of a line's "[YYYY-MM-DD HH:MM:SS]" stamp.
int64_t stamp_of(const std::string &line)
{
    struct tm tm = {};
    strptime(line.substr(1, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return static_cast<int64_t>(timegm(&tm));
}

enum class KernelFormat { plain, caller_id, level, wall_clock };

// A kernel line as the console prints it, at wall-clock second wall plus
// offset_s; the kernel's clock started five seconds before the run.
std::string kernel_line(KernelFormat f, int64_t wall, double offset_s, const std::string &text)
{
    char stamp[64];
    const double boot = static_cast<double>(wall - 1772445600 + 5) + offset_s;
    std::snprintf(stamp, sizeof stamp, "[%5d.%06d]", static_cast<int>(boot),
                  static_cast<int>((boot - static_cast<int>(boot)) * 1e6 + 0.5));
    switch (f) {
    case KernelFormat::plain:
        return std::string(stamp) + " " + text;
    case KernelFormat::caller_id:
        return std::string(stamp) + "[  T812] " + text;
    case KernelFormat::level:
        return "<6>" + std::string(stamp) + " " + text;
    case KernelFormat::wall_clock:
        break;
    }
    const time_t t = static_cast<time_t>(wall + static_cast<int64_t>(offset_s));
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "[%a %b %e %H:%M:%S %Y]", &tm);
    return std::string(stamp) + " " + text;
}

// How one suspend went, as the kernel tells it; with_numbers_out_of_range:
// cleanly, with two lines of the resume whose numbers do not fit.
// early: woken 6 s before the alarm. frozen: an s2idle that freezes
// timekeeping, its entry to exit as short as a false success's, the log's
// clock standing still for the alarm's 10 s. silent: no kernel line at all
// (the console's loglevel hid them).
enum class Suspend { clean, false_success, refused, slow_resume, with_numbers_out_of_range, early, frozen, silent };

// The kernel's lines of every sleep, right after its "status:(sleep)": the
// entry, the freezer, and the exit 10 s later (15 ms for a false success;
// a refusal's lines at once for a refused suspend). On a board that sleeps
// deep the entry says so and the log's clock stops while suspended, for
// the alarm's 10 s of every sleep that went down (4 s of an early one),
// while quorvel's stamps show the whole phase: the exit comes 0.1 s
// after the entry, 2.8 s for a slow resume. wall_ahead: how far quorvel's
// wall clock was ahead of the kernel's by sleep N's entry (NTP's steps).
// awake_line_before: the sleeps whose status:(sleep) a kernel line of the
// awake phase comes 8 s before (a USB device plugged in), which no line of
// quorvel's stamps at its moment.
std::string with_kernel_lines(const std::string &log, KernelFormat f, std::map<int, Suspend> faults = {},
                              bool deep = false, const std::map<int, int64_t> &wall_ahead = {},
                              const std::set<int> &awake_line_before = {})
{
    std::vector<std::string> out;
    int sleep = 0;
    int64_t stopped_s = 0; // how long the log's clock stood still so far
    for (const auto &l : split_lines(log)) {
        if (l.find("-D- status:(sleep)") == std::string::npos) {
            out.push_back(l);
            continue;
        }
        const Suspend s = faults.count(++sleep) ? faults[sleep] : Suspend::clean;
        const int64_t t = stamp_of(l) - stopped_s - (wall_ahead.count(sleep) ? wall_ahead.at(sleep) : 0);
        if (awake_line_before.count(sleep))
            out.push_back(kernel_line(f, t, -8, "usb 1-1: new high-speed USB device number 3 using xhci-hcd"));
        out.push_back(l);
        if (s == Suspend::silent)
            continue;
        out.push_back(kernel_line(f, t, 0.2, deep ? "PM: suspend entry (deep)" : "PM: suspend entry (s2idle)"));
        out.push_back(kernel_line(f, t, 0.21, "Freezing user space processes"));
        if (s == Suspend::refused) {
            out.push_back(
                kernel_line(f, t, 0.25, "qelt_slp qelt_slp: PM: dpm_run_callback(): qelt_slp_suspend returns -16"));
            out.push_back(kernel_line(f, t, 0.25, "qelt_slp qelt_slp: PM: failed to suspend: error -16"));
        }
        const double awake = s == Suspend::slow_resume ? 2.8 : 0.1;
        if (s == Suspend::with_numbers_out_of_range) {
            out.push_back(kernel_line(
                f, t, 10.1, "qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 3000000000 after 5 usecs"));
            out.push_back(
                kernel_line(f, t, 10.1, "qelt_slp qelt_slp: PM: failed to resume: error -99999999999999999999"));
        }
        out.push_back(kernel_line(f, t,
                                  s == Suspend::false_success || s == Suspend::frozen ? 0.215
                                  : s == Suspend::refused                             ? 0.3
                                  : deep                                              ? 0.2 + awake
                                                                                      : 10.2,
                                  "PM: suspend exit"));
        if ((deep && s != Suspend::false_success && s != Suspend::refused) || s == Suspend::frozen)
            stopped_s += s == Suspend::early ? 4 : 10;
    }
    return join(out);
}

// The failing run with the kernel's view: sleep 2 a false success (the
// counter grew, the kernel did not sleep), sleep 3 refused.
std::string failing_with_kernel(KernelFormat f)
{
    return with_kernel_lines(failing_run(), f, {{2, Suspend::false_success}, {3, Suspend::refused}});
}

// A board that sleeps deep, whose second sleep's resume took 2.8 s: its
// wake-up came that much after the alarm.
std::string deep_slow_resume()
{
    QuorvelLog log;
    log.startup(10, 10, 4).sleep(10, 3).wake(1, 10).sleep(13, 2).wake(2, 10).sleep(10, 1).wake(3, 10).sleep(10, 0);
    return with_kernel_lines(log.finish().text(), KernelFormat::plain, {{2, Suspend::slow_resume}}, true);
}

// Kernel lines only in sleep 2, whose entry to exit takes 15 ms
// (suspend2), in the sleeps listed in more (more's suspend), and in the
// awake phases before the sleeps listed in awake_line_before.
std::string short_suspend_in_sleep_2(Suspend suspend2, std::map<int, Suspend> more = {},
                                     const std::set<int> &awake_line_before = {})
{
    std::map<int, Suspend> sleeps = {{1, Suspend::silent}, {2, suspend2}};
    for (int n = 3; n <= 5; n++)
        sleeps[n] = more.count(n) ? more[n] : Suspend::silent;
    return with_kernel_lines(clean_run(), KernelFormat::plain, sleeps, false, {}, awake_line_before);
}

// Two runs in one log: the first's kernel lines show the log's clock running
// on through every sleep; the second has kernel lines only in its sleep 2,
// whose entry to exit takes 15 ms.
std::string short_suspend_after_a_run_whose_clock_ran_on()
{
    const std::string second = QuorvelLog(1772445600 + 200).run(5, 0).text();
    std::map<int, Suspend> sleeps = {{6, Suspend::silent}, {7, Suspend::false_success}};
    for (int n = 8; n <= 10; n++)
        sleeps[n] = Suspend::silent;
    return with_kernel_lines(clean_run() + second, KernelFormat::plain, sleeps);
}

// A clean run of five sleeps whose wall clock NTP stepped, by in_sleep[N]
// seconds inside sleep N and by after_sleep[N] in the awake phase after it,
// with the kernel's lines; the kernel's clock does not step.
std::string with_wall_steps(std::map<int, int64_t> in_sleep, std::map<int, int64_t> after_sleep, bool deep = false)
{
    QuorvelLog log;
    log.startup(10, 10, 5);
    std::map<int, int64_t> ahead;
    int64_t stepped = 0;
    for (int n = 1; n <= 5; n++) {
        ahead[n] = stepped;
        log.sleep(10, 5 - n);
        if (n == 5)
            break;
        log.advance(in_sleep[n]).wake(n, 10).advance(after_sleep[n]);
        stepped += in_sleep[n] + after_sleep[n];
    }
    return with_kernel_lines(log.finish().text(), KernelFormat::plain, {}, deep, ahead);
}

// NTP steps the wall clock by +5 s inside sleep 2 and by -3 s in the awake
// phase after sleep 3; the kernel's clock runs on through every sleep.
std::string ntp_steps()
{
    return with_wall_steps({{2, 5}}, {{3, -3}});
}

// A kernel line breaks into the text line of the n-th line that holds
// text, at its byte at, the rest of the kernel's lines after it; what is
// left of the text line follows on the next line unless lost.
std::string break_line(const std::string &log, const std::string &text, int n, size_t at, bool lost = false,
                       const std::vector<std::string> &kernel = {"PM: suspend entry (s2idle)",
                                                                 "Filesystems sync: 0.001 seconds"})
{
    std::vector<std::string> out;
    int seen = 0;
    for (const auto &l : split_lines(log)) {
        if (l.find(text) == std::string::npos || ++seen != n) {
            out.push_back(l);
            continue;
        }
        for (size_t k = 0; k < kernel.size(); k++)
            out.push_back((k == 0 ? l.substr(0, at) : "") + kernel_line(KernelFormat::plain, stamp_of(l),
                                                                        0.1 + 0.01 * static_cast<double>(k),
                                                                        kernel[k]));
        if (!lost)
            out.push_back(l.substr(at));
    }
    return join(out);
}

// Every line with a capture tool's prefix.
std::string prefixed(const std::string &log, const std::function<std::string(size_t, const std::string &)> &prefix)
{
    std::string out;
    size_t n = 0;
    for (const auto &l : split_lines(log))
        out += prefix(n++, l) + "\n";
    return out;
}

std::string iso(size_t n, const std::string &l)
{
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2026-12-24T10:%02zu:%02zu.%06zu ", n / 60 % 60, n % 60, n * 7919 % 1000000);
    return stamp + l;
}

std::string grabserial(size_t n, const std::string &l)
{
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%4zu.%06zu 0.010000] ", n / 100, n % 100 * 10000);
    return stamp + l;
}

std::string syslog(size_t, const std::string &l)
{
    return "<14>" + l;
}

// Colour codes around the stamp and inside the text.
std::string colours(size_t, const std::string &l)
{
    if (l.size() < 26)
        return "\x1b[0m" + l;
    return "\x1b[1;32m" + l.substr(0, 21) + "\x1b[0m" + l.substr(21, 4) + "\x1b[33m" + l.substr(25) + "\x1b[m";
}

// A LAVA job log: the target's lines in "msg", between LAVA's own entries.
std::string lava(size_t n, const std::string &l)
{
    std::string own =
        n % 5 == 0 ? "- {\"dt\": \"2026-12-24T10:00:00.000000\", \"lvl\": \"debug\", \"msg\": \"lava-test-shell: "
                     "[2026-12-24 10:00:00] -D- status:(sleep)\"}\n"
                   : "";
    return own +
           "- {\"dt\": \"2026-12-24T10:00:00.000000\", \"lvl\": \"target\", \"msg\": " + nlohmann::json(l).dump() + "}";
}

// The n-th line that holds text, as fix makes it.
std::string mangle(const std::string &log, const std::string &text, int n,
                   const std::function<std::string(const std::string &)> &fix)
{
    std::vector<std::string> out;
    int seen = 0;
    for (const auto &l : split_lines(log))
        out.push_back(l.find(text) != std::string::npos && ++seen == n ? fix(l) : l);
    return join(out);
}

// The failing run as a UART overrun left it: the reading after the failed
// sleep and its "status:(wakeup)" each lose a byte.
std::string overrun()
{
    const std::string lost_e = mangle(failing_run(), "-D- s_sleep_cnt= 2", 2, [](const std::string &l) {
        return l.substr(0, 30) + l.substr(31); // s_slep_cnt= 2
    });
    return mangle(lost_e, "-D- status:(wakeup)", 3, [](const std::string &l) { return l.substr(0, 37) + "ep)"; });
}

// A LAVA job log of the failing run whose LAVA split sleep 3's
// "status:(sleep)" and the reading after it across two records each.
std::string lava_split_records()
{
    std::string out;
    int entries = 0, readings = 0;
    for (const auto &l : split_lines(failing_run())) {
        const bool split = (l.find("-D- status:(sleep)") != std::string::npos && ++entries == 3) ||
                           (l.find("-D- s_sleep_cnt= ") != std::string::npos && ++readings == 3);
        for (const auto &part :
             split ? std::vector<std::string>{l.substr(0, 33), l.substr(33)} : std::vector<std::string>{l})
            out += lava(1, part) + "\n";
    }
    return out;
}

// A LAVA job log of the failing run whose LAVA split the reading after sleep
// 3, the one that shows it failed, inside its time stamp; the two records
// of the same moment, or a moment apart.
std::string lava_split_in_stamp(bool same_moment)
{
    std::string out;
    int readings = 0;
    for (const auto &l : split_lines(failing_run())) {
        if (l.find("-D- s_sleep_cnt= ") == std::string::npos || ++readings != 3) {
            out += lava(1, l) + "\n";
            continue;
        }
        out += lava(1, l.substr(0, 20)) + "\n";
        std::string rest = lava(1, l.substr(20));
        if (!same_moment)
            rest.replace(rest.find("00.000000"), 9, "01.250000");
        out += rest + "\n";
    }
    return out;
}

// Sleeps 2 and 3 of a run of five between two readings kept, 1 and then
// 1 + growth, the reading between them failed.
std::string reading_lost_between(int growth)
{
    QuorvelLog log;
    log.startup(10, 10, 5).sleep(10, 4).wake(1, 10).sleep(10, 3).wake(std::nullopt, 10).sleep(10, 2);
    return log.wake(1 + growth, 10).sleep(10, 1).wake(2 + growth, 10).sleep(10, 0).finish().text();
}

// Sleep 1's reading kept, the 34 after it failed, sleep 36's kept.
std::string readings_lost_for_long()
{
    QuorvelLog log;
    log.startup(10, 10, 37).sleep(10, 36).wake(1, 10);
    for (int n = 2; n <= 35; n++)
        log.sleep(10, 37 - n).wake(std::nullopt, 10);
    return log.sleep(10, 1).wake(2, 10).sleep(10, 0).finish().text();
}

std::string iso_capture(const std::string &log)
{
    return prefixed(log, iso);
}

// A board that reboots in sleep 3 of the first run: the boot loader, the
// kernel's banner, then a new run 60 s after that sleep began.
std::string rebooting()
{
    QuorvelLog first;
    first.startup(10, 10, 5).sleep(10, 4).wake(1, 10).sleep(10, 3).wake(2, 10).line("-D- status:(sleep)");
    std::string log = first.text();
    log += "\nU-Boot 2023.01+dfsg-2 (Jan 14 2023 - 19:06:24 +0000)\n"
           "DRAM:  2 GiB\n"
           "Starting kernel ...\n\n"
           "[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x410fd034]\n"
           "[    0.000000] Linux version 6.1.0-18-arm64 (debian-kernel@lists.debian.org)\n"
           "Starting syslogd: OK\n";
    return log + QuorvelLog(1772445600 + 50 + 60).run(2, 0).text();
}

// quorvel prints its 32-bit counter signed: 2147483647, then -2147483648.
std::string counter_wraps()
{
    QuorvelLog log;
    log.startup(10, 10, 4).sleep(10, 3).wake(2147483646, 10).sleep(10, 2).wake(INT_MAX, 10);
    return log.sleep(10, 1).wake(INT_MIN, 10).sleep(10, 0).finish().text();
}

// The failing run with its sleep 3 gone from the log, lines and all.
std::string without_sleep_3()
{
    std::vector<std::string> out;
    int sleeps = 0;
    for (const auto &l : split_lines(failing_run())) {
        sleeps += l.find("-D- status:(sleep)") != std::string::npos;
        if (sleeps != 3)
            out.push_back(l);
        else if (l.find("-D- status:(wakeup)") != std::string::npos)
            sleeps++;
    }
    return join(out);
}

struct Capture {
    const char *name;
    std::function<std::string()> bytes;
    const char *verdicts;
    int status;
    const char *capture; // the summary's "capture:" line, or nullptr for none
    std::function<void(const nlohmann::json &)> check;
};

void PrintTo(const Capture &c, std::ostream *os)
{
    *os << c.name;
}

std::function<void(const nlohmann::json &)> reason_of(int run, int sleep, const std::string &start)
{
    return [=](const nlohmann::json &j) {
        const std::string reason = reported(j["runs"][run], sleep)["reason"];
        EXPECT_EQ(reason.substr(0, start.size()), start) << reason;
    };
}

// The counter's account of sleeps first and first + 1, whose verdicts are as
// given: its reason on each that failed by it, class "counter".
std::function<void(const nlohmann::json &)> counter_account(int first, const std::string &verdicts,
                                                            const std::string &reason)
{
    return [=](const nlohmann::json &j) {
        for (int n = first; n < first + 2; n++) {
            SCOPED_TRACE("sleep " + std::to_string(n));
            if (verdicts[static_cast<size_t>(n - first)] != 'F')
                continue;
            const auto &s = reported(j["runs"][0], n);
            EXPECT_EQ(s["reason"].get<std::string>().substr(0, reason.size()), reason) << s.dump();
            EXPECT_EQ(s["class"], "counter") << s.dump();
        }
    };
}

// What the kernel's lines tell of the failing run, in any format.
const auto kFailingKernelReasons = [](const nlohmann::json &j) {
    EXPECT_EQ(reported(j["runs"][0], 2)["reason"].get<std::string>().rfind("did not sleep: ", 0), 0u);
    EXPECT_EQ(reported(j["runs"][0], 3)["reason"].get<std::string>().rfind("suspend refused by qelt_slp: error -16", 0),
              0u);
    EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
};

const Capture kCaptures[] = {
    {"Clean", clean_run, "UPPPU", 0, nullptr, nullptr},
    {"Failing", failing_run, "UPFPU", 1, nullptr, reason_of(0, 3, "counter stayed at 2")},
    // A board that sleeps deep: the time asleep comes from quorvel's stamps,
    // the kernel's entry to exit is time awake. The last sleep, which ends
    // after quorvel, has no stamp to tell it by.
    {"ADeepSleepingBoard", [] { return with_kernel_lines(clean_run(), KernelFormat::plain, {}, true); }, "PPPPU", 0,
     "15 kernel or boot lines", nullptr},
    {"ASlowResumeOfADeepSleepingBoard", deep_slow_resume, "PFPU", 1, "12 kernel or boot lines",
     reason_of(0, 2, "woke 2.80 s late")},
    // quorvel waits out its sleep time whenever the board woke: how long the
    // log's clock stood still up to the next sleep's entry shows an early
    // wake-up and a suspend that returned at once.
    {"AnEarlyWakeAndAFalseSuccessOfADeepSleepingBoard",
     [] {
         return with_kernel_lines(clean_run(), KernelFormat::plain, {{2, Suspend::early}, {3, Suspend::false_success}},
                                  true);
     },
     "PFFPU", 1, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         reason_of(0, 2, "woke 5.00 s early")(j);
         reason_of(0, 3, "did not sleep: 0 ms in suspend")(j);
     }},
    // A suspend whose entry to exit took 15 ms: a frozen clock's awake time
    // or a suspend that returned at once. With nothing after it and no
    // earlier sleep to show the clocks, the log cannot tell which, and the
    // run is verified except there; a later line shows whether the log's
    // clock ran on or stood still.
    {"AShortSuspendWithNothingToTellItBy", [] { return short_suspend_in_sleep_2(Suspend::false_success); }, "UUPPU", 5,
     "3 kernel or boot lines",
     reason_of(0, 2,
               "the log cannot tell a frozen clock from a suspend that returned at once: its entry to exit took 15 ms, "
               "no stamped kernel line after the sleep shows whether the log's clock stood still, and no earlier "
               "sleep of the run showed the kernel's clocks stop or run on (counter grew from 1 to 2)")},
    {"AShortSuspendALaterLineShowsTheClockRanOn",
     [] {
         return short_suspend_in_sleep_2(Suspend::false_success, {{3, Suspend::clean}});
     },
     "UFPPU", 1, "6 kernel or boot lines", reason_of(0, 2, "did not sleep: ")},
    {"AShortSuspendALaterLineShowsTheClockStoodStill",
     [] {
         return short_suspend_in_sleep_2(Suspend::frozen, {{3, Suspend::frozen}});
     },
     "UPPPU", 0, "6 kernel or boot lines", nullptr},
    // A kernel line of an awake phase long before the next status:(sleep)
    // has no stamp of quorvel's at its moment, and measures nothing: the
    // log's clock is held against quorvel's stamps from a suspend's entry
    // to the next suspend's first line, whether it runs on in suspend (no
    // step of the wall clock) or stops there (no time asleep added to the
    // sleep before it, which still woke early).
    {"AnAwakeKernelLineLongBeforeASleep",
     [] { return with_kernel_lines(clean_run(), KernelFormat::plain, {}, false, {}, {3}); }, "PPPPP", 0,
     "16 kernel or boot lines",
     [](const nlohmann::json &j) { EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::array()); }},
    {"AnAwakeKernelLineLongBeforeASleepOfADeepSleepingBoard",
     [] { return with_kernel_lines(clean_run(), KernelFormat::plain, {}, true, {}, {3}); }, "PPPPU", 0,
     "16 kernel or boot lines", nullptr},
    {"AnAwakeKernelLineLongAfterAnEarlyWakeOfADeepSleepingBoard",
     [] {
         return with_kernel_lines(clean_run(), KernelFormat::plain, {{2, Suspend::early}}, true, {}, {3});
     },
     "PFPPU", 1, "16 kernel or boot lines", reason_of(0, 2, "woke 5.00 s early")},
    // Nor does it show whether a short suspend's clock stood still.
    {"AShortSuspendAnAwakeLineAfterItCannotTell",
     [] { return short_suspend_in_sleep_2(Suspend::false_success, {}, {3}); }, "UUPPU", 5, "4 kernel or boot lines",
     reason_of(
         0, 2,
         "the log cannot tell a frozen clock from a suspend that returned at once: its entry to exit took 15 ms")},
    // What a run showed of the kernel's clocks is no evidence for the next
    // run of the log (a reboot, or mem_sleep changed, may lie between).
    {"AnEarlierRunsClocksTellNothingOfTheNext", short_suspend_after_a_run_whose_clock_ran_on, "PPPPP/UUPPU", 5,
     "18 kernel or boot lines",
     reason_of(1, 2, "the log cannot tell a frozen clock from a suspend that returned at once")},
    // Steps of the wall clock are noted where they fell and judge nothing:
    // the kernel's clock measures the sleeps.
    {"TheWallClockSteppedByNtp", ntp_steps, "PPPPP", 0, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "sleep 2", "seconds": 5, "against": "the kernel log's stamps"},
             {"where": "awake 4", "seconds": -3, "against": "the kernel log's stamps"}])"));
         // Sleep 2's stamps are stepped: it has no length from them.
         EXPECT_EQ(j["runs"][0]["summary"]["timed_sleeps"], 3);
         EXPECT_EQ(j["runs"][0]["summary"]["sleep_seconds"], 30.0);
     }},
    // An hour's step of the local clock (DST): a step as any other, in a
    // sleep or in an awake phase, and never lateness.
    {"AnHourStepInASleep",
     [] {
         return with_wall_steps({{2, 3600}}, {});
     },
     "PPPPP", 0, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "sleep 2", "seconds": 3600, "against": "the kernel log's stamps"}])"));
         EXPECT_TRUE(j["runs"][0]["notes"].empty()) << j["runs"][0]["notes"];
     }},
    {"AnHourStepInAnAwakePhase",
     [] {
         return with_wall_steps({}, {{3, 3600}});
     },
     "PPPPP", 0, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "awake 4", "seconds": 3600, "against": "the kernel log's stamps"}])"));
         EXPECT_TRUE(j["runs"][0]["notes"].empty()) << j["runs"][0]["notes"];
     }},
    // A board that sleeps deep: a step back in an awake phase leaves the
    // sleep before it as it was; a sleep stepped inside cannot be timed, and
    // the run is verified except there.
    {"AWallClockStepBackInAnAwakePhaseOfADeepSleepingBoard",
     [] {
         return with_wall_steps({}, {{2, -3}}, true);
     },
     "PPPPU", 0, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "awake 3", "seconds": -3, "against": "the kernel log's stamps"}])"));
     }},
    {"AWallClockStepInASleepOfADeepSleepingBoard",
     [] {
         return with_wall_steps({{2, 5}}, {}, true);
     },
     "PUPPU", 5, "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         reason_of(0, 2,
                   "no time in suspend to be seen: the kernel's clock stops in suspend, and quorvel's wall clock "
                   "stepped in this sleep (counter grew from 1 to 2)")(j);
         EXPECT_EQ(j["runs"][0]["clock_steps"], nlohmann::json::parse(R"([
             {"where": "sleep 2", "seconds": 5, "against": "the kernel log's stamps"}])"));
     }},
    // The kernel's lines between quorvel's: evidence, counted as the kernel's.
    {"CleanWithKernelLines", [] { return with_kernel_lines(clean_run(), KernelFormat::plain); }, "PPPPP", 0,
     "15 kernel or boot lines", nullptr},
    {"FailingWithKernelLines", [] { return failing_with_kernel(KernelFormat::plain); }, "PFFPP", 1,
     "17 kernel or boot lines", kFailingKernelReasons},
    {"FailingWithCallerIds", [] { return failing_with_kernel(KernelFormat::caller_id); }, "PFFPP", 1,
     "17 kernel or boot lines", kFailingKernelReasons},
    {"FailingWithLevels", [] { return failing_with_kernel(KernelFormat::level); }, "PFFPP", 1,
     "17 kernel or boot lines", kFailingKernelReasons},
    {"FailingFromDmesgT", [] { return failing_with_kernel(KernelFormat::wall_clock); }, "PFFPP", 1,
     "17 kernel or boot lines", kFailingKernelReasons},
    {"CleanWithCallerIds", [] { return with_kernel_lines(clean_run(), KernelFormat::caller_id); }, "PPPPP", 0,
     "15 kernel or boot lines", nullptr},
    {"CleanFromDmesgT", [] { return with_kernel_lines(clean_run(), KernelFormat::wall_clock); }, "PPPPP", 0,
     "15 kernel or boot lines", nullptr},
    // A kernel line inside quorvel's: rejoined from the pieces.
    {"StatusLineBrokenAndRejoined", [] { return break_line(failing_run(), "-D- status:(sleep)", 3, 30); }, "UPFPU", 1,
     "2 kernel or boot lines; 1 broken line of quorvel's rejoined", reason_of(0, 3, "counter stayed at 2")},
    {"ReadingBrokenAndRejoined", [] { return break_line(failing_run(), "-D- s_sleep_cnt= 2", 2, 40); }, "UPFPU", 1,
     "2 kernel or boot lines; 1 broken line of quorvel's rejoined", reason_of(0, 3, "counter stayed at 2")},
    {"StampBrokenAndRejoined", [] { return break_line(clean_run(), "-D- status:(wakeup)", 1, 7); }, "UPPPU", 0,
     "2 kernel or boot lines; 1 broken line of quorvel's rejoined", nullptr},
    // A piece of a "status:(sleep)" in an awake phase is the sleep entry,
    // whose rest is lost.
    {"StatusLineWhoseRestIsLost", [] { return break_line(failing_run(), "-D- status:(sleep)", 3, 30, true); }, "UPFPU",
     1, "2 kernel or boot lines; 1 broken line of quorvel's rejoined", reason_of(0, 3, "counter stayed at 2")},
    // Any other line whose rest is lost: the phase it falls in cannot be
    // told, and no sleep is lost or merged; but the readings kept on either
    // side account for the counter across it: two sleeps, and it grew by one.
    {"ReadingDamagedInAFailingRun", [] { return break_line(failing_run(), "-D- s_sleep_cnt= 2", 2, 40, true); },
     "UPFFU", 1, "2 kernel or boot lines; damaged line 45",
     counter_account(3, "FF",
                     "2 sleeps, counter grew by 1 (sleeps 3 and 4: it read 2 before them and 3 after, the reading "
                     "between them lost): at least 1 of them did not sleep")},
    // A failure stands whatever the damage hid: a counter that stayed shows it.
    {"DamageInAFailedSleep", [] { return break_line(failing_run(), "-D- release_wake_lock end", 3, 20, true); },
     "UPFPU", 1, "2 kernel or boot lines; damaged line 39",
     [](const nlohmann::json &j) {
         const auto &s = reported(j["runs"][0], 3);
         EXPECT_EQ(s["reason"], "counter stayed at 2");
         EXPECT_NE(s["notes"].dump().find("of quorvel's is broken by a kernel line and cannot be rejoined"),
                   std::string::npos)
             << s.dump();
     }},
    {"ReadingDamaged", [] { return break_line(clean_run(), "-D- s_sleep_cnt= 2", 1, 40, true); }, "UUUPU", 5,
     "2 kernel or boot lines; damaged line 32", reason_of(0, 2, "line 32 of quorvel's is broken")},
    // A slow console still sending the wake-up's last line when the kernel
    // logs the resume's error: the error is that sleep's, not the next one's.
    {"AResumeErrorInsideTheWakeUpLineIsItsSleeps",
     [] {
         return break_line(with_kernel_lines(clean_run(), KernelFormat::plain), "-D- status:(wakeup)", 2, 35, false,
                           {"qelt_slp qelt_slp: PM: failed to resume: error -5"});
     },
     "PFPPP", 1, "16 kernel or boot lines; 1 broken line of quorvel's rejoined",
     reason_of(0, 2, "a device failed to resume: qelt_slp, error -5")},
    // Numbers beyond what the kernel prints: the lines are damaged, listed
    // and left out of the evidence, and the report goes on; the sleep they
    // fall in cannot be told, and the run is verified except there.
    {"KernelNumbersOutOfRangeDamageTheirLines",
     [] {
         return with_kernel_lines(clean_run(), KernelFormat::plain, {{2, Suspend::with_numbers_out_of_range}});
     },
     "PUPPP", 5, "17 kernel or boot lines; damaged lines 27, 28",
     [](const nlohmann::json &j) {
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 2);
         const auto &listed = j["runs"][0]["unrecognised"];
         ASSERT_EQ(listed.size(), 2u) << j.dump(2);
         EXPECT_EQ(listed[0]["line"], 27);
         EXPECT_NE(listed[0]["text"].get<std::string>().find("returned 3000000000 after"), std::string::npos);
         EXPECT_NE(listed[1]["text"].get<std::string>().find("error -99999999999999999999"), std::string::npos);
     }},
    {"ASleepEntryMissingFromAFinishedRun", without_sleep_3, "UPPUU", 1, "4 sleep entries in the log, loop_n 5",
     reason_of(0, 5, "no status:(sleep) line of this sleep entry in the log, which shows 4 of loop_n 5")},
    // A capture tool's prefix on every line.
    {"IsoTimeStamps", [] { return iso_capture(failing_with_kernel(KernelFormat::plain)); }, "PFFPP", 1,
     "ISO time stamps taken off every line; 17 kernel or boot lines", kFailingKernelReasons},
    {"IsoTimeStampsOnAPlainRun", [] { return iso_capture(clean_run()); }, "UPPPU", 0,
     "ISO time stamps taken off every line", nullptr},
    {"GrabserialTimeStamps", [] { return prefixed(failing_with_kernel(KernelFormat::plain), grabserial); }, "PFFPP", 1,
     "grabserial's time stamps taken off every line; 17 kernel or boot lines", kFailingKernelReasons},
    {"SyslogPriorities", [] { return prefixed(failing_with_kernel(KernelFormat::level), syslog); }, "PFFPP", 1,
     "syslog priorities taken off every line; 17 kernel or boot lines", kFailingKernelReasons},
    {"AnsiColourCodes", [] { return prefixed(failing_run(), colours); }, "UPFPU", 1, "ANSI colour codes taken out",
     reason_of(0, 3, "counter stayed at 2")},
    {"LavaJobLog", [] { return prefixed(failing_with_kernel(KernelFormat::plain), lava); }, "PFFPP", 1,
     "a LAVA job log, its target's lines read; 17 kernel or boot lines", kFailingKernelReasons},
    {"LavaJobLogOfACleanRun", [] { return prefixed(clean_run(), lava); }, "UPPPU", 0,
     "a LAVA job log, its target's lines read", nullptr},
    {"LavaRecordsSplitInALine", lava_split_records, "UPFPU", 1,
     "a LAVA job log, its target's lines read, 2 split across two records rejoined",
     reason_of(0, 3, "counter stayed at 2")},
    // A record split inside the time stamp is rejoined where both records
    // are of the same moment; else the reading is lost, and the counter's
    // account across it fails both sleeps around it.
    {"LavaRecordsSplitInATimeStamp", [] { return lava_split_in_stamp(true); }, "UPFPU", 1,
     "a LAVA job log, its target's lines read, 1 split across two records rejoined",
     reason_of(0, 3, "counter stayed at 2")},
    {"LavaRecordsSplitInATimeStampAMomentApart", [] { return lava_split_in_stamp(false); }, "UPFFU", 1,
     "a LAVA job log, its target's lines read", counter_account(3, "FF", "2 sleeps, counter grew by 1")},
    // A byte that is not UTF-8 in a LAVA record keeps the record, its line
    // damaged where the byte fell, as on a plain console.
    {"AByteThatIsNotUtf8InALavaRecord",
     [] {
         return mangle(prefixed(failing_run(), lava), "-D- s_sleep_cnt= 2", 2, [](const std::string &l) {
             return l.substr(0, l.size() - 3) + '\xff' + l.substr(l.size() - 3);
         });
     },
     "UPFFU", 1, "a LAVA job log, its target's lines read; damaged line 54",
     counter_account(3, "FF", "2 sleeps, counter grew by 1")},
    // A line of quorvel's that the console mangled hides the reading it
    // carried: never a pass, whatever the sleeps around it show; the
    // readings around it show that one of the two sleeps did not sleep.
    {"ANulInAReading",
     [] {
         return mangle(failing_run(), "-D- s_sleep_cnt= 2", 2,
                       [](const std::string &l) { return l.substr(0, 26) + '\0' + l.substr(26); });
     },
     "UPFFU", 1, "damaged line 45",
     [](const nlohmann::json &j) {
         counter_account(3, "FF", "2 sleeps, counter grew by 1")(j);
         EXPECT_NE(reported(j["runs"][0], 3)["notes"].dump().find("line 45 of quorvel's is garbled"),
                   std::string::npos);
         EXPECT_EQ(j["runs"][0]["damaged_lines"], nlohmann::json::parse(R"([{"line": 45, "sleeps": [3, 4]}])"));
     }},
    // A misspelt entry still begins its sleep: none merges with the next,
    // and the failure the counter shows stands.
    {"AMisspeltSleepEntry",
     [] {
         return mangle(failing_run(), "-D- status:(sleep)", 3,
                       [](const std::string &l) { return l.substr(0, 36) + l.substr(37); });
     },
     "UPFPU", 1, "damaged line 34", reason_of(0, 3, "counter stayed at 2")},
    {"AUartOverrunAfterAFailedSleep", overrun, "UPFFU", 1, "damaged lines 45, 46",
     counter_account(3, "FF", "2 sleeps, counter grew by 1")},
    // A reading lost between two that were kept: two sleeps and a growth of
    // one mean that one of them did not sleep; the kernel's lines confirm
    // the one they show asleep, and the other fails. Where they show both
    // asleep, they and the counter disagree. A growth of two passes both.
    {"AReadingLostBetweenTwoSleepsOfWhichOneFailed", [] { return reading_lost_between(1); }, "UFFPU", 1, nullptr,
     counter_account(2, "FF",
                     "2 sleeps, counter grew by 1 (sleeps 2 and 3: it read 1 before them and 2 after, the reading "
                     "between them lost): at least 1 of them did not sleep")},
    {"AReadingLostBetweenTwoSleepsTheKernelShowsOneOf",
     [] {
         return with_kernel_lines(reading_lost_between(1), KernelFormat::plain, {{3, Suspend::silent}});
     },
     "PPFPP", 1, "12 kernel or boot lines", counter_account(2, "PF", "2 sleeps, counter grew by 1")},
    {"AReadingLostBetweenTwoSleepsTheKernelShowsBothOf",
     [] { return with_kernel_lines(reading_lost_between(1), KernelFormat::plain); }, "PFFPP", 1,
     "15 kernel or boot lines",
     [](const nlohmann::json &j) {
         counter_account(2, "FF", "2 sleeps, counter grew by 1")(j);
         const auto &s = reported(j["runs"][0], 2);
         const std::string reason = s["reason"];
         EXPECT_NE(reason.find("did not sleep, although the other evidence shows each asleep: the two must agree"),
                   std::string::npos)
             << reason;
         EXPECT_NE(s["notes"].dump().find("10.00 s in suspend"), std::string::npos) << s.dump();
     }},
    {"AReadingLostBetweenTwoSleepsThatBothSlept", [] { return reading_lost_between(2); }, "UPPPU", 0, nullptr, nullptr},
    // Readings lost for longer than the account holds sleeps: the first 32
    // after the last one kept are decided without it, and say so; the
    // account begins anew at the next reading kept.
    {"ReadingsLostForLongerThanTheAccountHolds", readings_lost_for_long, "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU", 4,
     nullptr,
     [](const nlohmann::json &j) {
         const std::string given_up = "no counter reading was kept within 32 sleeps";
         EXPECT_NE(reported(j["runs"][0], 2)["notes"].dump().find(given_up), std::string::npos);
         EXPECT_NE(reported(j["runs"][0], 33)["notes"].dump().find(given_up), std::string::npos);
         EXPECT_EQ(reported(j["runs"][0], 34)["notes"].dump().find(given_up), std::string::npos);
     }},
    // A board that reboots in a sleep.
    {"ARebootInASleep", rebooting, "UPF/UU", 1, "6 kernel or boot lines",
     [](const nlohmann::json &j) {
         reason_of(0, 3, "no wake-up: the board rebooted in this sleep phase, line 36: U-Boot 2023.01+dfsg-2")(j);
         const std::string reason = reported(j["runs"][0], 3)["reason"];
         EXPECT_NE(reason.find("; the next run's first line came 60 s after the phase began"), std::string::npos)
             << reason;
         EXPECT_EQ(j["summary"]["unrecognised_lines"], 0);
     }},
    {"ACounterPassing2To31", counter_wraps, "UPPU", 0, nullptr, nullptr},
};

// Compressed as farms keep their logs.
std::string compressed(const ScratchDir &dir, const std::string &bytes, const std::string &tool)
{
    dir.write("plain", bytes);
    const std::string cmd = tool + " -c '" + dir.at("plain") + "' > '" + dir.at("packed") + "'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error(cmd + " failed");
    return dir.read("packed");
}

class Captures : public ::testing::TestWithParam<Capture>
{
};

void expect_capture(const Capture &c, const ReportResult &r, const ScratchDir &dir, const char *compression)
{
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    EXPECT_EQ(json_verdicts(j), c.verdicts) << r.out;
    std::string line = c.capture ? c.capture : "";
    if (compression)
        line = std::string(compression) + "-compressed" + (line.empty() ? "" : "; " + line);
    const size_t at = r.out.find("capture: ");
    if (line.empty())
        EXPECT_EQ(at, std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out.substr(at == std::string::npos ? 0 : at, line.size() + 10), "capture: " + line + "\n") << r.out;
    // The JSON says the same of the capture as the summary's line.
    EXPECT_EQ(j["summary"]["capture"]["compression"], compression ? compression : "");
    if (c.capture && std::string(c.capture).find("kernel") != std::string::npos) {
        EXPECT_GT(j["runs"][0]["kernel_lines"]["count"].get<int>(), 0) << r.out;
    }
    if (c.check)
        c.check(j);
}

TEST_P(Captures, GiveTheRunsVerdictsAndSayHowTheyWereRead)
{
    const Capture &c = GetParam();
    ScratchDir dir;
    dir.write("log", c.bytes());
    expect_capture(c, run_report({dir.at("log"), "--json", dir.at("r.json")}, dir), dir, nullptr);
}

TEST_P(Captures, ReadTheSameCompressed)
{
    const Capture &c = GetParam();
    for (const char *tool : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(tool);
        ScratchDir dir;
        dir.write("log.any", compressed(dir, c.bytes(), tool));
        expect_capture(c, run_report({dir.at("log.any"), "--json", dir.at("r.json")}, dir), dir, tool);
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, Captures, ::testing::ValuesIn(kCaptures),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// quorvel-report reading standard input.
ReportResult report_stdin(const std::string &bytes, const ScratchDir &dir)
{
    ChildProcess::Options o;
    o.argv = {QUORVEL_REPORT_PATH, "--json", dir.at("r.json")};
    o.pipe_stdin = true;
    o.stdout_path = dir.at("out");
    o.stderr_path = dir.at("err");
    ChildProcess child(o);
    child.write_input(bytes);
    child.close_input();
    auto status = child.wait(60s);
    if (!status)
        throw std::runtime_error("quorvel-report did not end");
    return {*status, dir.read("out"), dir.read("err")};
}

TEST(CompressedCaptures, AreReadOnStandardInputToo)
{
    ScratchDir dir;
    const Capture &c = kCaptures[3]; // FailingWithKernelLines
    expect_capture(c, report_stdin(compressed(dir, c.bytes(), "xz"), dir), dir, "xz");
}

TEST(WallClockSteps, AreSaidInTheSummaryWithWhereTheyFell)
{
    ScratchDir dir;
    dir.write("log", ntp_steps());
    const ReportResult r = run_report({dir.at("log")}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nwall clock stepped: +5 s in sleep 2 (against the kernel log's stamps), -3 s in awake 4 "
                         "(against the kernel log's stamps); no length is taken across a step\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the wall clock stepped by about +5 s in sleep 2, against the kernel log's stamps: the "
                         "kernel's clock measures this sleep"),
              std::string::npos)
        << r.out;
}

// The summary and the JSON name each damaged line and every sleep whose
// verdict it touched (both lines are of sleep 3's wake-up; line 45 held its
// reading, which is sleep 4's reading before). The counter's account across
// the lost reading fails both sleeps, whose notes name the line, and the
// run fails.
TEST(DamagedLines, AreListedWithTheVerdictsTheyCost)
{
    ScratchDir dir;
    dir.write("log", overrun());
    const ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("damaged lines:\n"
                         "  line 45 ([2026-03-02 10:01:00] -D- s_slep_cnt= 2): in sleep 3, whose failure stands; "
                         "before sleep 4, whose failure stands\n"
                         "  line 46 ([2026-03-02 10:01:00] -D- status:(wakep)): in sleep 3, whose failure stands\n"),
              std::string::npos)
        << r.out;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    EXPECT_EQ(j["runs"][0]["damaged_lines"],
              nlohmann::json::parse(R"([{"line": 45, "sleeps": [3, 4]}, {"line": 46, "sleeps": [3]}])"));
    const std::string garbled = "line 45 of quorvel's is garbled (a NUL, an overrun or a lost character)";
    for (int sleep : {3, 4}) {
        const auto &s = reported(j["runs"][0], sleep);
        EXPECT_EQ(s["reason"].get<std::string>().rfind("2 sleeps, counter grew by 1 (sleeps 3 and 4", 0), 0u)
            << s["reason"];
        EXPECT_NE(s["notes"].dump().find(garbled), std::string::npos) << s["notes"];
    }
    EXPECT_NE(r.out.find("\nresult: FAIL"), std::string::npos) << r.out;
}

// A capture compressed in two halves and concatenated (gzip members, xz
// streams, zstd frames, as `cat a.gz b.gz` makes them) is read whole.
TEST(CompressedCaptures, ConcatenatedHalvesAreReadWhole)
{
    const Capture &c = kCaptures[1]; // Failing: sleep 3 fails in the second half
    const std::string log = c.bytes();
    const size_t half = log.find('\n', log.size() / 2) + 1;
    ASSERT_LT(log.find("-D- status:(sleep)", half), log.size()) << "the second half has sleeps of its own";
    for (const char *tool : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(tool);
        ScratchDir dir;
        dir.write("log.any", compressed(dir, log.substr(0, half), tool) + compressed(dir, log.substr(half), tool));
        expect_capture(c, run_report({dir.at("log.any"), "--json", dir.at("r.json")}, dir), dir, tool);
    }
}

// Compressed data corrupt or cut short before any of it decodes cannot be
// read: an error with its cause.
TEST(CompressedCaptures, UndecodableAreErrorsWithTheirCause)
{
    ScratchDir dir;
    const std::string log = failing_run();
    struct Broken {
        const char *tool;
        std::function<std::string(std::string)> damage;
        const char *error;
    };
    const Broken broken[] = {
        {"gzip", [](std::string b) { return b.substr(0, 12); }, "gzip data cut short"},
        {"xz", [](std::string b) { return b.substr(0, 16); }, "xz data cut short"},
        {"zstd", [](std::string b) { return b.substr(0, b.size() / 2); }, "zstd data cut short"},
        {"gzip", [](std::string b) { return b.replace(20, 40, std::string(40, '\xff')); }, "corrupt gzip data"},
        {"xz", [](std::string b) { return b.replace(30, 40, std::string(40, '\xff')); }, "corrupt xz data"},
        {"zstd", [](std::string b) { return b.replace(20, 40, std::string(40, '\xff')); }, "corrupt zstd data"},
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.error);
        dir.write("log", b.damage(compressed(dir, log, b.tool)));
        ReportResult r = run_report({dir.at("log")}, dir);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.rfind("quorvel-report: cannot read " + dir.at("log") + ": " + b.error, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        r = run_report({"-"}, dir); // nothing on standard input is no capture
        EXPECT_EQ(r.status, 2);
    }
}

// A run of 1500 cycles (more than a zstd block) that ends in sleep 1500's
// phase, and its verdicts as a plain file.
struct LongRun {
    std::string log = QuorvelLog().run(1500, 0, {3, 700}, false).text();
    std::string verdicts;
    explicit LongRun(const ScratchDir &dir)
    {
        dir.write("plain.log", log);
        run_report({dir.at("plain.log"), "--json", dir.at("r.json")}, dir);
        verdicts = json_verdicts(nlohmann::json::parse(dir.read("r.json")));
    }
};

// A compressed capture cut short is judged as far as it decodes: the sleep
// it ends in is unknown, not failed (no wake-up may yet have come), and the
// summary and the JSON say why the reading stopped. Cut at its trailer, all
// of its text decodes: the verdicts are the plain file's; cut in the middle,
// those before the cut are.
TEST(CompressedCaptures, CutShortAreJudgedAsFarAsTheyDecode)
{
    ScratchDir dir;
    const LongRun run(dir);
    ASSERT_EQ(run.verdicts.size(), 1500u);
    ASSERT_EQ(run.verdicts.back(), 'F'); // no wake-up: the plain log ends in this sleep phase
    const std::string expected = run.verdicts.substr(0, 1499) + "U";
    const std::pair<const char *, size_t> trailers[] = {{"gzip", 8}, {"xz", 12}, {"zstd", 4}};
    for (const auto &[tool, trailer] : trailers) {
        SCOPED_TRACE(tool);
        const std::string packed = compressed(dir, run.log, tool);
        const std::string why = std::string("the ") + tool + " stream ends before its end: the capture was cut short";
        for (const size_t size : {packed.size() - trailer, packed.size() / 2}) {
            SCOPED_TRACE(size);
            dir.write("cut", packed.substr(0, size));
            const ReportResult r = run_report({dir.at("cut"), "--json", dir.at("r.json")}, dir);
            EXPECT_EQ(r.status, 1) << r.err; // the run was cut off
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("read: " + why + " after line "), std::string::npos) << r.out;
            const auto j = nlohmann::json::parse(dir.read("r.json"));
            EXPECT_EQ(j["summary"]["read_short"], why);
            const std::string verdicts = json_verdicts(j);
            if (size != packed.size() / 2) {
                EXPECT_EQ(verdicts, expected);
                EXPECT_EQ(reported(j["runs"][0], 1500)["reason"], "the reading stopped in this phase (" + why + ")");
                continue;
            }
            ASSERT_GT(verdicts.size(), 100u) << r.out;
            ASSERT_LT(verdicts.size(), 1500u) << r.out;
            EXPECT_EQ(verdicts.substr(0, verdicts.size() - 1), run.verdicts.substr(0, verdicts.size() - 1));
        }
    }
}

// Compressed data corrupt further on is read as far as the decoder goes
// before it finds it corrupt: the verdicts of what decoded, and where it
// broke. A decoder may find it only at the check that ends the block (or the
// gzip member) the damage is in, and hand on garbled lines before that,
// which are damaged lines; the block's start is where zstd finds it.
TEST(CompressedCaptures, CorruptFurtherOnIsJudgedUpToTheBreak)
{
    ScratchDir dir;
    const LongRun run(dir);
    for (const char *tool : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(tool);
        std::string packed = compressed(dir, run.log, tool);
        dir.write("bad", packed.replace(packed.size() / 2, 40, std::string(40, '\xff')));
        const ReportResult r = run_report({dir.at("bad"), "--json", dir.at("r.json")}, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "");
        const auto j = nlohmann::json::parse(dir.read("r.json"));
        const std::string why = j["summary"]["read_short"].is_string() ? j["summary"]["read_short"] : "";
        EXPECT_EQ(why.rfind(std::string("corrupt ") + tool + " data", 0), 0u) << why;
        const size_t byte = why.find(", found at byte ");
        ASSERT_NE(byte, std::string::npos) << why;
        const long found = std::stol(why.substr(byte + 16));
        EXPECT_GT(found, 0) << why;
        EXPECT_LE(found, static_cast<long>(packed.size())) << why;
        EXPECT_NE(r.out.find("read: " + why + " after line "), std::string::npos) << r.out;
        // The first quarter of the run lies well before the damage.
        const std::string verdicts = json_verdicts(j);
        ASSERT_GT(verdicts.size(), 375u) << r.out;
        EXPECT_EQ(verdicts.substr(0, 375), run.verdicts.substr(0, 375));
    }
}

} // namespace
