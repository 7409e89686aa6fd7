// The one function that decides a sleep phase from its facts
// (model/sleep_facts.h), as both modes gather them, and the kernel's own
// verdict that goes into it.
#ifndef QUORVEL_REPORT_JUDGE_H
#define QUORVEL_REPORT_JUDGE_H

#include "model/device_times.h"
#include "model/sleep_facts.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel_report
{

// The verdict of the phase, its reason and notes, the counter values and
// lengths the outputs show, and the kernel's device times.
void judge(Sleep &s, const SleepFacts &facts, const Thresholds &t);

// The kernel's own verdict of the phase, before it is merged with the
// counter's: what the outputs and the run's clock knowledge need of it.
struct KernelVerdict {
    Verdict verdict = Verdict::unknown;
    std::string reason;
    std::vector<std::string> notes;
    std::optional<FailureClass> failure; // a failure's class
    bool withholds_pass = false;         // unknown: the evidence leaves the sleep in doubt, whatever the counter says
    SleepDeviceTimes times = {};         // the kernel's phase and device times of the sleep
};
KernelVerdict judge_kernel(const KernelFacts &k, const Thresholds &t);

// The kernel's verdict merged into a sleep's verdict, reason, class and
// notes: a failure the kernel shows fails the sleep with its class, the
// kernel's reason first; a pass adds the time in suspend and the wake-up
// source (a counter's failure stands); an unknown changes nothing, unless
// it withholds a pass: a passing sleep is then unknown, for its reason.
void merge_kernel_verdict(const KernelVerdict &k, Sleep &s);

} // namespace quorvel_report

#endif
