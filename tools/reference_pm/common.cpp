/*
 * Small helpers for a service process: messages to standard error, a local time stamp with
 * milliseconds, and replacing a file through a temporary one named after the process id.
 */
#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace reference_pm
{

void fatal(const std::string &why)
{
    fprintf(stderr, "reference-pm-service: %s\n", why.c_str());
    exit(1);
}

void report(const std::string &what)
{
    fprintf(stderr, "reference-pm-service: %s %s\n", local_time_ms().c_str(), what.c_str());
}

std::string local_time_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

bool write_atomically(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    // Buffered text may reach the file only at fclose, so its result counts too, and it runs even
    // after a failed write.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    // unlink may change errno, which the caller needs from the step that failed.
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

} // namespace reference_pm
