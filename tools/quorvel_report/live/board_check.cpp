/*
 * Examines a board before a run and returns one line per point: the item, a status, what was found
 * and, when something is amiss, a remedy. check_board() takes one kernel reading with
 * PlatformProbe, then the list of what that reading could not get, and hands both to the checks
 * that need them; the others read small device files under root themselves. A failed check does
 * not stop the later ones, so one call shows the whole state. The checks here only look:
 * wakeup_count is opened read-write but not written, and quorvel's lock is queried, not taken. The
 * power manager check goes over the system bus and does not depend on root.
 */
#include "live/board_check.h"

#include "bus_call.h"
#include "console/text_scan.h"
#include "live/platform_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

const char kRtc[] = "/sys/class/rtc/rtc0";
const char kCpuidle[] = "/sys/devices/system/cpu/cpuidle/current_driver";
const int kCapWakeAlarm = 35; // linux/capability.h
// The console level at which the kernel's PM lines (KERN_INFO) reach it.
const int kPmLinesLoglevel = 7;

// ok(), warn() and fail() build the three kinds of result; an ok line has an empty remedy.
CheckLine ok(const char *item, std::string found)
{
    return {item, CheckStatus::ok, std::move(found), ""};
}

CheckLine warn(const char *item, std::string found, std::string remedy)
{
    return {item, CheckStatus::warn, std::move(found), std::move(remedy)};
}

CheckLine fail(const char *item, std::string found, std::string remedy)
{
    return {item, CheckStatus::fail, std::move(found), std::move(remedy)};
}

// Strips newlines and spaces from the end only. The checks compare whole texts such as "enabled",
// "Y" and "1", which the newline at the end of a sysfs file would otherwise defeat.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A small file of the device, whole and trimmed, or why it cannot be read.
struct DeviceText {
    // No value means the file could not be read, and why then holds the reason. An empty file is a
    // success with an empty text, so callers have to treat the two cases apart.
    std::optional<std::string> text;
    std::string why;
};

