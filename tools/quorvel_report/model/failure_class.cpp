/*
 * Translates failure classes to their names and back through one table.
 */
#include "model/failure_class.h"

namespace quorvel_report
{

namespace
{

// Indexed by the enum's value, so the order must follow FailureClass: entry 4, "did not sleep", is
// did_not_sleep.
const char *const kNames[kFailureClasses] = {"no wake-up",    "kernel error",  "resume error", "after wake",
                                             "did not sleep", "slept shallow", "woke late",    "woke early",
                                             "aborted",       "refused",       "counter",      "other"};

} // namespace

const char *failure_class_name(FailureClass c)
{
    return kNames[static_cast<size_t>(c)];
}

std::optional<FailureClass> failure_class_named(const std::string &name)
{
    // The match is exact, including case and spaces.
    for (size_t c = 0; c < kFailureClasses; c++)
        if (name == kNames[c])
            return static_cast<FailureClass>(c);
    return std::nullopt;
}

} // namespace quorvel_report
