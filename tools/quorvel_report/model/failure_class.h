// The class of a failed sleep: what went wrong, as the judgement decided it
// (never read back from the reason's words). The fleet view counts sleeps by
// it, JUnit types a failure with it, the JSON gives it.
#ifndef QUORVEL_REPORT_FAILURE_CLASS_H
#define QUORVEL_REPORT_FAILURE_CLASS_H

#include <cstddef>
#include <optional>
#include <string>

namespace quorvel_report
{

// Worst first: the worst sleep of a board is the first of its failed
// sleeps in the worst class.
enum class FailureClass {
    no_wakeup,
    kernel_error,
    resume_error,
    after_wake, // the board's check after the wake-up (--after-wake) failed
    did_not_sleep,
    slept_shallow,
    woke_late,
    woke_early,
    aborted,
    refused,
    counter,
    other
};
inline constexpr size_t kFailureClasses = 12;
static_assert(static_cast<size_t>(FailureClass::other) + 1 == kFailureClasses, "a name for every class");

// "no wake-up", "kernel error", "resume error", "after wake", "did not sleep", "slept shallow",
// "woke late", "woke early", "aborted", "refused", "counter", "other".
const char *failure_class_name(FailureClass c);
// The class of that name; none for a name that is not one.
std::optional<FailureClass> failure_class_named(const std::string &name);

} // namespace quorvel_report

#endif
