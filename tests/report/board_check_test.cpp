// quorvel-report --check on the simulated platform: a board with every
// piece a run needs, and the same board lacking one piece at a time, each
// named on its own line with what to do.
#include "report_support.h"
#include "sim_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The rows --check must report, in report order. Both tests use the length as the expected row
// count, and the test of the complete board compares row i with entry i, so a row added to or
// moved in the report must be added or moved here too. The fixed indices further down (1, 9 and
// 10) count on this order as well.
const char *const kItems[] = {"power manager",    "sleep counter",   "wakeup_count",   "sleep state",
                              "mem_sleep",        "rtc wake alarm",  "rtc wakeup",     "CAP_WAKE_ALARM",
                              "hwclock",          "suspend_stats",   "pm_print_times", "pm_debug_messages",
                              "console loglevel", "console suspend", "cpuidle",        "other quorvel"};

// A record lock on quorvel's lock file, as a running quorvel holds it.
class HeldLock
{
  public:
    // Creates the lock file if the root has none yet. O_CLOEXEC closes the descriptor in a program
    // started by exec, so the report does not run with it open.
    explicit HeldLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        // Zeroed start and length, counted from SEEK_SET, make the lock cover the whole file,
        // however long it grows.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK returns at once when another process holds a conflicting lock, where F_SETLKW
        // would wait and hang the test. The throw ends a case that could not set up its condition.
        if (fd_ < 0 || fcntl(fd_, F_SETLK, &lock) != 0)
            throw std::runtime_error("cannot lock " + path);
    }
    // Closing releases the lock. POSIX drops a process's record locks on a file when it closes any
    // descriptor of that file, so nothing else in this process may open and close the lock file
    // while the lock has to hold.
    ~HeldLock()
    {
        close(fd_);
    }

  private:
    int fd_;
};

// A board on which a run can prove its sleeps: the simulated platform's
// root with every file --check reads, the reference service on the private
// bus, and hwclock on PATH under the root.
class CheckedBoard : public SimRun
{
  public:
    // The values written here are those that make each row "ok". A case then changes as little as
    // it can, because the parameterised test requires the other rows to stay "ok".
    CheckedBoard()
    {
        start_service(kLineCounter);
        root.write("/sys/power/state", "freeze mem disk\n");
        // The brackets mark the mode in use, here deep. The cpuidle case moves them to s2idle.
        root.write("/sys/power/mem_sleep", "s2idle [deep]\n");
        root.write("/sys/power/suspend_stats/success", "3\n");
        root.write("/sys/power/suspend_stats/fail", "0\n");
        root.write("/sys/class/rtc/rtc0/wakealarm", "\n");
        root.write("/sys/class/rtc/rtc0/device/power/wakeup", "enabled\n");
        // CapEff has bits 0 to 40 set. CAP_WAKE_ALARM is bit 35, and the NoCapWakeAlarm case
        // clears just that one: 1ff becomes 1f7 above the low 32 bits.
        root.write("/proc/self/status", "Name:\tquorvel-report\nCapInh:\t0\nCapEff:\t000001ffffffffff\nSeccomp:\t0\n");
        root.write("/bin/hwclock", "#!/bin/sh\n");
        // A command looked up on PATH has to be executable, so the mode is set explicitly.
        chmod(root.at("/bin/hwclock").c_str(), 0755);
        // 0 still counts as "ok", since the found text says that --live turns it on for the run.
        // Only a missing file gives a warning.
        root.write("/sys/power/pm_print_times", "0\n");
        root.write("/sys/power/pm_debug_messages", "1\n");
        // The first number is the console loglevel. The kernel prints messages whose level is
        // below it, so 7 lets info lines (level 6) through and the 4 of AQuietConsole does not.
        root.write("/proc/sys/kernel/printk", "7\t4\t1\t7\n");
        root.write("/sys/module/printk/parameters/console_suspend", "N\n");
        root.write("/sys/devices/system/cpu/cpuidle/current_driver", "psci_idle\n");
        root.write("/sys/devices/system/cpu/cpu0/cpuidle/state1/s2idle/usage", "0\n");
    }

    // A stopped process does not act on SIGTERM until it is continued. This body runs before the
    // members and the SimRun base are destroyed, so the service is running again by the time the
    // base is torn down.
    ~CheckedBoard()
    {
        if (frozen_)
            kill(bus.service_pid(), SIGCONT);
    }
    // The service stopped: it keeps its name and answers nothing.
    void freeze_service()
    {
        // SIGSTOP cannot be caught, and the process keeps its bus connection open. That separates
        // this case from stop_service(), after which the name has no owner. The flag is set only
        // if the signal was sent, so the destructor continues only what was stopped here.
        frozen_ = kill(bus.service_pid(), SIGSTOP) == 0;
    }
    // The lock that a running quorvel holds, held by this process.
    void hold_instance_lock()
    {
        lock_ = std::make_unique<HeldLock>(root.at("/run/quorvel.lock"));
    }

