// The JUnit file: a test suite per run, a test case per sleep and one for
// the run's ending. A suite's counts open it, so its cases wait in a spool.
#include "outputs/outputs.h"

#include <cerrno>

namespace quorvel_report
{

namespace
{

// The counts of a suite, or of the list of suites: every case that is not
// a pass, the ending of a run that did not finish included.
struct Counts {
    int tests = 0, failures = 0, skipped = 0;
    double seconds = 0;

    void add(const Run &run, bool in_progress)
    {
        tests += run.sleeps() + 1;
        failures += run.count(Verdict::fail) + (run.ending == Ending::finished && !in_progress ? 0 : 1);
        skipped += run.count(Verdict::unknown);
        seconds += run.sleep_seconds;
    }
};

std::string counted(const char *element, const std::string &name, const Counts &c)
{
    return "<" + std::string(element) + " name=\"" + xml_escape(name, true) + "\" tests=\"" + std::to_string(c.tests) +
           "\" failures=\"" + std::to_string(c.failures) + "\" errors=\"0\" skipped=\"" + std::to_string(c.skipped) +
           "\" time=\"" + seconds_text(c.seconds) + "\"";
}

std::string sleep_case(const Sleep &s)
{
    std::string message = s.reason;
    for (const auto &remark : sleep_remarks(s))
        message += "; " + remark;
    const double seconds = s.millis    ? static_cast<double>(*s.millis) / 1000
                           : s.seconds ? static_cast<double>(*s.seconds)
                                       : 0;
    std::string out = "    <testcase classname=\"quorvel.sleep\" name=\"sleep-" + std::to_string(s.number) +
                      "\" time=\"" + seconds_text(seconds) + "\">\n";
    if (s.verdict == Verdict::fail) {
        out += "      <failure message=\"" + xml_escape(message, true) + "\" type=\"FAIL\">" + xml_escape(s.lines) +
               "</failure>\n";
    } else if (s.verdict == Verdict::unknown) {
        out += "      <skipped message=\"" + xml_escape(message, true) + "\" />\n";
        out += "      <system-out>" + xml_escape(message + "\n" + s.lines) + "</system-out>\n";
    } else {
        out += "      <system-out>" + xml_escape(message + "\n") + "</system-out>\n";
    }
    return out + "    </testcase>\n";
}

// The run's ending; a run still in progress when the file is written (the
// report stopped before it) has none yet, which fails the case.
std::string end_case(const Run &run, bool in_progress)
{
    const std::string ending = in_progress ? std::string("in progress: the run was not over when this file was written")
                                           : std::string(ending_name(run.ending)) + ", line " +
                                                 std::to_string(run.ending_line) + ": " + run.ending_detail;
    std::string out = "    <testcase classname=\"quorvel.run\" name=\"run-end\" time=\"0.000\">\n";
    if (in_progress || run.ending != Ending::finished) {
        std::string type = in_progress ? "in progress" : ending_name(run.ending);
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

std::string suite_head(const Run &run, const Report &report, bool in_progress)
{
    Counts c;
    c.add(run, in_progress);
    const std::string label = run_label(run, report);
    std::string out = "  " + counted("testsuite", label.empty() ? "quorvel" : "quorvel " + label, c);
    if (!run.first_stamp.empty()) {
        std::string stamp = run.first_stamp;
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
    prop("ending", in_progress ? "in progress" : ending_name(run.ending));
    return out + "    </properties>\n";
}

} // namespace

void JunitWriter::add_sleep(const Run &, const Sleep &sleep)
{
    spool_.add(sleep_case(sleep));
}

void JunitWriter::end_run(const Run &run)
{
    spool_.add(end_case(run, false));
    spool_.end_run();
}

bool JunitWriter::write(std::FILE *out, const Report &report)
{
    const size_t ended = spool_.runs_ended();
    Counts all;
    for (size_t i = 0; i < report.runs.size(); i++)
        all.add(report.runs[i], i >= ended);
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + counted("testsuites", "quorvel", all) + ">\n";
    bool ok = std::fputs(head.c_str(), out) >= 0;
    for (size_t i = 0; ok && i < report.runs.size(); i++) {
        const bool in_progress = i >= ended;
        ok = std::fputs(suite_head(report.runs[i], report, in_progress).c_str(), out) >= 0 && spool_.copy(i, out) &&
             (!in_progress || std::fputs(end_case(report.runs[i], true).c_str(), out) >= 0) &&
             std::fputs("  </testsuite>\n", out) >= 0;
    }
    ok = ok && std::fputs("</testsuites>\n", out) >= 0;
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

} // namespace quorvel_report
