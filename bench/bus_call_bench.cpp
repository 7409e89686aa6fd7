// How long a call to a live power manager service takes: one bus_call, and
// one get_wake_lock (two calls and its lines), against the reference service
// on a private system bus. Each benchmark runs 1000 calls and reports, beside
// Benchmark's mean, the median of the single calls' times; get_wake_lock
// also as a cycle makes it, after a pause in which the bus, the service and
// the caller all slept (20 calls, 200 ms apart). The main of
// quorvel-bench, which also holds the counter read (counter_read_bench.cpp).
#include "bench_support.h"
#include "bus_call.h"
#include "private_bus.h"
#include "quorvel.h"

#include <memory>

namespace
{

const int kString[] = {DBUS_TYPE_STRING};
constexpr int kCalls = 1000;

std::unique_ptr<PrivateBus> s_bus;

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
    StdoutToNull quiet;
    time_calls(state, get_wake_lock);
}
BENCHMARK(BM_GetWakeLock)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

void BM_GetWakeLockAfterIdle(benchmark::State &state)
{
    StdoutToNull quiet;
    time_calls(state, get_wake_lock, std::chrono::milliseconds(200));
}
BENCHMARK(BM_GetWakeLockAfterIdle)->Iterations(20)->Unit(benchmark::kMicrosecond);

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
