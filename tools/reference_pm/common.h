// What every piece of the reference service shares: its reports on standard
// error, the time stamps of its log and atomic file writes.
#ifndef QUORVEL_REFERENCE_PM_COMMON_H
#define QUORVEL_REFERENCE_PM_COMMON_H

#include <string>

namespace reference_pm
{

// Ends the service with status 1 after saying why on standard error.
[[noreturn]] void fatal(const std::string &why);

// One time-stamped line on standard error: what the service did beyond
// answering a call (a suspend, an owner that left the bus).
void report(const std::string &what);

// The local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string local_time_ms();

// Writes text to path through a temporary file in the same directory and a
// rename, so that a reader sees the old text or the new one, never a part.
// False with errno set when that fails.
bool write_atomically(const std::string &path, const std::string &text);

} // namespace reference_pm

#endif
