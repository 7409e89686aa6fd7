// How long the wake-up's counter read takes in the keyword layout: read_sleep_cnt
// on "/proc/qelt_pdbg/slp_info/AP" under a simulated root, the file full
// (1000 bytes, of which the reader takes 999) and its keyword near the end,
// so that the parse walks the whole buffer. 1000 reads, their lines to
// /dev/null.
#include "bench_support.h"
#include "quorvel.h"
#include "scratch.h"

#include <cstring>
#include <string>

namespace
{

constexpr int kReads = 1000;
constexpr int kCount = 4321;

// Blank-separated words up to the keyword and its count, which end before
// byte 999; blanks fill the file to 1000 bytes.
std::string full_counter_file()
{
    std::string text = "suspend_cnt " + std::to_string(kCount);
    const std::string tail = " total_slp_cnt " + std::to_string(kCount) + " resume_cnt " + std::to_string(kCount);
    for (int i = 0; text.size() + tail.size() + 20 < 999; i++)
        text += " wake_src_" + std::to_string(i) + " 0";
    text += tail;
    text.resize(999, ' ');
    return text + "\n";
}

void BM_ReadSleepCntKeyword(benchmark::State &state)
{
    SimRoot root;
    root.write("/proc/qelt_pdbg/slp_info/AP", full_counter_file());
    strcpy(m_sleep_cnt_file, "/proc/qelt_pdbg/slp_info/AP");
    s_sleep_cnt = 0;
    int failed = 0;
    {
        StdoutToNull quiet;
        time_calls(state, [&] { failed += read_sleep_cnt() != 0; });
    }
    if (failed != 0 || s_sleep_cnt != kCount)
        state.SkipWithError("read_sleep_cnt did not read the count");
    state.SetBytesProcessed(state.iterations() * 999);
}
BENCHMARK(BM_ReadSleepCntKeyword)->Iterations(kReads)->Unit(benchmark::kMicrosecond);

} // namespace
