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

// Takes the lock in a child of its own: what it printed, or why it failed.
std::string second_instance(int want_result, const std::string &want_output)
{
    return run_in_child([&](ChildChecks &check) {
        int result = 0;
        const std::string out = mask_time_stamps(capture_stdout([&] { result = take_instance_lock(); }));
        check.expect(result == want_result, "take_instance_lock gave " + std::to_string(result));
        check.expect(out == want_output, "printed: " + out);
    });
}

TEST(InstanceLock, SecondInstanceIsToldTheHoldersPid)
{
    SimRoot root;
    Holder first;
    ASSERT_TRUE(first.held());
    EXPECT_EQ(second_instance(-1, "[T] -E- another quorvel is running: pid " + std::to_string(first.pid()) + "\n"), "");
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

// A lock file that cannot be opened, reported with the device's path.
TEST(InstanceLock, UnusableLockFileIsAStartUpFailure)
{
    SimRoot root;
    root.remove("/run");
    EXPECT_EQ(second_instance(-1, "[T] -E- instance lock /run/quorvel.lock fail: No such file or directory\n"), "");

    // A link in its place is not followed.
    root.mkdir("/run");
    root.write("/elsewhere", "");
    ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), root.at("/run/quorvel.lock").c_str()), 0);
    EXPECT_EQ(second_instance(-1, "[T] -E- instance lock /run/quorvel.lock fail: Too many levels of symbolic links\n"),
              "");
}

} // namespace
