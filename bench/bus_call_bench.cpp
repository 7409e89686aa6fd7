// How long a call to a live power manager service takes: one bus_call, and
// one get_wake_lock (two calls and its lines), against the reference service
// on a private system bus. Each benchmark runs 1000 calls and reports, beside
// Benchmark's mean, the median of the single calls' times.
#include "bus_call.h"
#include "private_bus.h"
#include "quorvel.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace
{

const int kString[] = {DBUS_TYPE_STRING};
constexpr int kCalls = 1000;

std::unique_ptr<PrivateBus> s_bus;

template <typename Call> void time_calls(benchmark::State &state, Call call)
{
    std::vector<double> us;
    us.reserve(kCalls);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
}

void BM_BusCall(benchmark::State &state)
{
    int failed = 0;
    time_calls(state, [&] {
        failed += bus_call(DBUS_BUS_SYSTEM, QUORVEL_PM_BUS_NAME, QUORVEL_PM_OBJECT_PATH, QUORVEL_PM_BUS_NAME,
                           "screen_on", nullptr, nullptr, kString, 1, "QuorvelTest") != 0;
    });
    if (failed != 0)
        state.SkipWithError(bus_call_error());
}
BENCHMARK(BM_BusCall)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

void BM_GetWakeLock(benchmark::State &state)
{
    // The operation's lines go to /dev/null, the report to the real stdout.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    time_calls(state, get_wake_lock);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}
BENCHMARK(BM_GetWakeLock)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    s_bus = std::make_unique<PrivateBus>();
    ServiceOptions service;
    service.log = false;
    s_bus->start_service(service);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    s_bus.reset();
    return 0;
}
