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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_report
{

enum class PieceKind {
    kernel,         // a kernel line
    damaged_kernel, // a kernel line holding a number out of range: never evidence
    quorvel,        // a time-stamped line of quorvel's, whole or rejoined
    plain,          // neither: a boot loader's line, a message's continuation
    damaged,        // the first part of a line of quorvel's whose rest did not come
    too_long,       // a line cut at kMaxLineLength
};

struct ConsolePiece {
    PieceKind kind = PieceKind::plain;
    std::string_view text;
    int line = 0;             // the console line it began on
    bool rejoined = false;    // the first piece of a line of quorvel's rejoined from its parts
    bool boot_banner = false; // a line that shows the board booting (is_boot_banner)
    Prefix prefix;            // quorvel: its time stamp and level
};

class ConsoleSplicer
{
  public:
    // Kernel lines held behind a broken line while its rest is awaited; a
    // flood of them is damage, not something to keep.
    static constexpr size_t kMaxHeldKernelLines = 64;

    using OnPiece = std::function<void(const ConsolePiece &)>;
    explicit ConsoleSplicer(OnPiece on_piece) : on_piece_(std::move(on_piece))
    {
    }

    // One console line without its line end, the number-th; too_long: it was
    // cut at kMaxLineLength.
    void add_line(std::string_view text, int number, bool too_long = false);
    // The end of the console: a line still waiting for its rest is damaged.
    void finish();

  private:
    struct Shape;
    struct KernelLine {
        std::string text;
        int line = 0;
    };
    // The first part of a line that a kernel line broke into, and the kernel
    // lines that came before its rest.
    struct Held {
        int line = 0;
        std::string text;
        std::vector<KernelLine> kernel;
    };

    // rejoined: text was put together from the parts of a broken line.
    void dispatch(std::string_view text, int line, const Shape &shape, bool rejoined = false);
    bool resolve_held(std::string_view text, int line, const Shape &shape);
    void settle_held();
    void release(const std::vector<KernelLine> &kernel);
    void kernel_line(std::string_view text, int line);
    void emit(PieceKind kind, std::string_view text, int line, bool rejoined = false, const Prefix &prefix = {});

    OnPiece on_piece_;
    std::optional<Held> held_;
};

} // namespace quorvel_report

#endif
