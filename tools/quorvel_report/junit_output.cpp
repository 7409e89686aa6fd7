// The JUnit file: a test suite per run, a test case per sleep and one for
// the run's ending. A suite's counts open it, so its cases wait in a
// temporary file until the run is over.
#include "outputs.h"

#include <cerrno>
#include <memory>

namespace quorvel_report
{

namespace
{

// The counts of a suite, or of the list of suites: every case that is not
// a pass, the ending of a run that did not finish included.
struct Counts {
    int tests = 0, failures = 0, skipped = 0;
    double seconds = 0;

    // The extra test is the run's ending, which end_case writes, and it counts as a failure unless
    // the run finished. Ten sleeps with 2 failed and 1 unknown in an interrupted run give 11
    // tests, 3 failures and 1 skipped. These numbers must match the elements written, since they
    // are worked out separately.
    void add(const Run &run)
    {
        tests += run.sleeps() + 1;
        failures += run.count(Verdict::fail) + (run.ending == Ending::finished ? 0 : 1);
        skipped += run.count(Verdict::unknown);
        seconds += run.sleep_seconds;
    }
};

// The tag is left open, so that suite_head can add a timestamp before the closing bracket.
std::string counted(const char *element, const std::string &name, const Counts &c)
{
    return "<" + std::string(element) + " name=\"" + xml_escape(name, true) + "\" tests=\"" + std::to_string(c.tests) +
           "\" failures=\"" + std::to_string(c.failures) + "\" errors=\"0\" skipped=\"" + std::to_string(c.skipped) +
           "\" time=\"" + seconds_text(c.seconds) + "\"";
}

std::string sleep_case(const Sleep &s)
{
    // The notes are joined to the reason because a test case has a single message attribute to
    // carry both.
    std::string message = s.reason;
    for (const auto &note : s.notes)
        message += "; " + note;
    const double seconds = s.millis    ? static_cast<double>(*s.millis) / 1000
                           : s.seconds ? static_cast<double>(*s.seconds)
                                       : 0;
    std::string out = "    <testcase classname=\"quorvel.sleep\" name=\"sleep-" + std::to_string(s.number) +
                      "\" time=\"" + seconds_text(seconds) + "\">\n";
    if (s.verdict == Verdict::fail) {
        out += "      <failure message=\"" + xml_escape(message, true) + "\" type=\"FAIL\">" + xml_escape(s.lines) +
               "</failure>\n";
    } else {
        // An unknown sleep gets both elements: skipped carries the message, and system-out adds
        // the log lines, which would otherwise be lost.
        if (s.verdict == Verdict::unknown)
            out += "      <skipped message=\"" + xml_escape(message, true) + "\" />\n";
        out += "      <system-out>" + xml_escape(message + "\n" + s.lines) + "</system-out>\n";
    }
    return out + "    </testcase>\n";
}

// Gives every run one more case than it has sleeps, the one that Counts::add allows for.
std::string end_case(const Run &run)
{
    const std::string ending =
        std::string(ending_name(run.ending)) + ", line " + std::to_string(run.ending_line) + ": " + run.ending_detail;
    std::string out = "    <testcase classname=\"quorvel.run\" name=\"run-end\" time=\"0.000\">\n";
    if (run.ending != Ending::finished) {
        std::string type = ending_name(run.ending);
        out += "      <failure message=\"" + xml_escape(ending, true) + "\" type=\"" + xml_escape(type, true) + "\">" +
               xml_escape(ending + "\n") + "</failure>\n";
    } else {
        out += "      <system-out>" + xml_escape(ending + "\n") + "</system-out>\n";
    }
    return out + "    </testcase>\n";
}

std::string optional_int(const std::optional<int> &v)
{
    return v ? std::to_string(*v) : std::string("?");
}

std::string suite_head(const Run &run, const Report &report)
{
    Counts c;
    c.add(run);
    const std::string label = run_label(run, report);
    std::string out = "  " + counted("testsuite", label.empty() ? "quorvel" : "quorvel " + label, c);
    if (!run.first_stamp.empty()) {
        std::string stamp = run.first_stamp;
        // XML Schema date-times put a T between date and time. This relies on a non-empty stamp
        // having its separator at index 10, after a ten-character date.
        stamp[10] = 'T';
        out += " timestamp=\"" + stamp + "\"";
    }
    out += ">\n    <properties>\n";
    auto prop = [&](const char *name, const std::string &value) {
        out += "      <property name=\"" + std::string(name) + "\" value=\"" + xml_escape(value, true) + "\" />\n";
    };
    prop("sleep_time", optional_int(run.params.sleep_time));
    prop("wakeup_time", optional_int(run.params.wakeup_time));
    prop("count", optional_int(run.params.count));
    prop("counter_file", run.params.counter_file.value_or("?"));
    prop("ending", ending_name(run.ending));
    return out + "    </properties>\n";
}

// Drops the result of fclose, so it serves the early exits only; write() takes the file back
// before the close whose result matters.
struct FileCloser {
    void operator()(std::FILE *f) const
    {
        std::fclose(f);
    }
};

// Copies the bytes from begin up to, but not including, end. A range of 100000 bytes takes a read
// of 65536 and one of 34464.
bool copy_range(std::FILE *from, long begin, long end, std::FILE *to)
{
    if (std::fseek(from, begin, SEEK_SET) != 0)
        return false;
    char buf[65536];
    for (long left = end - begin; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<long>(left, sizeof buf));
        const size_t n = std::fread(buf, 1, want, from);
        // Reading nothing while bytes are still due means an error or a file that is too short;
        // both must fail, or the loop would never end.
        if (n == 0 || std::fwrite(buf, 1, n, to) != n)
            return false;
        left -= static_cast<long>(n);
    }
    return true;
}

} // namespace

