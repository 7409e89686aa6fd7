#include "model/console_excerpt.h"

namespace quorvel_report
{

namespace
{

// The last lines of text in at most max bytes (a line longer than that is
// cut at its end), and whether any were left out.
std::string_view last_lines(std::string_view text, size_t max, bool &left_out)
{
    if (text.size() <= max)
        return text;
    left_out = true;
    const std::string_view last = text.substr(text.size() - max);
    const size_t line = last.find('\n');
    return line == std::string_view::npos || line + 1 == last.size() ? last : last.substr(line + 1);
}

} // namespace

void ConsoleExcerpt::add(std::string_view line)
{
    if (tail_.empty() && head_.size() + line.size() + 1 <= kHead) {
        head_ += line;
        head_ += '\n';
        return;
    }
    tail_ += line.substr(0, kTail);
    tail_ += '\n';
    if (tail_.size() > 2 * kTail) {
        bool left_out = false;
        tail_ = std::string(last_lines(tail_, kTail, left_out));
        left_out_ = left_out_ || left_out;
    }
}

std::string ConsoleExcerpt::text() const
{
    bool left_out = left_out_;
    const std::string_view tail = last_lines(tail_, kTail, left_out);
    return head_ + (left_out ? "...\n" : "") + std::string(tail);
}

} // namespace quorvel_report
