// Bytes into lines: a line ends at LF, CR or CRLF (serial consoles send any
// of them), and a line longer than kMaxLineLength is cut there and marked as
// too long, so that memory stays bounded whatever the input.
#ifndef QUORVEL_REPORT_LINE_SPLITTER_H
#define QUORVEL_REPORT_LINE_SPLITTER_H

#include "console/grammar.h"

#include <string>
#include <string_view>

namespace quorvel_report
{

class LineSplitter
{
  public:
    // Calls on_line(text, too_long, end) for every line that data completes,
    // end being the offset in data just after the byte that ended it.
    template <typename OnLine> void feed(const char *data, size_t size, OnLine &&on_line)
    {
        for (size_t i = 0; i < size; i++) {
            const char c = data[i];
            if (after_cr_ && c == '\n') {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            if (c == '\n' || c == '\r') {
                on_line(std::string_view(pending_), too_long_, i + 1);
                pending_.clear();
                too_long_ = false;
            } else if (pending_.size() < kMaxLineLength) {
                pending_ += c;
            } else {
                too_long_ = true;
            }
        }
    }

    // The last line when the input ends without a line end.
    template <typename OnLine> void finish(OnLine &&on_line)
    {
        if (!pending_.empty() || too_long_)
            on_line(std::string_view(pending_), too_long_, 0);
        pending_.clear();
        too_long_ = false;
    }

  private:
    std::string pending_;
    bool too_long_ = false;
    bool after_cr_ = false;
};

} // namespace quorvel_report

#endif
