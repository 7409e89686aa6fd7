// reference-pm-service: a small power manager service for the D-Bus system
// bus, for tests, the demo and boards without the platform's own service.
// The pieces: the command line (options), the dispatch of calls on the bus
// (service), the locks and the screen by owner (power_state), fault
// injection (faults), the simulated sleep counter (sleep_counter) and the
// real suspend (suspend).
#include "common.h"
#include "options.h"
#include "service.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const reference_pm::Options options = reference_pm::parse_options(argc, argv);

    // SIGTERM and SIGINT are taken through a signalfd in the main loop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        reference_pm::fatal(std::string("signalfd: ") + strerror(errno));
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        reference_pm::Service service(options);
        service.connect();
        status = service.run(signal_fd);
    }
    close(signal_fd);
    return status;
}
