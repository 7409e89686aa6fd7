// How deep a sleep went, from --live's readings around it
// (model/residency.h): per CPU the deepest cpuidle state whose s2idle count
// grew, against the state it must reach; and the platform's low-power
// residency counters where it has them. A count that grew by more than one
// counts once: a CPU that woke in the sleep and went down again entered
// the state twice. Only an s2idle says anything here: a deep sleep (the
// kernel's "PM: suspend entry (deep)", or mem_sleep's chosen "deep") goes
// below every idle state.
#ifndef QUORVEL_REPORT_JUDGEMENT_RESIDENCY_H
#define QUORVEL_REPORT_JUDGEMENT_RESIDENCY_H

#include "model/sleep_facts.h"

#include <optional>
#include <string>

namespace quorvel_report
{

// What the readings show: per CPU the deepest state entered, the counters'
// growth, and whether (else why not) they tell how deep the sleep went.
// log_deep: the kernel's log said the suspend was deep.
SleepResidency sleep_residency(const KernelFacts &k, bool log_deep, const Thresholds &t);

// A sleep that did not reach the state it must, where the readings tell:
// "slept shallow: the deepest state entered was state1 (S0) on cpu0,
// expected state2 (S1)". The state expected on each CPU is the one
// t.min_state names, else the deepest s2idle state that was enabled when
// the run began; it is reached by it or a deeper one. Where every CPU
// reached it, the platform's own: a system residency that did not grow, or a
// last_hw_sleep of 0 (the CPUs idled deep while the platform stayed up).
std::optional<std::string> shallow_reason(const KernelFacts &k, bool log_deep, const Thresholds &t);

} // namespace quorvel_report

#endif
