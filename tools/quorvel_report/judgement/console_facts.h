// A saved log's facts of each sleep for judge(): the fold of the kernel's
// lines among the phase's console lines, quorvel's wall-clock stamps across the phase,
// the alarm asked for, and what the run's earlier sleeps showed of the
// kernel's clocks (a console's kernel stamps alone cannot tell a deep sleep
// from a suspend that returned at once: both have an entry and an exit a
// few ms apart; a run whose log clock ran through an earlier suspend has a
// clock that runs on, one whose entry said "(deep)" a clock that stops).
#ifndef QUORVEL_REPORT_CONSOLE_FACTS_H
#define QUORVEL_REPORT_CONSOLE_FACTS_H

#include "model/sleep_facts.h"

namespace quorvel_report
{

class ConsoleFacts
{
  public:
    // The facts of a sleep of run, as it is decided; sleeps come in order.
    void gather(const Run &run, const Sleep &s, KernelFacts &k);

  private:
    int run_ = 0;
    bool clocks_stopped_ = false, log_clock_ran_ = false;
};

} // namespace quorvel_report

#endif
