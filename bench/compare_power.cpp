// The sleeps a side --compare needs to find a device 1.2, 1.3 and 1.5 times
// slower with 80 % power, measured: seeded pairs of lognormal times (the
// spread power.h assumes), binned as the report bins them, through the
// comparison's own test and thresholds (slowdown_power). Prints the
// README's table.
//   build/default/bench/quorvel-compare-power [trials]
#include "compare/comparison.h"
#include "compare/power.h"

#include <cstdio>
#include <cstdlib>

using namespace quorvel_report;

namespace
{

// The fewest sleeps a side found with at least `target` power: doubling,
// then halving the interval (the seeded power rises with the sleeps, up to
// the simulation's noise).
int64_t sleeps_for(double ratio, double level, double target, int trials)
{
    auto enough = [&](int64_t n) { return slowdown_power(n, n, ratio, level, trials) >= target; };
    int64_t high = 4;
    while (!enough(high)) {
        if (high > 100'000)
            return -1;
        high *= 2;
    }
    int64_t low = high / 2 + 1;
    while (low < high) {
        const int64_t mid = (low + high) / 2;
        if (enough(mid))
            high = mid;
        else
            low = mid + 1;
    }
    return high;
}

} // namespace

int main(int argc, char **argv)
{
    const int trials = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::printf("| slower by | one device side (p < 0.05) | 24 device sides (p < 0.05 / 24) |\n|---|---|---|\n");
    for (double ratio : {1.2, 1.3, 1.5}) {
        std::printf("| %.1fx |", ratio);
        for (double level : {kAlpha, kAlpha / 24}) {
            const int64_t n = sleeps_for(ratio, level, 0.8, trials);
            const double power = n > 0 ? slowdown_power(n, n, ratio, level, trials) : 0;
            std::printf(n > 0 ? " %lld (%.0f %%) |" : " beyond 100000 |", static_cast<long long>(n), power * 100);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
