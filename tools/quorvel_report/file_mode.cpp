// quorvel-report on a saved log, or on standard input without --live.
#include "line_splitter.h"
#include "program.h"
#include "sleep_watch.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// Reads the log file (or standard input) through the parser; false with
// errno set when it cannot be read.
bool read_log(const std::string &path, LogParser &parser)
{
    const int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    LineSplitter splitter;
    auto on_line = [&](std::string_view line, bool too_long, size_t) { parser.add_line(line, too_long); };
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            if (fd != 0)
                close(fd);
            errno = err;
            return false;
        }
        splitter.feed(buf, static_cast<size_t>(n), on_line);
    }
    splitter.finish(on_line);
    if (fd != 0)
        close(fd);
    return true;
}

// The kernel's own lines, where the log has them.
KernelAmend kernel_lines(const Thresholds &thresholds)
{
    return [&thresholds](Sleep &s) {
        auto k = judge_console_lines(s.lines, thresholds);
        if (k)
            merge_kernel_verdict(*k, s.verdict, s.reason, s.notes);
        return k.has_value();
    };
}

} // namespace

bool log_json(const std::string &path, const Thresholds &thresholds, std::string &json)
{
    Options o;
    o.thresholds = thresholds;
    ResultFiles files(o);
    LogParser parser(files.events(kernel_lines(thresholds), [] {}));
    if (!read_log(path, parser))
        return false;
    json = files.json_text(parser.finish());
    return true;
}

int run_file(const Options &o)
{
    ResultFiles files(o);
    LogParser parser(files.events(kernel_lines(o.thresholds), [] {}));
    if (!read_log(o.log, parser)) {
        cannot("read", o.log == "-" ? "standard input" : o.log);
        return kUsageError;
    }
    Report &report = parser.finish();
    // A result file on standard output has it to itself.
    const bool file_on_stdout = o.json == "-" || o.junit == "-" || o.svg == "-";
    if (!report.is_quorvel_log() || file_on_stdout) {
        std::cerr << summary_text(report);
    } else {
        std::cout << summary_text(report);
        if (!flush_stdout("the summary"))
            return kUsageError;
    }
    if (!files.write(report))
        return kUsageError;
    return report.exit_status();
}

} // namespace quorvel_report