    // --check on the root, its JSON in a file; env for the report's own.
    ReportResult check(std::vector<std::pair<std::string, std::string>> env = {})
    {
        // The PATH is meant inside the root, where /bin/hwclock was written. The NoHwclock case
        // expects this exact string in its message, so the two change together.
        env.emplace_back("PATH", "/usr/sbin:/bin");
        return run_report({"--check", "--root", root.path(), "--json", root.at("/check.json")}, root, env);
    }
    nlohmann::json json() const
    {
        // Reads what the latest check() wrote, so check() must come first. Malformed JSON throws
        // and fails the test.
        return nlohmann::json::parse(root.read("/check.json"));
    }

  private:
    bool frozen_ = false;
    std::unique_ptr<HeldLock> lock_;
};

TEST(Check, ABoardWithEveryPieceIsOkLineByLine)
{
    CheckedBoard board;
    ReportResult r = board.check();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::json j = board.json();
    // ASSERT rather than EXPECT, because the loop indexes kItems by the size of j and would run
    // past its end if the report had more rows.
    ASSERT_EQ(j.size(), std::size(kItems)) << j.dump(2);
    for (size_t i = 0; i < j.size(); i++) {
        EXPECT_EQ(j[i]["item"], kItems[i]);
        EXPECT_EQ(j[i]["status"], "ok") << j[i].dump();
        EXPECT_EQ(j[i]["remedy"], "") << j[i].dump();
        EXPECT_NE(j[i]["found"], "") << j[i].dump();
    }
    // The text has the same lines, in the same order, and the result.
    std::istringstream text(r.out);
    std::string line;
    for (const char *item : kItems) {
        ASSERT_TRUE(std::getline(text, line)) << r.out;
        // rfind with position 0 tests for a prefix. The status is padded to six characters, "ok"
        // plus four spaces, and the two spaces after the item make sure that its name ends there.
        EXPECT_EQ(line.rfind(std::string("ok    ") + item + "  ", 0), 0u) << line;
    }
    // Reading on from the same stream shows that the result follows the last item directly, with
    // no further row between.
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_EQ(line, "result: a run here can prove its sleeps");
    EXPECT_EQ(j[1]["found"], "/proc/qelt-debugstat/slp_cnt (line layout) reads 0");
    EXPECT_EQ(j[9]["found"], "success 3, fail 0");
    EXPECT_EQ(j[10]["found"], "/sys/power/pm_print_times is 0 (--live turns it on for the run)");
}

