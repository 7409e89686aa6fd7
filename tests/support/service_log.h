// The call log of reference-pm-service --log, one line per method call the
// service received (reference-pm-service --help gives the format). The
// Python tools read it with tests/support/service_log.py.
#ifndef QUORVEL_TESTS_SERVICE_LOG_H
#define QUORVEL_TESTS_SERVICE_LOG_H

#include <chrono>
#include <string>
#include <vector>

// One line of the reference service's log.
struct ServiceCall {
    std::string time; // "YYYY-MM-DD HH:MM:SS.mmm", local time
    std::chrono::system_clock::time_point when;
    std::string sender;
    std::string destination;
    std::string path;
    std::string interface;
    std::string method;
    std::string signature;
    std::string arg;
    int locks = -1;     // lock count of arg's tag afterwards; -1 on a line without one (a call refused as invalid)
    int total = 0;      // locks of all tags afterwards
    std::string screen; // "on" or "off" afterwards
    long sleeps = 0;    // simulated sleeps counted so far
    std::string reply;  // "return", "none" or "error:NAME"
};

// Parses a log written by reference-pm-service --log; a line that does not
// parse throws std::runtime_error. A last line without its line feed is
// still being written and is left out.
std::vector<ServiceCall> parse_service_log(const std::string &text);

#endif
