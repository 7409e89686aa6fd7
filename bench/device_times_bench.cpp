// What reading the kernel's device times costs quorvel-report per sleep:
// device_times() and the verdict (judge_kernel) on one sleep of the
// fault lab's generic kernel with pm_print_times and pm_debug_messages on
// (tests/report/logs/kernel_slow_resume.txt, 70 records, 15 devices timed),
// and on the same sleep with 500 devices of a board (each device's two
// lines per phase, 6000 records).
#include "bench_support.h"
#include "judgement/judge.h"
#include "judgement/kernel_evidence.h"
#include "model/device_times.h"

#include <fstream>
#include <string>

namespace
{

std::vector<quorvel_report::KernelRecord> lab_sleep()
{
    std::ifstream in(QUORVEL_REPORT_LOGS "/kernel_slow_resume.txt");
    std::vector<quorvel_report::KernelRecord> out;
    std::string line;
    while (std::getline(in, line))
        if (auto r = quorvel_report::parse_kernel_line(line))
            out.push_back(*r);
    return out;
}

// The lab's sleep with devices devices more in every phase, each timed.
std::vector<quorvel_report::KernelRecord> board_sleep(int devices)
{
    std::vector<quorvel_report::KernelRecord> out;
    for (const auto &r : lab_sleep()) {
        out.push_back(r);
        if (r.text.find(" of devices complete after ") == std::string::npos)
            continue;
        for (int d = 0; d < devices; d++) {
            const std::string dev = "drv dev" + std::to_string(d) + ": PM: ";
            out.push_back({r.usec, dev + "calling pm_generic_op+0x0/0x50 @ 96, parent: platform"});
            out.push_back({r.usec, dev + "pm_generic_op+0x0/0x50 returned 0 after " + std::to_string(d) + " usecs"});
        }
    }
    return out;
}

using quorvel_report::KernelRecord;

void run(benchmark::State &state, const std::vector<KernelRecord> &records)
{
    size_t timed = 0;
    time_calls(state, [&] {
        quorvel_report::KernelFacts facts;
        for (const auto &r : records)
            facts.fold.add(quorvel_report::read_kernel_event(r));
        facts.log_available = true;
        timed += quorvel_report::judge_kernel(facts, {}).times.totals.size();
    });
    benchmark::DoNotOptimize(timed);
    state.counters["records"] = static_cast<double>(records.size());
}

void BM_DeviceTimesLabSleep(benchmark::State &state)
{
    run(state, lab_sleep());
}

void BM_DeviceTimesBoardSleep(benchmark::State &state)
{
    run(state, board_sleep(500));
}

} // namespace

BENCHMARK(BM_DeviceTimesLabSleep)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceTimesBoardSleep)->Iterations(20)->Unit(benchmark::kMillisecond);
