// The kernel's lines of a sleep, kept for a failed or unknown one so that
// it can be looked into afterwards: a bounded list, the first and the last
// lines of the sleep, with how many were left out between them. A line
// comes from the console of a saved log or from /dev/kmsg under --live.
#ifndef QUORVEL_REPORT_KERNEL_LINES_H
#define QUORVEL_REPORT_KERNEL_LINES_H

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_report
{

class KernelLines
{
  public:
    // Lines kept of a sleep: its first kFirst and its last kLast, each cut
    // at kLineBytes (the kernel's own longest record is 1024 bytes).
    static constexpr size_t kFirst = 50, kLast = 50, kLineBytes = 1024;

    void add(std::string_view line);
    // Keeps none of the lines: all of them are counted as cut.
    void drop();

    // The lines kept, in order.
    std::vector<std::string> lines() const;
    // How many lines were left out, and where: before lines()[cut_at()].
    size_t cut() const
    {
        return cut_;
    }
    size_t cut_at() const
    {
        return first_.size();
    }
    // The bytes of the lines kept.
    size_t bytes() const
    {
        return bytes_;
    }

  private:
    std::vector<std::string> first_;
    std::deque<std::string> last_;
    size_t cut_ = 0, bytes_ = 0;
};

} // namespace quorvel_report

#endif
