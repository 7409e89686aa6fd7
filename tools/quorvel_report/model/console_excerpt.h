// The first and last lines of a phase's console, kept for display only (a
// failed sleep's lines in JUnit's output): no verdict is taken from them.
#ifndef QUORVEL_REPORT_CONSOLE_EXCERPT_H
#define QUORVEL_REPORT_CONSOLE_EXCERPT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel_report
{

class ConsoleExcerpt
{
  public:
    static constexpr size_t kHead = 8192, kTail = 4096; // bytes of the first and the last lines

    void add(std::string_view line);
    // The first lines, "..." where lines were left out, the last lines.
    std::string text() const;
    size_t bytes() const
    {
        return head_.size() + tail_.size();
    }

  private:
    std::string head_, tail_; // tail_: up to twice kTail before it is cut
    bool left_out_ = false;   // lines between the two were left out
};

} // namespace quorvel_report

#endif
