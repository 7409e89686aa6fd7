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

} // namespace

int run_file(const Options &o)
{
    JunitWriter junit;
    ParserEvents events = report_events(o, junit, [] {});
    // The kernel's own lines, where the log has them.
    events.amend_sleep = [&o](const Run &, Sleep &s) {
        if (auto k = judge_console_lines(s.lines, o.thresholds)) {
            merge_kernel_verdict(*k, s.verdict, s.reason, s.notes);
            s.device_times = k->times;
        }
    };
    LogParser parser(events);
    if (!read_log(o.log, parser)) {
        cannot("read", o.log == "-" ? "standard input" : o.log);
        return kUsageError;
    }
    Report &report = parser.finish();
    if (!report.is_quorvel_log()) {
        std::cerr << summary_text(report);
    } else {
        std::cout << summary_text(report);
        if (!flush_stdout("the summary"))
            return kUsageError;
    }
    if (!write_outputs(o, report, junit))
        return kUsageError;
    return report.exit_status();
}

} // namespace quorvel_report
