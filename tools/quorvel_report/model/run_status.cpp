/*
 * Turns a run's verdicts into one status, and a log's runs into the worst of theirs, ranked by
 * kOrder because the numbers themselves do not follow severity.
 */
#include "model/run_status.h"

#include "model/run_model.h"

#include <algorithm>

namespace quorvel_report
{

int Run::exit_status() const
{
    if (!quorvel)
        return kNotQuorvel;
    // Tested before the passes are counted, so one failed sleep outweighs the passes.
    if (ending != Ending::finished || entries_shown || count(Verdict::fail) > 0)
        return kFailed;
    if (count(Verdict::pass) == 0)
        return kNothingVerified;
    return damaged() || untold_sleeps() > 0 ? kVerifiedExceptUntold : kPassed;
}

int worse_status(int a, int b)
{
    // From best to worst; a status not listed (wrong usage) is worst of all.
    static const int kOrder[] = {kPassed, kVerifiedExceptUntold, kNothingVerified, kFailed, kNotQuorvel};
    // kFailed (1) stands at 3 and kNothingVerified (4) at 2, so worse_status(1, 4) gives 1.
    auto rank = [](int status) { return std::find(std::begin(kOrder), std::end(kOrder), status) - kOrder; };
    return rank(a) >= rank(b) ? a : b;
}

int Report::exit_status() const
{
    if (!is_quorvel_log())
        return kNotQuorvel;
    int worst = kPassed;
    for (const Run *r : quorvel_runs())
        worst = worse_status(worst, r->exit_status());
    return worst;
}

} // namespace quorvel_report
