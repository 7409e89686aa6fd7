// quorvel-report on a saved log, or on standard input without --live.
#include "input/capture_reader.h"
#include "judgement/console_facts.h"
#include "program.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// Reads the capture (or standard input) through the parser; false with
// errno set when it cannot be read, or with error set when its compressed
// data is corrupt.
bool read_log(const std::string &path, CaptureReader &reader, std::string &error)
{
    const int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    bool ok = true;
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
        if (!reader.feed(buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (fd != 0)
        close(fd);
    if (!reader.finish() || !ok) {
        error = reader.error();
        return false;
    }
    return true;
}

// The kernel's own lines, where the log has them.
FactsSource console_facts(ConsoleFacts &console)
{
    return [&console](const Run &run, const Sleep &s, KernelFacts &k) { console.gather(run, s, k); };
}

// Reads the capture through the reader; false, said on standard error, when
// it cannot be read or its compressed data is corrupt.
bool read_capture(const std::string &path, CaptureReader &reader)
{
    std::string error;
    if (read_log(path, reader, error))
        return true;
    const std::string what = path == "-" ? "standard input" : path;
    if (error.empty())
        cannot("read", what);
    else
        std::cerr << "quorvel-report: cannot read " << what << ": " << error << "\n";
    return false;
}

} // namespace

bool log_json(const std::string &path, const Thresholds &thresholds, std::string &json)
{
    Options o;
    o.thresholds = thresholds;
    ResultFiles files(o);
    ConsoleFacts console;
    LogParser parser(files.events(console_facts(console), [] {}), thresholds);
    CaptureReader reader(parser);
    std::string error;
    if (!read_log(path, reader, error))
        return false;
    json = files.json_text(reader.report());
    return true;
}

int run_file(const Options &o)
{
    ResultFiles files(o);
    ConsoleFacts console;
    LogParser parser(files.events(console_facts(console), [] {}), o.thresholds);
    CaptureReader reader(parser);
    if (!read_capture(o.log, reader))
        return kUsageError;
    Report &report = reader.report();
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
