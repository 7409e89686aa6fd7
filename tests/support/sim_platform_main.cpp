// quorvel-sim-platform: the tests' simulated platform for scripts (the demo,
// the benchmarks), so that they run on the very layout the C++ tests use: a
// platform root, the fake hwclock, a private system bus and the reference
// service simulating sleeps on the root's counter file.
//
//   quorvel-sim-platform [--layout line|keyword] [-- SERVICE-OPTION...]
//
// Prints NAME=VALUE lines (SIM_ROOT, SIM_BIN, SIM_COUNTER, SIM_SERVICE_LOG,
// DBUS_SYSTEM_BUS_ADDRESS) and SIM_READY=1 once everything runs, then holds
// the platform until its standard input ends or SIGINT, SIGTERM or SIGHUP
// comes, and removes it.
#include "sim_run.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{

[[noreturn]] void usage()
{
    fputs("usage: quorvel-sim-platform [--layout line|keyword] [-- SERVICE-OPTION...]\n", stderr);
    exit(2);
}

// Until standard input ends or a stop signal comes.
void hold(int signal_fd)
{
    struct pollfd fds[2] = {{0, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents != 0) {
            char buf[256];
            if (read(0, buf, sizeof buf) <= 0)
                return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string counter = kLineCounter;
    ServiceOptions options;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--layout") != 0 || i + 1 == argc)
            usage();
        const std::string layout = argv[++i];
        if (layout != "line" && layout != "keyword")
            usage();
        counter = layout == "keyword" ? kKeywordCounter : kLineCounter;
    }
    for (i++; i < argc; i++)
        options.extra_args.emplace_back(argv[i]);

    sigset_t stop;
    sigemptyset(&stop);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, signo);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);

    try {
        SimRun run;
        run.configure_counter(counter);
        run.start_service(counter, options);
        printf("SIM_ROOT=%s\nSIM_BIN=%s\nSIM_COUNTER=%s\nSIM_SERVICE_LOG=%s\nDBUS_SYSTEM_BUS_ADDRESS=%s\nSIM_READY=1\n",
               run.root.path().c_str(), run.hwclock.bin_dir().c_str(), counter.c_str(),
               run.bus.service_log_path().c_str(), run.bus.address().c_str());
        fflush(stdout);
        hold(signal_fd);
    } catch (const std::exception &e) {
        fprintf(stderr, "quorvel-sim-platform: %s\n", e.what());
        return 1;
    }
    return 0;
}
