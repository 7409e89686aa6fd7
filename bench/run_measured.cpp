// quorvel-run-measured REPORT PROGRAM [ARG...]: runs PROGRAM as a child with
// this process's standard streams and environment and, once it ended, writes
// one line to the file REPORT:
//   status=N start=T elapsed=S utime=S stime=S maxrss=KiB
// (start: CLOCK_REALTIME of the exec; elapsed: wall clock from exec to
// exit; utime, stime, maxrss: the kernel's accounting of the finished child
// and of every child it waited for, as wait4 gives it). Exits with the
// child's status.
//
// cycle-bench starts each run through it rather than directly: the kernel
// carries the high-water mark of the memory an exec replaces into the new
// program's ru_maxrss, so a child of the benchmark's Python would report
// Python's size. This process's own mark, about 1 MiB, is below that of
// any program it measures.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace
{

double seconds(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: quorvel-run-measured REPORT PROGRAM [ARG...]\n");
        return 2;
    }
    FILE *report = fopen(argv[1], "w");
    if (report == nullptr) {
        fprintf(stderr, "quorvel-run-measured: cannot open %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    timespec wall;
    timespec start;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    int err = posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
    if (err != 0) {
        fprintf(stderr, "quorvel-run-measured: cannot run %s: %s\n", argv[2], strerror(err));
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(report, "status=%d start=%.6f elapsed=%.6f utime=%.6f stime=%.6f maxrss=%ld\n", code, seconds(wall),
            seconds(end) - seconds(start), seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
    fclose(report);
    return code;
}
