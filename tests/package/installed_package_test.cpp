// The Debian packages as a user gets them: their control data, their files
// once unpacked into a scratch root (dpkg -x), and the installed quorvel run
// from there far enough to see its start-up. The packages are built by the
// fixture test package.build into QUORVEL_TEST_DEB_DIR.
#include "capture.h"
#include "child_process.h"
#include "expected_log.h"
#include "fake_hwclock.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

struct CommandResult {
    int status;
    std::string out;
};

// Runs a host command to its end, with its standard output in a file of
// scratch; a command that hangs counts as a failure.
CommandResult run(const ScratchDir &scratch, const std::vector<std::string> &argv,
                  const std::vector<std::pair<std::string, std::string>> &env = {})
{
    static int n = 0;
    const std::string out = "run-" + std::to_string(++n) + ".out";
    ChildProcess child({argv, env, scratch.at(out), scratch.at(out)});
    auto status = child.wait(60s);
    if (!status) {
        child.stop();
        return {-1, "timed out: " + argv[0]};
    }
    return {*status, scratch.read(out)};
}

std::string read_source(const std::string &rel)
{
    std::ifstream in(std::string(QUORVEL_TEST_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string deb_of(const std::string &package)
{
    return std::string(QUORVEL_TEST_DEB_DIR) + "/" + package + "_" + QUORVEL_TEST_PACKAGE_VERSION + "_" +
           QUORVEL_DEB_ARCHITECTURE + ".deb";
}

std::string control_field(const ScratchDir &scratch, const std::string &deb, const std::string &field)
{
    CommandResult r = run(scratch, {"dpkg-deb", "--field", deb, field});
    EXPECT_EQ(r.status, 0) << r.out;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The package names in a Depends field, without their versions.
std::vector<std::string> depended_packages(const std::string &depends)
{
    std::vector<std::string> names;
    std::istringstream in(depends);
    for (std::string item; std::getline(in, item, ',');) {
        std::istringstream words(item);
        std::string name;
        words >> name;
        names.push_back(name);
    }
    return names;
}

// The device build takes its instance lock in /run, the machine's own, where
// another quorvel on this machine or another run of this test may hold it.
// As root (the only user who may take it) argv runs in a mount namespace of
// its own with dir bound on /run, so that the lock it takes is its own.
std::vector<std::string> with_own_run_dir(const std::string &dir, const std::vector<std::string> &argv)
{
    if (geteuid() != 0)
        return argv;
    fs::create_directories(dir);
    std::vector<std::string> wrapped = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c", "mount --bind \"$0\" /run && exec \"$@\"", dir};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

class PackageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::is_regular_file(deb_of("quorvel"))) << deb_of("quorvel") << " was not built";
    }

    // Unpacks a package into the scratch root.
    void unpack(const std::string &package)
    {
        CommandResult r = run(scratch, {"dpkg", "-x", deb_of(package), root()});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string root() const
    {
        return scratch.at("root");
    }

    ScratchDir scratch;
};

TEST_F(PackageTest, QuorvelControlDataNamesTargetArchitectureLibrariesRecommendsAndConffile)
{
    const std::string deb = deb_of("quorvel");
    EXPECT_EQ(control_field(scratch, deb, "Package"), "quorvel");
    EXPECT_EQ(control_field(scratch, deb, "Architecture"), QUORVEL_DEB_ARCHITECTURE);
    EXPECT_EQ(control_field(scratch, deb, "Version"), QUORVEL_TEST_PACKAGE_VERSION);

    // dpkg-shlibdeps names exactly the libraries the package's programs
    // link: quorvel the C library, libdbus and iniparser; quorvel-report
    // besides them the C++ runtime and the decoders of compressed captures.
    auto depends = depended_packages(control_field(scratch, deb, "Depends"));
    std::sort(depends.begin(), depends.end());
    EXPECT_EQ(depends, (std::vector<std::string>{"libc6", "libdbus-1-3", "libgcc-s1", "libiniparser1", "liblzma5",
                                                 "libstdc++6", "libzstd1", "zlib1g"}));

    // hwclock, which start-up runs, is not in minimal images.
    EXPECT_EQ(control_field(scratch, deb, "Recommends"), "util-linux-extra");
    EXPECT_EQ(control_field(scratch, deb, "Suggests"), "quorvel-reference-pm");

    CommandResult conffiles = run(scratch, {"dpkg-deb", "--info", deb, "conffiles"});
    ASSERT_EQ(conffiles.status, 0) << conffiles.out;
    EXPECT_EQ(conffiles.out, "/etc/quorveltest/quorveltest.ini\n");
}

TEST_F(PackageTest, QuorvelUnpacksProgramManualPageConfigurationAndDocs)
{
    unpack("quorvel");

    struct stat st;
    ASSERT_EQ(stat((root() + "/usr/bin/quorvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    CommandResult man = run(scratch, {"gzip", "-dc", root() + "/usr/share/man/man1/quorvel.1.gz"});
    ASSERT_EQ(man.status, 0) << man.out;
    EXPECT_EQ(man.out.rfind(".TH QUORVEL 1 ", 0), 0u) << man.out.substr(0, 80);

    // The sample configuration selects the default counter file, in the
    // one section and key that the program reads; every other line is a
    // comment or blank.
    std::vector<std::string> settings;
    for (const auto &line : split_lines(scratch.read("root/etc/quorveltest/quorveltest.ini")))
        if (!line.empty() && line[0] != ';' && line[0] != '#')
            settings.push_back(line);
    EXPECT_EQ(settings, (std::vector<std::string>{"[Property]", "sleep_cnt_file = /proc/qelt-debugstat/slp_cnt"}));

    ASSERT_EQ(stat((root() + "/usr/bin/quorvel-report").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The LAVA files, for a farm admin on the board's image.
    for (const char *file : {"quorvel-suspend.yaml", "qemu-aarch64-job.yaml"})
        EXPECT_EQ(scratch.read(std::string("root/usr/share/quorvel/lava/") + file),
                  read_source(std::string("packaging/lava/") + file))
            << file;

    EXPECT_TRUE(fs::is_regular_file(root() + "/usr/share/doc/quorvel/copyright"));
    CommandResult changelog = run(scratch, {"gzip", "-dc", root() + "/usr/share/doc/quorvel/changelog.gz"});
    ASSERT_EQ(changelog.status, 0) << changelog.out;
    EXPECT_EQ(changelog.out.rfind(std::string("quorvel (") + QUORVEL_TEST_PACKAGE_VERSION + ") ", 0), 0u)
        << changelog.out;
}

// Run from the unpacked package, the program gets through its command line,
// the instance lock (its own, see with_own_run_dir), the RTC initialisation (the fake hwclock first on PATH)
// and the configuration, and then stops at start-up: this machine has neither
// /sys/power/wakeup_count nor an alarm-capable RTC.
TEST_F(PackageTest, InstalledQuorvelRunsUntilStartUpFails)
{
    unpack("quorvel");
    FakeHwclock hwclock;
    const bool host_config = fs::exists("/etc/quorveltest/quorveltest.ini");

    ChildProcess child(
        {with_own_run_dir(scratch.at("run"), {root() + "/usr/bin/quorvel", "-s", "1", "-w", "1", "-n", "1"}),
         {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + scratch.at("no-bus")}},
         scratch.at("out"),
         scratch.at("err")});
    std::optional<int> status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << "quorvel did not end";
    EXPECT_EQ(*status, 255) << scratch.read("err");

    auto lines = split_lines(mask_time_stamps(scratch.read("out")));
    const std::vector<std::string> options = {
        "[T] -D- sleep opt: 1", "", "[T] -D- wakeup opt: 1", "", "[T] -D- loop n opt: 1", "",
    };
    if (geteuid() != 0) {
        auto refused = options;
        refused.push_back("[T] -E- instance lock /run/quorvel.lock fail: Permission denied");
        EXPECT_EQ(lines, refused);
        EXPECT_TRUE(hwclock.calls().empty());
        return;
    }
    const std::vector<std::string> start_up = {
        "[T] -D- rtc init is ok",
        host_config ? "" : "[T] -D- sleep cnt file:(/proc/qelt-debugstat/slp_cnt)",
        "[T] -D- s_sleep_time =(1), s_wakeup_time =(1), loop_n = (1)",
    };
    std::vector<std::string> first = options;
    first.insert(first.end(), start_up.begin(), start_up.end());
    ASSERT_GE(lines.size(), first.size() + 1) << scratch.read("out");
    for (size_t i = 0; i < first.size(); ++i) {
        if (host_config && i == 7)
            EXPECT_EQ(lines[i].rfind("[T] -D- sleep cnt file:(", 0), 0u) << lines[i];
        else
            EXPECT_EQ(lines[i], first[i]) << "line " << i + 1;
    }
    const std::string failure = lines[first.size()];
    EXPECT_TRUE(failure == "[T] -E- error open wakeup_count." || failure.rfind("[T] -E- timer_create", 0) == 0)
        << failure;
    EXPECT_EQ(hwclock.calls(), (std::vector<std::string>{"-w"}));
}

TEST_F(PackageTest, ReferenceServicePackageHoldsServiceAndBusPolicy)
{
#ifndef QUORVEL_TEST_HAS_REFERENCE_PM
    GTEST_SKIP() << "this build has no reference-pm-service";
#else
    const std::string deb = deb_of("quorvel-reference-pm");
    EXPECT_EQ(control_field(scratch, deb, "Architecture"), QUORVEL_DEB_ARCHITECTURE);
    unpack("quorvel-reference-pm");

    struct stat st;
    ASSERT_EQ(stat((root() + "/usr/sbin/reference-pm-service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string policy =
        scratch.read(std::string("root/usr/share/dbus-1/system.d/") + QUORVEL_PM_BUS_NAME + ".conf");
    EXPECT_NE(policy.find("<busconfig>"), std::string::npos) << policy;
    EXPECT_NE(policy.find(std::string("own=\"") + QUORVEL_PM_BUS_NAME + "\""), std::string::npos) << policy;
    EXPECT_TRUE(fs::is_regular_file(root() + "/usr/share/doc/quorvel-reference-pm/copyright"));

    // The systemd unit: started once the bus has its name, as the program
    // in the package, suspending the board.
    const std::string unit = scratch.read("root/lib/systemd/system/reference-pm-service.service");
    for (const std::string &line :
         {std::string("Type=dbus"), std::string("BusName=") + QUORVEL_PM_BUS_NAME,
          std::string("ExecStart=/usr/sbin/reference-pm-service --suspend"), std::string("WantedBy=multi-user.target")})
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
#endif
}

// Every manual page of the packages renders without a warning, and their
// footers (date and source) agree.
TEST_F(PackageTest, ManualPagesRenderCleanlyWithOneFooter)
{
    unpack("quorvel");
#ifdef QUORVEL_TEST_HAS_REFERENCE_PM
    unpack("quorvel-reference-pm");
#endif
    std::vector<std::string> pages;
    for (const auto &entry : fs::recursive_directory_iterator(root() + "/usr/share/man"))
        if (entry.is_regular_file())
            pages.push_back(entry.path().string());
    ASSERT_FALSE(pages.empty());
    std::string footer;
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        CommandResult rendered =
            run(scratch, {"sh", "-c", "man --warnings -E UTF-8 -l -Tutf8 -Z \"$1\" 2>&1 >/dev/null", "sh", page},
                {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.out, "");

        CommandResult source = run(scratch, {"gzip", "-dc", page});
        const std::string th = source.out.substr(0, source.out.find('\n'));
        // .TH NAME SECTION "date" "source" "manual": the footer is date and source.
        size_t first_quote = th.find('"');
        ASSERT_NE(first_quote, std::string::npos) << th;
        size_t third_quote = th.find('"', th.find('"', th.find('"', first_quote + 1) + 1) + 1);
        const std::string this_footer = th.substr(first_quote, third_quote + 1 - first_quote);
        if (footer.empty())
            footer = this_footer;
        EXPECT_EQ(this_footer, footer) << th;
    }
}

} // namespace
