// What the micro benchmarks share: timing of single calls, and standard
// output sent to /dev/null while the code under test prints its lines.
#ifndef QUORVEL_BENCH_SUPPORT_H
#define QUORVEL_BENCH_SUPPORT_H

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs call once per iteration and reports, beside Benchmark's mean, the
// median of the single calls' times as the counter median_us. With idle,
// each call comes after that long a pause (outside the timing), as the
// calls of a cycle come after a phase in which nothing ran.
template <typename Call>
void time_calls(benchmark::State &state, Call call, std::chrono::milliseconds idle = std::chrono::milliseconds(0))
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (idle.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(idle);
            state.ResumeTiming();
        }
        auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    state.counters["median_us"] = us[us.size() / 2];
}

// Points file descriptor 1 at /dev/null while it lives; the report goes to
// the real standard output again afterwards.
class StdoutToNull
{
  public:
    StdoutToNull()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~StdoutToNull()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutToNull(const StdoutToNull &) = delete;
    StdoutToNull &operator=(const StdoutToNull &) = delete;

  private:
    int saved_;
};

#endif
