// quorvel-report on a saved log, or on standard input without --live.
#include "input/stop_signals.h"
#include "judgement/console_facts.h"
#include "judgement/judge.h"
#include "parse_log.h"
#include "program.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// After a stop signal, what a pipe or terminal already holds is still read,
// up to this much: the lines sent before the signal are the report's.
constexpr size_t kMaxReadAfterStop = 1 << 20;

// Whether fd has input now (timeout_ms 0) or once it comes (-1), a stop
// signal let through the wait.
bool input_ready(int fd, int timeout_ms)
{
    const int r = wait_for_input(fd, timeout_ms);
    return r > 0 || (r < 0 && errno != EINTR); // an error is the read's to tell
}

// Whether the next read is to be made: always without stop handling; until
// a stop signal, then for what a pipe already holds.
bool go_on_reading(int fd, bool regular, size_t &after_stop)
{
    if (!stop_signals_caught())
        return true;
    while (!stop_signal() && !input_ready(fd, -1)) {
    }
    if (!stop_signal())
        return true;
    return !regular && after_stop < kMaxReadAfterStop && input_ready(fd, 0);
}

// What made the reading of a regular file end early: it shrank below what
// it held at the start or what was read of it.
std::string shrank(int fd, off_t at_start, uint64_t read_bytes)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size >= at_start && static_cast<uint64_t>(st.st_size) >= read_bytes))
        return "";
    return "the file shrank while it was read: " + std::to_string(at_start) + " bytes at the start, " +
           std::to_string(st.st_size) + " at the end, " + std::to_string(read_bytes) + " read";
}

// Reads the capture (or standard input) through the reader into the
// parser, to the end of its report; false with errno set when it cannot be
// read, or with error set when its compressed data is corrupt before any of
// it decodes or it is no text. The reading may end before the input does (a
// stop signal, a file that shrank, compressed data cut short or corrupt
// further on): the report says why.
bool read_log(const std::string &path, LogParser &parser, CaptureReader &reader, std::string &error)
{
    const int fd = path == "-" ? 0 : open_input(path.c_str());
    if (fd < 0)
        return false;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t at_start = regular ? st.st_size : 0;
    char buf[65536];
    ssize_t n = 0;
    uint64_t read_bytes = 0;
    size_t after_stop = 0;
    while (go_on_reading(fd, regular, after_stop) && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            if (fd != 0)
                close(fd);
            errno = err;
            return false;
        }
        read_bytes += static_cast<uint64_t>(n);
        if (stop_signal())
            after_stop += static_cast<size_t>(n);
        if (!reader.feed(buf, static_cast<size_t>(n)))
            break; // the reader says why in finish()
    }
    std::string why_short;
    if (stop_signal())
        why_short = std::string("interrupted by ") + stop_signal_name(stop_signal());
    else if (regular)
        why_short = shrank(fd, at_start, read_bytes);
    if (fd != 0)
        close(fd);
    if (!why_short.empty())
        reader.stopped_short(why_short);
    const bool ok = reader.finish();
    finish_parse(parser, reader);
    if (!ok)
        error = reader.error();
    return ok;
}

// The kernel's own lines, where the log has them.
FactsSource console_facts(ConsoleFacts &console)
{
    return [&console](const Run &run, const Sleep &s, KernelFacts &k) { console.gather(run, s, k); };
}

// Reads the capture through the reader into the parser: 0, or the exit
// status of a capture that cannot be read, its compressed data corrupt from
// the start (said on standard error), or no text.
int read_capture(const std::string &path, LogParser &parser, CaptureReader &reader)
{
    std::string error;
    const bool ok = read_log(path, parser, reader, error);
    if (ok)
        return 0;
    const std::string what = path == "-" ? "standard input" : path;
    if (reader.not_text()) {
        std::cerr << "quorvel-report: not a text log: " << what << " " << error << "\n";
        return kNotQuorvel;
    }
    if (error.empty())
        cannot("read", what);
    else
        std::cerr << "quorvel-report: cannot read " << what << ": " << error << "\n";
    return kUsageError;
}

} // namespace

bool log_json(const std::string &path, const Thresholds &thresholds, std::string &json, std::string *html,
              const std::string &board)
{
    Options o;
    o.thresholds = thresholds;
    o.json = "-"; // its sleeps kept for the JSON (and the page), which are returned, not written
    if (html != nullptr)
        o.html = "-";
    ResultFiles files(o);
    ConsoleFacts console;
    LogParser parser(judge, files.events(console_facts(console), [] {}), thresholds);
    CaptureReader reader(parser_sink(parser));
    std::string error;
    if (!read_log(path, parser, reader, error))
        return false;
    json = files.json_text(parser.report());
    if (html != nullptr)
        *html = files.html_text(parser.report(), board);
    return true;
}

int run_file(const Options &o)
{
    ResultFiles files(o);
    ConsoleFacts console;
    LogParser parser(judge, files.events(console_facts(console), [] {}), o.thresholds);
    CaptureReader reader(parser_sink(parser));
    catch_stop_signals();
    if (const int status = read_capture(o.log, parser, reader))
        return status;
    const Report &report = parser.report();
    // A result file on standard output has it to itself.
    const bool file_on_stdout = o.json == "-" || o.junit == "-" || o.svg == "-" || o.html == "-";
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
