// The instance lock under the simulated platform root. Record locks belong
// to processes, so every instance is a forked child of its own.
#include "capture.h"
#include "forked_check.h"
#include "open_descriptors.h"
#include "quorvel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A process that took the lock and holds it until it is killed.
class Holder
{
  public:
    Holder()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            char taken = take_instance_lock() == 0 ? 'y' : 'n';
            (void)!write(ready[1], &taken, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char taken = 'n';
        held_ = read(ready[0], &taken, 1) == 1 && taken == 'y';
        close(ready[0]);
    }
    ~Holder()
    {
        kill_with(SIGKILL);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    bool held() const
    {
        return held_;
    }
    void kill_with(int signo)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, signo);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// The user a lock taker runs as: as started (root on a device), or nobody.
enum class User { AsStarted, Nobody };
const uid_t kNobody = 65534;

// Takes the lock in a child of its own: what it printed to the log and told
// on standard error, or why it failed.
std::string second_instance(int want_result, const std::string &want_output, const std::string &want_told = "",
                            User user = User::AsStarted)
{
    return run_in_child([&](ChildChecks &check) {
        if (user == User::Nobody)
            check.expect(setgid(kNobody) == 0 && setuid(kNobody) == 0, "cannot become nobody");
        int result = 0;
        const CapturedOutput printed = capture_output([&] { result = take_instance_lock(); });
        check.expect(result == want_result, "take_instance_lock gave " + std::to_string(result));
        check.expect(mask_time_stamps(printed.out) == want_output, "printed: " + printed.out);
        check.expect(printed.err == want_told, "told: " + printed.err);
    });
}

TEST(InstanceLock, SecondInstanceIsToldTheHoldersPid)
{
    SimRoot root;
    Holder first;
    ASSERT_TRUE(first.held());
    const std::string pid = std::to_string(first.pid());
    EXPECT_EQ(second_instance(-1, "[T] -E- another quorvel is running: pid " + pid + "\n",
                              "quorvel: another quorvel is running: pid " + pid +
                                  "\nquorvel: wait for it to end, or stop it (kill " + pid + ")\n"),
              "");
}

// The kernel drops the lock with its holder, however it ended.
TEST(InstanceLock, ReleasedWhenTheHolderIsKilled)
{
    SimRoot root;
    for (int signo : {SIGKILL, SIGTERM}) {
        Holder first;
        ASSERT_TRUE(first.held());
        first.kill_with(signo);
        EXPECT_EQ(second_instance(0, ""), "") << "after signal " << signo;
    }
}

// Each simulated root has its own lock, in its own run/.
TEST(InstanceLock, TakenUnderThePlatformRoot)
{
    SimRoot other;
    Holder elsewhere;
    ASSERT_TRUE(elsewhere.held());
    SimRoot root; // the environment now names this root
    EXPECT_EQ(second_instance(0, ""), "");
    EXPECT_TRUE(std::filesystem::exists(root.at("/run/quorvel.lock")));
    EXPECT_TRUE(std::filesystem::exists(other.at("/run/quorvel.lock")));
}

TEST(InstanceLock, DescriptorIsCloseOnExec)
{
    SimRoot root;
    EXPECT_EQ(run_in_child([&](ChildChecks &check) {
                  check.expect(take_instance_lock() == 0, "no lock");
                  const auto fds = descriptors_on(root.at("/run/quorvel.lock"));
                  check.expect(fds.size() == 1, "open " + std::to_string(fds.size()) + " times");
                  for (int fd : fds)
                      check.expect(close_on_exec(fd), "the lock's descriptor is inherited");
              }),
              "");
}

// A lock file that cannot be opened: the log line with the device's path,
// and on standard error the cause and what to do.
struct UnusableLockCase {
    const char *name;
    void (*prepare)(const SimRoot &root);
    User user;
    const char *cause; // strerror, in the log line and on standard error
    const char *remedy;
};

void PrintTo(const UnusableLockCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnusableLockFile : public ::testing::TestWithParam<UnusableLockCase>
{
};

TEST_P(UnusableLockFile, IsAStartUpFailureWithItsCauseAndRemedy)
{
    const UnusableLockCase &c = GetParam();
    if (c.user == User::Nobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to run the taker as another user";
    SimRoot root;
    c.prepare(root);
    const std::string cause = c.cause;
    EXPECT_EQ(second_instance(-1, "[T] -E- instance lock /run/quorvel.lock fail: " + cause + "\n",
                              "quorvel: cannot take the instance lock /run/quorvel.lock: " + cause +
                                  "\nquorvel: " + c.remedy + "\n",
                              c.user),
              "");
}

const UnusableLockCase kUnusableLockCases[] = {
    {"NoRunDirectory", [](const SimRoot &root) { root.remove("/run"); }, User::AsStarted, "No such file or directory",
     "create the directory /run (a tmpfs, writable by root)"},
    // A link in its place is not followed.
    {"LinkInItsPlace",
     [](const SimRoot &root) {
         root.write("/elsewhere", "");
         ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), root.at("/run/quorvel.lock").c_str()), 0);
     },
     User::AsStarted, "Too many levels of symbolic links",
     "remove the link /run/quorvel.lock: the lock is never taken through a link"},
    // The scratch root is root's alone, as /run is on a device.
    {"NotRoot", [](const SimRoot &) {}, User::Nobody, "Permission denied",
     "run as root: the lock is created in /run, which only root can write"},
};

INSTANTIATE_TEST_SUITE_P(Causes, UnusableLockFile, ::testing::ValuesIn(kUnusableLockCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
