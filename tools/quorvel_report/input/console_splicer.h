// The lines of a serial console that quorvel shares with the kernel. The
// kernel writes its lines at once, so that one can break into a line of
// quorvel's still on its way: the first part of quorvel's line ends where
// the kernel's begins, and its rest comes on the next line that is not the
// kernel's. ConsoleSplicer classifies each console line once and hands on
// the pieces in the order they were written: the kernel lines that broke
// into a line of quorvel's first, then that line, rejoined from its parts,
// or its first part as damaged when the rest did not come.
#ifndef QUORVEL_REPORT_CONSOLE_SPLICER_H
#define QUORVEL_REPORT_CONSOLE_SPLICER_H

#include "console/grammar.h"
#include "console/kernel_event.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_report
{

enum class PieceKind {
    kernel,         // a kernel line
    damaged_kernel, // a kernel line holding a number out of range: never evidence
    quorvel,        // a time-stamped line of quorvel's, whole or rejoined
    plain,          // neither: a boot loader's line, a message's continuation
    damaged,        // the first part of a line of quorvel's whose rest did not come
    too_long,       // a line cut at kMaxLineLength
    burst,          // a run of bytes without a line end inside the log (CaptureReader::kMaxLineGap)
};

struct ConsolePiece {
    PieceKind kind = PieceKind::plain;
    std::string_view text;
    int line = 0;                       // the console line it began on
    bool rejoined = false;              // the first piece of a line of quorvel's rejoined from its parts
    bool boot_banner = false;           // a line that shows the board booting (is_boot_banner)
    Prefix prefix;                      // quorvel: its time stamp and level
    const KernelEvent *event = nullptr; // kernel, damaged_kernel: what the line says, for this call only
};

class ConsoleSplicer
{
  public:
    using OnPiece = std::function<void(const ConsolePiece &)>;
    explicit ConsoleSplicer(OnPiece on_piece) : on_piece_(std::move(on_piece))
    {
    }

    // One console line without its line end, the number-th; too_long: it was
    // cut at kMaxLineLength.
    void add_line(std::string_view text, int number, bool too_long = false);
    // A run of bytes without a line end, cut at kMaxLineLength: damage in
    // the log, since lines of quorvel's may have lost their ends in it.
    void add_burst(std::string_view text, int number);
    // The end of the console: a line still waiting for its rest is damaged.
    void finish();
    // The bytes held of a broken line while its rest is awaited (at most
    // kMaxLineLength).
    size_t held_bytes() const
    {
        return held_ ? held_->text.size() : 0;
    }

  private:
    struct Shape;
    // The parts so far of a line that a kernel line broke into.
    struct Held {
        int line = 0;
        std::string text;
    };

    // rejoined: text was put together from the parts of a broken line.
    void dispatch(std::string_view text, int line, const Shape &shape, bool rejoined = false);
    bool resolve_held(std::string_view text, int line, const Shape &shape);
    void settle_held();
    void kernel_line(std::string_view text, int line, const KernelEvent &e);
    void kernel_part(std::string_view text, int line);
    void emit(PieceKind kind, std::string_view text, int line, bool rejoined = false, const Prefix &prefix = {});

    OnPiece on_piece_;
    std::optional<Held> held_;
};

} // namespace quorvel_report

#endif
