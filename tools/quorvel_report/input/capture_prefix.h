// What a capture tool puts before each console line (ISO time stamps,
// grabserial's, syslog's priority, a LAVA job log's entries), told from
// the first lines of a capture; and the ANSI colour codes a terminal
// logger leaves in the text.
#ifndef QUORVEL_REPORT_CAPTURE_PREFIX_H
#define QUORVEL_REPORT_CAPTURE_PREFIX_H

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel_report
{

struct CapturePrefix {
    const char *name; // "ISO time stamps", ...
    // The prefix's length on a line, its blank with it; 0 for none.
    size_t (*length)(std::string_view line);
};

// Whether the prefix is a LAVA job log's "- " before each of its records,
// whose console lines are in the records' "msg".
bool is_lava_job_log(const CapturePrefix &prefix);

// Tells the prefix from a sample of lines, their colour codes taken out:
// the prefix (nearly) every one of them that is not empty carries.
class PrefixVote
{
  public:
    void add(std::string_view line);
    // The prefix, or nullptr for none.
    const CapturePrefix *winner() const;

  private:
    static constexpr size_t kKinds = 4;
    size_t non_empty_ = 0;
    size_t with_[kKinds] = {};
};

// Takes ANSI escape sequences (colour codes and the like) out of text:
// whether it had any.
bool strip_escapes(std::string &text);

} // namespace quorvel_report

#endif