// The JSON on standard output, the lines then on standard error.
TEST(Check, JsonOnStandardOutput)
{
    CheckedBoard board;
    // Calls run_report directly because check() always sends the JSON to a file. PATH needs only
    // /bin, where the board keeps hwclock.
    ReportResult r =
        run_report({"--check", "--root", board.root.path(), "--json", "-"}, board.root, {{"PATH", "/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole of standard output must be one JSON document: a stray text line in it would make
    // parse throw.
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.size(), std::size(kItems));
    EXPECT_NE(r.err.find("result: a run here can prove its sleeps"), std::string::npos) << r.err;
}

// One case: what to take from a complete board, and the single row that must change because of it.
struct MissingPiece {
    const char *name;
    std::function<void(CheckedBoard &)> take_away;
    // Must be spelled as in kItems, since it is compared with the row's item for equality.
    std::string item;
    std::string status; // the item's
    std::string found;  // a part of what it found
    std::string remedy; // a part of what to do
    // Extra environment for the report, empty by default. "ROOT" in a value stands for the board's
    // root path.
    std::vector<std::pair<std::string, std::string>> env = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MissingPiece. Failures then show the case's name instead of the object's bytes.
void PrintTo(const MissingPiece &c, std::ostream *os)
{
    *os << c.name;
}

// The instantiation below registers this suite as Pieces/Check, apart from the plain Check tests
// above.
class Check : public ::testing::TestWithParam<MissingPiece>
{
};

TEST_P(Check, NamesTheMissingPieceAndWhatToDo)
{
    const MissingPiece &c = GetParam();
    CheckedBoard board;
    c.take_away(board);
    std::vector<std::pair<std::string, std::string>> env = c.env;
    // The table cannot know the root's path, which exists only once the board does. So
    // unix:path=ROOT/no-bus gets its real directory here. Only the first ROOT in a value is
    // replaced.
    for (auto &[name, value] : env)
        if (const size_t at = value.find("ROOT"); at != std::string::npos)
            value.replace(at, 4, board.root.path());
    ReportResult r = board.check(env);
    const bool fails = c.status == "FAIL";
    // A FAIL makes the exit status 1, while a warning leaves it at 0.
    EXPECT_EQ(r.status, fails ? 1 : 0) << r.out << r.err;

    const nlohmann::json j = board.json();
    ASSERT_EQ(j.size(), std::size(kItems)) << j.dump(2);
    for (const nlohmann::json &line : j) {
        // Every other row must still be "ok", which shows that one missing piece is not reported
        // under a second name as well.
        if (line["item"] != c.item) {
            EXPECT_EQ(line["status"], "ok") << "only " << c.item << " is missing: " << line.dump();
            continue;
        }
        EXPECT_EQ(line["status"], c.status) << line.dump();
        EXPECT_NE(line["found"].get<std::string>().find(c.found), std::string::npos) << line.dump();
        EXPECT_NE(line["remedy"].get<std::string>().find(c.remedy), std::string::npos) << line.dump();
        // Its own line of the text, with the remedy.
        const std::string row = c.status + std::string(6 - c.status.size(), ' ') + c.item;
        // The leading newline lets the first row, power manager, be found by the same "newline,
        // then row" search as the later ones.
        const std::string out = "\n" + r.out;
        const size_t at = out.find("\n" + row + "  ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // at is the newline before the row. With at 0 and the next newline at 40, this takes 39
        // characters from position 1, the row without either newline.
        const std::string text = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        // The table holds only fragments, so the full texts come from the JSON: both outputs must
        // give the same finding and remedy.
        EXPECT_NE(text.find(line["found"].get<std::string>() + "; to do: " + line["remedy"].get<std::string>()),
                  std::string::npos)
            << text;
    }
    // The count is part of the expected text: exactly one FAIL, or one warning, and the line ends
    // there.
    EXPECT_NE(r.out.find(fails ? "result: a run here cannot prove its sleeps: 1 FAIL\n"
                               : "result: a run here can prove its sleeps (1 warn)\n"),
              std::string::npos)
        << r.out;
}

// Takes a path as the board sees it, below its root. Cases pass directories too, such as
// /sys/power/suspend_stats, not only single files.
void remove(CheckedBoard &b, const std::string &path)
{
    b.root.remove(path);
}

// The test process itself holds the lock in the AnotherQuorvelRunning case, so its own pid is the
// one the report must name.
const std::string kPid = std::to_string(getpid());

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Pieces, Check,
    ::testing::Values(
        MissingPiece{"NoSystemBus", [](CheckedBoard &) {}, "power manager", "FAIL", "no system bus at unix:path=",
                     "start the system bus", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=ROOT/no-bus"}}},
        MissingPiece{"NoPowerManager", [](CheckedBoard &b) { b.bus.stop_service(); }, "power manager", "FAIL",
                     QUORVEL_PM_BUS_NAME " has no owner on the system bus", "start the power manager service"},
        MissingPiece{"APowerManagerThatDoesNotAnswer",
                     [](CheckedBoard &b) { b.freeze_service(); },
                     "power manager", "FAIL", "owns its name but did not answer within", "restart the power manager"},
        MissingPiece{"NoCounterFile", [](CheckedBoard &b) { remove(b, kLineCounter); }, "sleep counter", "FAIL",
                     "/proc/qelt-debugstat/slp_cnt: No such file or directory",
                     "load the board's sleep counter driver"},
        MissingPiece{"ACounterFileQuorvelDoesNotRead",
                     [](CheckedBoard &b) { b.configure_counter("/proc/other/slp_cnt"); }, "sleep counter", "FAIL",
                     "/proc/other/slp_cnt is not a counter file quorvel reads",
                     "sleep_cnt_file=/proc/qelt-debugstat/slp_cnt or /proc/qelt_pdbg/slp_info/AP"},
        MissingPiece{"ACounterWithoutACount", [](CheckedBoard &b) { b.root.write(kLineCounter, "none\n"); },
                     "sleep counter", "FAIL", "holds no count in the line layout", "first line"},
        MissingPiece{"AKeywordCounterWithoutTheKeyword",
                     [](CheckedBoard &b) {
                         // The configuration must point at the keyword file, or the check would go
                         // on reading the line-layout counter, which still holds a count. The file
                         // written next does hold numbers, but none under total_slp_cnt.
                         b.configure_counter(kKeywordCounter);
                         b.root.write(kKeywordCounter, "suspend_cnt 3 resume_cnt 3\n");
                     },
                     "sleep counter", "FAIL", "holds no count in the keyword layout", "total_slp_cnt"},
        MissingPiece{"AConfigurationThatCannotBeLoaded",
                     [](CheckedBoard &b) { b.root.mkdir("/etc/quorveltest/quorveltest.ini"); }, "sleep counter",
                     "FAIL", "/etc/quorveltest/quorveltest.ini cannot be loaded", "make it a readable INI file"},
        MissingPiece{"NoWakeupCount", [](CheckedBoard &b) { remove(b, "/sys/power/wakeup_count"); }, "wakeup_count",
                     "FAIL", "does not open read-write: No such file or directory", "run as root"},
        MissingPiece{"NoSleepState", [](CheckedBoard &b) { b.root.write("/sys/power/state", "disk\n"); },
                     "sleep state", "FAIL", "/sys/power/state offers disk", "mem or freeze"},
        MissingPiece{"OnlyFreeze", [](CheckedBoard &b) { b.root.write("/sys/power/state", "freeze\n"); },
                     "sleep state", "warn", "offers freeze, no mem", "must write freeze"},
        MissingPiece{"NoMemSleep", [](CheckedBoard &b) { remove(b, "/sys/power/mem_sleep"); }, "mem_sleep", "warn",
                     "/sys/power/mem_sleep: No such file or directory", "deep or s2idle"},
        MissingPiece{"NoRtcWakeAlarm", [](CheckedBoard &b) { remove(b, "/sys/class/rtc/rtc0/wakealarm"); },
                     "rtc wake alarm", "FAIL", "/sys/class/rtc/rtc0/wakealarm: No such file or directory",
                     "an RTC whose driver can wake the system"},
        MissingPiece{"RtcWakeupDisabled",
                     [](CheckedBoard &b) { b.root.write("/sys/class/rtc/rtc0/device/power/wakeup", "disabled\n"); },
                     "rtc wakeup", "FAIL", "/sys/class/rtc/rtc0/device/power/wakeup is disabled",
                     "echo enabled > /sys/class/rtc/rtc0/device/power/wakeup"},
        MissingPiece{"NoCapWakeAlarm",
                     [](CheckedBoard &b) { b.root.write("/proc/self/status", "CapInh:\t0\nCapEff:\t000001f7ffffffff\n"); },
                     "CAP_WAKE_ALARM", "FAIL", "effective capabilities 000001f7ffffffff: no CAP_WAKE_ALARM",
                     "setcap cap_wake_alarm+ep"},
        MissingPiece{"NoHwclock", [](CheckedBoard &b) { remove(b, "/bin/hwclock"); }, "hwclock", "FAIL",
                     "no hwclock on PATH (/usr/sbin:/bin)", "install hwclock"},
        MissingPiece{"NoSuspendStats", [](CheckedBoard &b) { remove(b, "/sys/power/suspend_stats"); },
                     "suspend_stats", "FAIL", "/sys/power/suspend_stats/success: No such file or directory",
                     "/sys/power/suspend_stats"},
        MissingPiece{"NoPmPrintTimes", [](CheckedBoard &b) { remove(b, "/sys/power/pm_print_times"); },
                     "pm_print_times", "warn", "No such file or directory", "CONFIG_PM_SLEEP_DEBUG"},
        MissingPiece{"NoPmDebugMessages", [](CheckedBoard &b) { remove(b, "/sys/power/pm_debug_messages"); },
                     "pm_debug_messages", "warn", "No such file or directory", "CONFIG_PM_SLEEP_DEBUG"},
        MissingPiece{"AQuietConsole", [](CheckedBoard &b) { b.root.write("/proc/sys/kernel/printk", "4\t4\t1\t7\n"); },
                     "console loglevel", "warn", "console loglevel 4: the kernel's PM lines do not reach",
                     "echo 7 > /proc/sys/kernel/printk"},
        MissingPiece{"AConsoleThatSleeps",
                     [](CheckedBoard &b) { b.root.write("/sys/module/printk/parameters/console_suspend", "Y\n"); },
                     "console suspend", "warn", "console_suspend is Y", "no_console_suspend"},
        MissingPiece{"SuspendToIdleWithoutCpuidle",
                     [](CheckedBoard &b) {
                         // The expected warning is about s2idle, so that mode is selected first.
                         // Both modes stay on offer, and the mem_sleep row must remain "ok".
                         b.root.write("/sys/power/mem_sleep", "[s2idle] deep\n");
                         b.root.write("/sys/devices/system/cpu/cpuidle/current_driver", "none\n");
                         remove(b, "/sys/devices/system/cpu/cpu0/cpuidle");
                     },
                     "cpuidle", "warn", "driver none: s2idle keeps the processors in a busy idle loop",
                     "cpuidle driver"},
        MissingPiece{"AnotherQuorvelRunning",
                     [](CheckedBoard &b) { b.hold_instance_lock(); },
                     "other quorvel", "FAIL", "quorvel is running: pid " + kPid + " holds /run/quorvel.lock",
                     "kill " + kPid}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

} // namespace
