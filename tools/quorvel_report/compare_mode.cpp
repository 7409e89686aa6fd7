// quorvel-report --compare BASE NEW: two reports, or two fleets' JSON, this
// kernel's against the last.
#include "compare/comparison.h"
#include "program.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// The file's bytes; false with errno set when it cannot be read (a
// directory is EISDIR, not a read that fails halfway).
bool read_file(const std::string &path, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Why the text is no JSON: cut short, or damaged at a byte; a text that
// does not even begin as a JSON object is neither kind.
std::string parse_failure(const std::string &text, const nlohmann::json::parse_error &e)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{')
        return "neither a quorvel-report JSON report nor a fleet JSON";
    if (e.byte >= text.size())
        return "a JSON cut short: it ends at byte " + std::to_string(text.size()) + " within a value (truncated?)";
    return "a damaged JSON: unreadable at byte " + std::to_string(e.byte) + " of " + std::to_string(text.size());
}

// The side from its file; false, said on standard error, when it cannot be
// read or is no report or fleet JSON.
bool load_side(const std::string &path, CompareSide &side)
{
    std::string text;
    if (!read_file(path, text)) {
        cannot("read", path);
        return false;
    }
    side.name = path;
    std::string why;
    try {
        if (compare_side(nlohmann::json::parse(text), side, why))
            return true;
    } catch (const nlohmann::json::parse_error &e) {
        why = parse_failure(text, e);
    }
    std::cerr << "quorvel-report: --compare: " << path << ": " << why << "\n";
    return false;
}

int exit_status(Outcome o)
{
    return o == Outcome::worse ? 1 : o == Outcome::too_few ? kTooFewToTell : 0;
}

} // namespace

int run_compare(const Options &o)
{
    CompareSide base, now;
    if (!load_side(o.compare[0], base) || !load_side(o.compare[1], now))
        return kUsageError;
    if (base.kind != now.kind) {
        std::cerr << "quorvel-report: --compare: " << base.name << " is a " << compare_input_name(base.kind) << " and "
                  << now.name << " a " << compare_input_name(now.kind) << ": compare two of a kind\n";
        return kUsageError;
    }
    const Comparison c = compare(base, now);
    if (o.json == "-") {
        std::cerr << comparison_table(c);
    } else {
        std::cout << comparison_table(c);
        if (!flush_stdout("the comparison"))
            return kUsageError;
    }
    if (!o.json.empty() && !write_file(o.json, comparison_json(c)))
        return kUsageError;
    return exit_status(c.outcome());
}

} // namespace quorvel_report