JunitWriter::JunitWriter() : spool_(std::tmpfile())
{
    // A missing temporary file is not reported here. The flag makes the later calls do nothing,
    // and write() returns the failure.
    spool_failed_ = spool_ == nullptr;
}

JunitWriter::~JunitWriter()
{
    if (spool_ != nullptr)
        std::fclose(spool_);
}

void JunitWriter::add_sleep(const Run &, const Sleep &sleep)
{
    // The flag stays set after the first failed write: a spool with a gap would give a broken
    // report, so nothing more is added.
    if (spool_failed_)
        return;
    const std::string text = sleep_case(sleep);
    spool_failed_ = std::fwrite(text.data(), 1, text.size(), spool_) != text.size();
}

void JunitWriter::end_run(const Run &run)
{
    if (spool_failed_)
        return;
    const std::string text = end_case(run);
    spool_failed_ = std::fwrite(text.data(), 1, text.size(), spool_) != text.size();
    // The run owns the bytes from run_begin_ to here, and the next run starts where this one ends.
    // Its sleeps must therefore all have been added before this call.
    const long end = std::ftell(spool_);
    runs_.emplace_back(run_begin_, end);
    run_begin_ = end;
}

bool JunitWriter::write(const std::string &path, const Report &report)
{
    // Checked before the output is opened, because opening it for writing would empty a report
    // already at that path. EIO stands in when nothing set errno, so the caller has a cause to
    // print.
    if (spool_failed_ || std::fflush(spool_) != 0) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(path.c_str(), "w"));
    if (!out)
        return false;
    Counts all;
    for (const Run &run : report.runs)
        all.add(run);
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + counted("testsuites", "quorvel", all) + ">\n";
    bool ok = std::fputs(head.c_str(), out.get()) >= 0;
    // Runs and spool ranges are paired by position, so end_run must have been called in the order
    // of report.runs. The first failed write stops the loop.
    for (size_t i = 0; ok && i < report.runs.size() && i < runs_.size(); i++) {
        ok = std::fputs(suite_head(report.runs[i], report).c_str(), out.get()) >= 0 &&
             copy_range(spool_, runs_[i].first, runs_[i].second, out.get()) &&
             std::fputs("  </testsuite>\n", out.get()) >= 0;
    }
    ok = ok && std::fputs("</testsuites>\n", out.get()) >= 0;
    // Buffered data may fail to reach the disk as late as the flush or the close, so both results
    // count. errno is saved in between because fclose may change it.
    std::FILE *f = out.release();
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (!(ok && flushed && closed) && errno == 0)
        errno = err != 0 ? err : EIO;
    return ok && flushed && closed;
}

} // namespace quorvel_report
