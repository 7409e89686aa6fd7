#include "input/console_splicer.h"

#include "console/kernel_line.h"

namespace quorvel_report
{

namespace
{

// Whether text may be the start of a time-stamped line of quorvel's.
bool could_be_quorvels(std::string_view text)
{
    static const char pattern[] = "[dddd-dd-dd dd:dd:dd] -?- ";
    if (text.empty())
        return false;
    for (size_t i = 0; i < text.size() && i < kPrefixLength; i++) {
        const char c = text[i], p = pattern[i];
        if (p == 'd' ? c < '0' || c > '9' : p == '?' ? c != 'D' && c != 'E' : c != p)
            return false;
    }
    return true;
}

// Where a time-stamped line of quorvel's begins inside text, after its first byte.
size_t find_quorvel_line(std::string_view text)
{
    for (size_t at = text.find('[', 1); at != std::string_view::npos; at = text.find('[', at + 1))
        if (parse_prefix(text.substr(at)))
            return at;
    return std::string_view::npos;
}

} // namespace

// What a console line is made of, found once.
struct ConsoleSplicer::Shape {
    size_t quorvel_at = std::string_view::npos; // a line of quorvel's begins inside it
    // It is a kernel line (stamped, a kmsg record, a journal line, a PM
    // text) up to quorvel_at: what it says.
    std::optional<KernelEvent> kernel;
    std::optional<Prefix> prefix;              // it begins as a line of quorvel's
    size_t kernel_at = std::string_view::npos; // a kernel line begins inside it

    explicit Shape(std::string_view text)
        : quorvel_at(find_quorvel_line(text)), kernel(parse_kernel_event(text.substr(0, quorvel_at)))
    {
        if (kernel)
            return;
        prefix = parse_prefix(text);
        kernel_at = find_kernel_line(text);
    }
};

void ConsoleSplicer::add_line(std::string_view text, int number, bool too_long)
{
    if (too_long) {
        settle_held();
        emit(PieceKind::too_long, text, number);
        return;
    }
    const Shape shape(text);
    if (!resolve_held(text, number, shape))
        dispatch(text, number, shape);
}

void ConsoleSplicer::add_burst(std::string_view text, int number)
{
    settle_held();
    emit(PieceKind::burst, text, number);
}

void ConsoleSplicer::finish()
{
    settle_held();
}

// A line of the kernel's, of quorvel's, or neither; a line of one that the
// other broke into is taken apart.
void ConsoleSplicer::dispatch(std::string_view text, int line, const Shape &shape, bool rejoined)
{
    if (shape.kernel) {
        // A line of quorvel's that broke into a kernel line is whole.
        kernel_line(text.substr(0, shape.quorvel_at), line, *shape.kernel);
        if (shape.quorvel_at != std::string_view::npos)
            dispatch(text.substr(shape.quorvel_at), line, Shape(text.substr(shape.quorvel_at)));
        return;
    }
    if (!shape.prefix && shape.quorvel_at != std::string_view::npos) {
        emit(PieceKind::plain, text.substr(0, shape.quorvel_at), line, rejoined);
        dispatch(text.substr(shape.quorvel_at), line, Shape(text.substr(shape.quorvel_at)));
        return;
    }
    if (shape.kernel_at != std::string_view::npos) {
        // Its rest is on the next line that is not the kernel's.
        held_ = Held{line, std::string(text.substr(0, shape.kernel_at))};
        kernel_part(text.substr(shape.kernel_at), line);
    } else if (shape.prefix) {
        emit(PieceKind::quorvel, text, line, rejoined, *shape.prefix);
    } else {
        emit(PieceKind::plain, text, line, rejoined);
    }
}

// The line after a broken one: more kernel lines, the rest of the broken
// line, or a line of its own. Whether text has been dealt with.
bool ConsoleSplicer::resolve_held(std::string_view text, int line, const Shape &shape)
{
    if (!held_)
        return false;
    if (shape.prefix || (shape.kernel && shape.quorvel_at != std::string_view::npos)) {
        settle_held();
        return false;
    }
    if (shape.kernel) {
        kernel_line(text, line, *shape.kernel);
        return true;
    }
    // The next part, itself broken by the next kernel line.
    const size_t k = shape.kernel_at;
    if (k != std::string_view::npos && held_->text.size() + k < kMaxLineLength) {
        held_->text += text.substr(0, k);
        kernel_part(text.substr(k), line);
        return true;
    }
    const Held h = std::move(*held_);
    held_.reset();
    const std::string joined = h.text + std::string(text);
    const bool quorvels = could_be_quorvels(h.text);
    if (is_whole_message(joined) || !quorvels) {
        dispatch(joined, h.line, Shape(joined), quorvels);
        return true;
    }
    emit(PieceKind::damaged, h.text, h.line);
    return false;
}

// A broken line whose rest did not come.
void ConsoleSplicer::settle_held()
{
    if (!held_)
        return;
    const Held h = std::move(*held_);
    held_.reset();
    emit(could_be_quorvels(h.text) ? PieceKind::damaged : PieceKind::plain, h.text, h.line);
}

void ConsoleSplicer::kernel_line(std::string_view text, int line, const KernelEvent &e)
{
    ConsolePiece p;
    p.kind = e.damaged ? PieceKind::damaged_kernel : PieceKind::kernel;
    p.text = text;
    p.line = line;
    p.boot_banner = !e.damaged && e.boot_banner;
    p.event = &e;
    on_piece_(p);
}

// The kernel line that broke into a line, from where find_kernel_line found it.
void ConsoleSplicer::kernel_part(std::string_view text, int line)
{
    if (auto e = parse_kernel_event(text))
        kernel_line(text, line, *e);
    else
        emit(PieceKind::plain, text, line);
}

void ConsoleSplicer::emit(PieceKind kind, std::string_view text, int line, bool rejoined, const Prefix &prefix)
{
    ConsolePiece p;
    p.kind = kind;
    p.text = text;
    p.line = line;
    p.prefix = prefix;
    p.rejoined = rejoined;
    p.boot_banner = kind == PieceKind::plain && is_boot_banner(text);
    on_piece_(p);
}

} // namespace quorvel_report
