/*
 * Adds one sleep's residency to the run's totals.
 */
#include "model/residency.h"

namespace quorvel_report
{

void ResidencyTally::add(const SleepResidency &r)
{
    if (!r.told) {
        if (untold++ == 0)
            untold_why = r.untold;
        return;
    }
    told++;
    // operator[] starts a CPU or state not seen before at zero.
    for (const auto &[cpu, state] : r.deepest)
        deepest[cpu][state]++;
}

} // namespace quorvel_report
