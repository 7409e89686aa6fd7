// One run of quorvel-sim as a child process on a simulated platform of its
// own: a platform root, a fake hwclock and a private bus with the reference
// service, whose simulated sleeps advance the root's counter file.
#ifndef QUORVEL_TESTS_SIM_RUN_H
#define QUORVEL_TESTS_SIM_RUN_H

#include "child_process.h"
#include "fake_hwclock.h"
#include "model/run_model.h"
#include "private_bus.h"
#include "scratch.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern const char *const kLineCounter;    // "/proc/qelt-debugstat/slp_cnt"
extern const char *const kKeywordCounter; // "/proc/qelt_pdbg/slp_info/AP"

class SimRun
{
  public:
    // Lays out the platform root and starts the bus; the service is started
    // by start_service (or not at all).
    SimRun();

    SimRoot root;
    FakeHwclock hwclock;
    PrivateBus bus;
    // The program that start runs.
    std::string program = QUORVEL_SIM_PATH;

    // Writes the configuration file with the given sleep_cnt_file value.
    void configure_counter(const std::string &device_path);
    // Starts the reference service simulating sleeps on the counter file in
    // the layout that device_path has.
    void start_service(const std::string &device_path = kLineCounter, ServiceOptions options = {});

    // Starts quorvel-sim with args; prefix runs it under another program
    // (for example prlimit).
    void start(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {});
    ChildProcess &process()
    {
        return *process_;
    }
    // The exit status once the run has ended within timeout. An ended run's
    // log also goes through quorvel-report's parser, which must know every
    // line of it and see the ending that the exit status says.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // quorvel-report's reading of the log.
    quorvel_report::Report report() const;
    // Waits until the output holds text; false on timeout or when the run ended first.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout);
    std::chrono::duration<double> elapsed() const;

    std::string output() const;
    // The output with time stamps masked, one entry a line.
    std::vector<std::string> lines() const;
    std::vector<std::string> called_methods() const;

  private:
    std::unique_ptr<ChildProcess> process_;
    std::chrono::steady_clock::time_point started_;
};

// The unique names connected to the bus other than the service's and the
// caller's own: the connections that runs left behind.
std::vector<std::string> stray_connections(const PrivateBus &bus);

// An upper bound on a run of that shape that only a hang or an extra phase
// exceeds: one second of RTC start-up, the phases, and slack for a loaded
// machine.
std::chrono::milliseconds run_bound(int sleep_time, int wakeup_time, int counts);

#endif