DeviceText read_device_file(const std::string &root, const std::string &device_path)
{
    // O_NONBLOCK keeps the check from hanging on a path that turns out to be something like a
    // FIFO.
    const int fd = open(platform_file(root, device_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {std::nullopt, std::strerror(errno)};
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // An interrupted read is tried again without appending anything. The size is tested before
    // each read, so reading stops once 65536 bytes are in, and the text can pass that mark by less
    // than one buffer.
    while (text.size() < (1 << 16) && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    // Saved because close() may overwrite the error of the read.
    const int err = errno;
    close(fd);
    if (n < 0)
        return {std::nullopt, std::strerror(err)};
    return {trimmed(text), ""};
}

bool device_file_exists(const std::string &root, const std::string &device_path)
{
    return access(platform_file(root, device_path).c_str(), F_OK) == 0;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Compares whole words and also accepts the bracketed form by which sysfs marks the current
// choice: in "s2idle [deep]" both s2idle and deep are found. A caller that wants only the chosen
// one passes the brackets itself, as "[s2idle]".
bool has_word(const std::string &text, const std::string &word)
{
    for (const std::string &w : words(text))
        if (w == word || w == "[" + word + "]")
            return true;
    return false;
}

// The reason the probe gave for the device path, from its "PATH (why)" list.
std::optional<std::string> why_unavailable(const std::vector<std::string> &unavailable, const std::string &path)
{
    // Matching the path together with " (" keeps a longer path with the same beginning from
    // answering for it. For path "/a/b" and entry "/a/b (No such file)", 19 characters, the reason
    // starts at 4 + 2 = 6 and is 19 - 4 - 3 = 12 long: "No such file".
    for (const std::string &entry : unavailable)
        if (starts_with(entry, path + " (") && entry.back() == ')')
            return entry.substr(path.size() + 2, entry.size() - path.size() - 3);
    return std::nullopt;
}

const std::string kPmName = QUORVEL_PM_BUS_NAME;

// Goes from the outside in, so that the remedy fits the first thing that is wrong: whether the bus
// can be reached, whether the name has an owner, whether that owner answers, and whether it lists
// the methods quorvel calls. An error reply other than a timeout or a refusal by the bus still
// counts as an answer.
CheckLine check_power_manager()
{
    const char *item = "power manager";
    const char *address = bus_address(DBUS_BUS_SYSTEM);
    const int string_arg[] = {DBUS_TYPE_STRING};
    DBusMessage *reply = nullptr;
    // The question goes to the bus daemon, not to the service, so a failure here is about the bus
    // itself.
    if (bus_call(DBUS_BUS_SYSTEM, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner", &reply,
                 nullptr, string_arg, 1, kPmName.c_str()) < 0)
        return fail(item,
                    std::string("no system bus at ") + (address ? address : "(no address)") + ": " + bus_call_error(),
                    "start the system bus (systemctl start dbus, or dbus-daemon --system)");
    // Stays FALSE when the reply holds no boolean, though read is tested as well.
    dbus_bool_t owned = FALSE;
    const bool read = dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!read || !owned)
        return fail(item, kPmName + " has no owner on the system bus: every wake lock call of a run would fail",
                    "start the power manager service under that name (systemctl enable --now reference-pm-service, "
                    "or the board's own), with its bus policy in /usr/share/dbus-1/system.d/" +
                        kPmName + ".conf");
    if (bus_call(DBUS_BUS_SYSTEM, kPmName.c_str(), QUORVEL_PM_OBJECT_PATH, DBUS_INTERFACE_INTROSPECTABLE, "Introspect",
                 &reply, nullptr, nullptr, 0) < 0) {
        const std::string why = bus_call_error();
        if (why == "timeout")
            return fail(item,
                        kPmName + " owns its name but did not answer within " + std::to_string(QUORVEL_BUS_TIMEOUT_MS) +
                            " ms",
                        "restart the power manager service: a run's wake lock calls would time out");
        if (starts_with(why, DBUS_ERROR_ACCESS_DENIED))
            return fail(item, "the bus refuses calls to " + kPmName + ": " + why,
                        "run as root, and install the service's bus policy in /usr/share/dbus-1/system.d/" + kPmName +
                            ".conf");
        // An error that the service itself sent back: it answers.
        return ok(item, kPmName + " owns its name and answers (" + why + ")");
    }
    const char *xml = nullptr;
    std::string missing;
    // The quotes belong to the search: they match the whole name attribute in the XML, so a longer
    // method name that merely contains "screen_on" does not count. The names must be spelled
    // exactly as the service spells them.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID))
        for (const char *method : {"aquire_lock", "release_lock", "screen_on", "screen_off"})
            if (std::strstr(xml, (std::string("\"") + method + "\"").c_str()) == nullptr)
                missing += std::string(missing.empty() ? "" : ", ") + method;
    // Released only now, because xml points into the reply's own memory.
    dbus_message_unref(reply);
    if (!missing.empty())
        return warn(item, kPmName + " answers, but does not offer " + missing + " at " QUORVEL_PM_OBJECT_PATH,
                    "check that the service is the power manager quorvel calls (interface " + kPmName + ")");
    return ok(item, kPmName + " owns its name and answers");
}

// Whether the text starts with a number, as quorvel converts it (blanks and
// a sign before the digits): quorvel takes a text without one for 0.
bool begins_with_number(const std::string &text)
{
    // "  +12" passes: the blanks are skipped, then the sign, and a digit follows. "count 5" does
    // not, and neither does a sign alone. For an empty or blank text find_first_not_of() gives
    // npos, which the final range test turns into false.
    size_t at = text.find_first_not_of(" \t");
    if (at != std::string::npos && (text[at] == '-' || text[at] == '+'))
        at++;
    return at < text.size() && is_digit(text[at]);
}

// The order matters: an unreadable configuration also leaves no usable path, so it is reported
// first, then a missing setting, then a path that is neither of the two known counters. Only after
// that does the kind of counter choose the layout and the remedy.
CheckLine check_counter(const std::string &root, const PlatformProbe &probe, const KernelReading &reading,
                        const std::vector<std::string> &unavailable)
{
    const char *item = "sleep counter";
    const std::string &path = probe.counter_path();
    const std::string choose = std::string("name the board's counter in ") + kConfigFile +
                               " ([Property] sleep_cnt_file=" + kLineCounter + " or " + kKeywordCounter + ")";
    if (auto why = why_unavailable(unavailable, kConfigFile))
        return fail(item, std::string(kConfigFile) + " " + *why, "make it a readable INI file: " + choose);
    if (path.empty())
        return fail(item, std::string(kConfigFile) + " names no sleep_cnt_file", choose);
    if (path != kLineCounter && path != kKeywordCounter)
        return fail(item, path + " is not a counter file quorvel reads", choose);
    const char *layout = path == kLineCounter ? "line layout" : "keyword layout";
    if (auto why = why_unavailable(unavailable, path)) {
        if (*why == "no count in it")
            return fail(item, path + " holds no count in the " + layout,
                        path == kLineCounter ? "the driver must print the count on the file's first line"
                                             : "the driver must print total_slp_cnt followed by the count");
        return fail(item, path + ": " + *why, "load the board's sleep counter driver, or " + choose);
    }
    // Only the line layout needs this second look, at the raw text: there the number has to come
    // first, while the keyword layout has it after total_slp_cnt. A file that cannot be read at
    // this point counts as empty and fails too.
    if (path == kLineCounter && !begins_with_number(read_device_file(root, path).text.value_or("")))
        return fail(item, path + " holds no count in the line layout: quorvel would read 0 at every wake-up",
                    "the driver must print the count on the file's first line");
    return ok(item, path + " (" + layout + ") reads " + std::to_string(reading.counter.value_or(0)));
}

CheckLine check_wakeup_count(const std::string &root, const KernelReading &reading)
{
    const char *item = "wakeup_count";
    // Opening for writing as well shows a missing permission or a read-only sysfs, which the
    // probe's count alone would not tell.
    const int fd = open(platform_file(root, kWakeupCount).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(item, std::string(kWakeupCount) + " does not open read-write: " + std::strerror(errno),
                    "run as root, on a kernel with CONFIG_PM_SLEEP and sysfs on /sys: quorvel stops at start "
                    "without it");
    close(fd);
    if (!reading.wakeup_count)
        return fail(item, std::string(kWakeupCount) + " opens but holds no count", "mount the kernel's sysfs on /sys");
    return ok(item, std::string(kWakeupCount) + " opens read-write, count " + std::to_string(*reading.wakeup_count));
}

// "freeze mem disk" is ok, "freeze" alone is a warning, and "disk" or an empty file fails. mem is
// looked for first, since a kernel that offers it commonly lists freeze too.
CheckLine check_sleep_state(const DeviceText &state)
{
    const char *item = "sleep state";
    if (!state.text)
        return fail(item, std::string("/sys/power/state: ") + state.why,
                    "boot a kernel with suspend support (CONFIG_SUSPEND)");
    const std::string found = "/sys/power/state offers " + (state.text->empty() ? "nothing" : *state.text);
    if (has_word(*state.text, "mem"))
        return ok(item, found);
    if (has_word(*state.text, "freeze"))
        return warn(item, found + ", no mem",
                    "the power manager must write freeze (reference-pm-service and the forced suspend write mem)");
    return fail(
        item, found,
        "boot a kernel with suspend support on a platform that can suspend (mem or freeze in /sys/power/state)");
}

CheckLine check_mem_sleep(const DeviceText &mem_sleep)
{
    const char *item = "mem_sleep";
    if (!mem_sleep.text)
        return warn(item, std::string("/sys/power/mem_sleep: ") + mem_sleep.why,
                    "boot a kernel that has it (4.10 or later) to know whether mem is deep or s2idle");
    // The kernel puts the current choice in brackets, as in "s2idle [deep]"; without a bracket it
    // cannot be told which kind of sleep mem would start.
    if (mem_sleep.text->find('[') == std::string::npos)
        return warn(item, "/sys/power/mem_sleep offers " + *mem_sleep.text + ", none chosen",
                    "echo deep (or s2idle) > /sys/power/mem_sleep");
    return ok(item, "/sys/power/mem_sleep offers " + *mem_sleep.text);
}

std::vector<CheckLine> check_rtc(const std::string &root)
{
    const std::string alarm = std::string(kRtc) + "/wakealarm", wakeup = std::string(kRtc) + "/device/power/wakeup";
    std::vector<CheckLine> lines;
    const bool has_alarm = device_file_exists(root, alarm);
    // Taken at once, before building strings or reading other files can change errno. It means
    // something only when the access failed.
    const int err = errno;
    if (has_alarm)
        lines.push_back(ok("rtc wake alarm", alarm));
    else
        lines.push_back(fail("rtc wake alarm", alarm + ": " + std::strerror(err),
                             "give the board an RTC whose driver can wake the system (rtc0 with wakealarm): without "
                             "one no alarm ends a sleep"));
    // Checked even when the alarm file is missing, so the caller gets two lines in either case.
    const DeviceText may_wake = read_device_file(root, wakeup);
    if (!may_wake.text)
        lines.push_back(fail("rtc wakeup", wakeup + ": " + may_wake.why,
                             "give the board an RTC that the kernel lets wake the system (device/power/wakeup)"));
    else if (*may_wake.text != "enabled")
        lines.push_back(fail("rtc wakeup", wakeup + " is " + *may_wake.text, "echo enabled > " + wakeup));
    else
        lines.push_back(ok("rtc wakeup", wakeup + " is enabled"));
    return lines;
}

// The effective capabilities in /proc/self/status; root without them cannot
// arm an alarm either (a container's root).
CheckLine check_wake_alarm_right(const std::string &root)
{
    const char *item = "CAP_WAKE_ALARM";
    const DeviceText status = read_device_file(root, "/proc/self/status");
    // The newline in front ties the match to the start of a line.
    const std::string key = "\nCapEff:";
    const size_t at = status.text ? status.text->find(key) : std::string::npos;
    const char *remedy = "run quorvel and quorvel-report as root with CAP_WAKE_ALARM (a container: --cap-add "
                         "WAKE_ALARM), or setcap cap_wake_alarm+ep on both: the alarm that ends a sleep needs it";
    // The search for the end of the line starts at at + 1 to step over the newline that begins the
    // key. Splitting into words drops the tab after the colon, and a missing key gives an empty
    // list instead of a substr() beyond the text.
    const std::vector<std::string> value =
        at == std::string::npos
            ? std::vector<std::string>{}
            : words(status.text->substr(at + key.size(), status.text->find('\n', at + 1) - (at + key.size())));
    if (value.empty()) {
        // Without the capability line the user id is the only evidence left, so it decides here
        // and nowhere else.
        if (geteuid() == 0)
            return ok(item, "no CapEff in /proc/self/status; running as root");
        return fail(item, "no CapEff in /proc/self/status, and not root", remedy);
    }
    const unsigned long long caps = std::strtoull(value[0].c_str(), nullptr, 16);
    const std::string found = "effective capabilities " + value[0];
    // The shift binds tighter than the &, so this tests bit 35 alone: 0000000800000000 gives 1,
    // and 0000000700000000, which holds only bits 32 to 34, gives 0.
    if ((caps >> kCapWakeAlarm & 1) == 0)
        return fail(item, found + ": no CAP_WAKE_ALARM", remedy);
    return ok(item, found + " hold CAP_WAKE_ALARM");
}

CheckLine check_hwclock(const std::string &root)
{
    const char *item = "hwclock";
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    // Walks PATH in its own order and stops at the first match, as a shell would. An empty element
    // stands for the current directory: "/usr/sbin::/sbin" tries /usr/sbin, then ".", then /sbin.
    // An unset PATH is searched as an empty one and fails.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string program = (dir.empty() ? "." : dir) + "/hwclock";
        // Only an absolute path is moved under root; a relative one is tried from the current
        // directory.
        const std::string file = program[0] == '/' ? platform_file(root, program) : program;
        if (access(file.c_str(), X_OK) == 0)
            return ok(item, program);
    }
    return fail(item, std::string("no hwclock on PATH (") + (path != nullptr ? path : "") + ")",
                "install hwclock (util-linux, or busybox's): quorvel sets the RTC with hwclock -w at start");
}

CheckLine check_suspend_stats(const KernelReading &reading, const std::vector<std::string> &unavailable)
{
    const char *item = "suspend_stats";
    const std::string success = "/sys/power/suspend_stats/success";
    // The success count is the one that must be there; a missing fail count is shown as 0.
    if (!reading.stat("success"))
        return fail(item, success + ": " + why_unavailable(unavailable, success).value_or("no count"),
                    "boot a kernel with /sys/power/suspend_stats (CONFIG_PM_SLEEP): --live proves each sleep by "
                    "the kernel's own count");
    return ok(item, "success " + std::to_string(*reading.stat("success")) + ", fail " +
                        std::to_string(reading.stat("fail").value_or(0)));
}

// A switch that is off is still ok, since --live turns it on for the run. Only a file that cannot
// be read gives a warning, and not a failure, because the times it adds are an extra.
CheckLine check_pm_switch(const std::string &root, const char *name, const char *what)
{
    const std::string path = std::string("/sys/power/") + name;
    const DeviceText text = read_device_file(root, path);
    if (!text.text)
        return warn(name, path + ": " + text.why,
                    std::string("boot a kernel with CONFIG_PM_SLEEP_DEBUG for ") + what +
                        ": a run proves its sleeps without it");
    return ok(name, path + " is " + *text.text + (*text.text == "1" ? "" : " (--live turns it on for the run)"));
}

CheckLine check_loglevel(const std::string &root)
{
    const char *item = "console loglevel";
    const DeviceText printk = read_device_file(root, "/proc/sys/kernel/printk");
    const std::vector<std::string> levels = printk.text ? words(*printk.text) : std::vector<std::string>{};
    const std::string remedy = "for a saved console log: echo " + std::to_string(kPmLinesLoglevel) +
                               " > /proc/sys/kernel/printk (or boot with loglevel=" + std::to_string(kPmLinesLoglevel) +
                               "); --live reads the kernel log itself";
    // The file holds four numbers and the first is the console's level: "4 4 1 7" gives 4.
    const std::optional<int64_t> level = levels.empty() ? std::nullopt : parse_decimal(levels[0]);
    if (!level.has_value())
        return warn(item, "/proc/sys/kernel/printk: " + (printk.text ? "no level in it" : printk.why), remedy);
    const int64_t console = level.value();
    const std::string found = "console loglevel " + std::to_string(console);
    // The kernel prints a record on the console only when the record's level is below the
    // console's. KERN_INFO is 6, so a console level of 7 lets it through and 6 does not.
    if (console < kPmLinesLoglevel)
        return warn(item, found + ": the kernel's PM lines do not reach the console", remedy);
    return ok(item, found);
}

CheckLine check_console_suspend(const std::string &root)
{
    const char *item = "console suspend";
    const std::string path = "/sys/module/printk/parameters/console_suspend";
    const DeviceText text = read_device_file(root, path);
    const char *remedy = "for a saved console log: boot with no_console_suspend, so that a sleep that hangs "
                         "still shows its last lines";
    if (!text.text)
        return warn(item, path + ": " + text.why, remedy);
    if (*text.text == "Y")
        return warn(item, path + " is Y: the console sleeps with the board", remedy);
    return ok(item, path + " is " + *text.text);
}

// The s2idle states of cpu0's cpuidle states (state*/s2idle).
std::vector<std::string> s2idle_states(const std::string &root)
{
    const std::string dir = "/sys/devices/system/cpu/cpu0/cpuidle";
    std::vector<std::string> states;
    DIR *d = opendir(platform_file(root, dir).c_str());
    if (d == nullptr)
        return states;
    while (const struct dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (starts_with(name, "state") && device_file_exists(root, dir + "/" + name + "/s2idle"))
            states.push_back(name);
    }
    closedir(d);
    // readdir() gives no fixed order; sorting makes the report the same each time. The order is
    // that of text, so "state10" would come before "state2".
    std::sort(states.begin(), states.end());
    return states;
}

// Only a suspend to idle runs on cpuidle: with deep sleep it does not matter.
CheckLine check_cpuidle(const std::string &root, const DeviceText &state, const DeviceText &mem_sleep)
{
    const char *item = "cpuidle";
    // A sleep runs on cpuidle in two cases: mem is set to s2idle ("[s2idle] deep", brackets
    // included in the search), or the kernel offers freeze but no mem at all. With "s2idle [deep]"
    // the word s2idle is there without its brackets, so the first test is false.
    const bool to_idle = (mem_sleep.text && has_word(*mem_sleep.text, "[s2idle]")) ||
                         (state.text && !has_word(*state.text, "mem") && has_word(*state.text, "freeze"));
    const DeviceText driver = read_device_file(root, kCpuidle);
    const std::vector<std::string> states = s2idle_states(root);
    std::string found = driver.text ? "driver " + *driver.text : std::string(kCpuidle) + ": " + driver.why;
    if (!states.empty()) {
        found += ", s2idle in";
        for (const std::string &s : states)
            found += " " + s;
    }
    // The kernel writes "none" here when no cpuidle driver is registered, so a readable file is
    // not enough.
    const bool has_driver = driver.text && *driver.text != "none" && !driver.text->empty();
    if (!to_idle)
        return ok(item, found + " (not used: mem is not s2idle)");
    // Both are needed: a driver whose states have no s2idle entry gives a suspend to idle nothing
    // deeper to enter.
    if (!has_driver || states.empty())
        return warn(item, found + ": s2idle keeps the processors in a busy idle loop",
                    "boot a kernel with the platform's cpuidle driver (psci_idle, intel_idle), so that a sleep "
                    "powers the processors down");
    return ok(item, found);
}

// The lock quorvel holds while it runs, tested without taking it.
CheckLine check_other_quorvel(const std::string &root)
{
    const char *item = "other quorvel";
    const int fd = open(platform_file(root, kInstanceLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return ok(item, std::string("none (") + kInstanceLock + ": " + std::strerror(errno) + ")");
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    // Asks whether a write lock could be placed, which conflicts with a read lock as well as a
    // write lock. The zeroed start and length cover the whole file. F_GETLK takes no lock: it sets
    // l_type to F_UNLCK when nothing is in the way, or else fills in the holder, whose pid is
    // shown below.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int got = fcntl(fd, F_GETLK, &lock);
    const int err = errno;
    close(fd);
    if (got != 0)
        return warn(item, std::string(kInstanceLock) + " cannot be tested: " + std::strerror(err),
                    "make sure no other quorvel runs: two runs take each other's sleeps");
    if (lock.l_type != F_UNLCK) {
        const std::string pid = std::to_string(lock.l_pid);
        return fail(item, "quorvel is running: pid " + pid + " holds " + kInstanceLock,
                    "wait for that run to end, or stop it (kill " + pid + ")");
    }
    return ok(item, "none running");
}

} // namespace

const char *status_word(CheckStatus status)
{
    switch (status) {
    case CheckStatus::ok:
        return "ok";
    case CheckStatus::warn:
        return "warn";
    // Leaves the switch for the return below, so a value outside the three would also read as
    // "FAIL" and not pass for ok.
    case CheckStatus::fail:
        break;
    }
    return "FAIL";
}

std::vector<CheckLine> check_board(const std::string &root)
{
    PlatformProbe probe(root);
    const KernelReading reading = probe.read();
    // Has to follow read(), whose failures it lists; the counter and suspend_stats checks take
    // their reasons from it.
    const std::vector<std::string> unavailable = probe.take_unavailable();
    // Read once here because the cpuidle check needs both texts again, and so judges by the same
    // ones as the sleep state and mem_sleep checks.
    const DeviceText state = read_device_file(root, "/sys/power/state");
    const DeviceText mem_sleep = read_device_file(root, "/sys/power/mem_sleep");

    std::vector<CheckLine> lines = {check_power_manager(), check_counter(root, probe, reading, unavailable),
                                    check_wakeup_count(root, reading), check_sleep_state(state),
                                    check_mem_sleep(mem_sleep)};
    for (CheckLine &line : check_rtc(root))
        lines.push_back(std::move(line));
    // A braced list is evaluated from left to right, so the order written here is the order of the
    // report. Its elements are const, hence the copy in line, which can then be moved.
    for (CheckLine line :
         {check_wake_alarm_right(root), check_hwclock(root), check_suspend_stats(reading, unavailable),
          check_pm_switch(root, "pm_print_times", "each device's suspend and resume time"),
          check_pm_switch(root, "pm_debug_messages", "each phase's total time"), check_loglevel(root),
          check_console_suspend(root), check_cpuidle(root, state, mem_sleep), check_other_quorvel(root)})
        lines.push_back(std::move(line));
    return lines;
}

} // namespace quorvel_report
