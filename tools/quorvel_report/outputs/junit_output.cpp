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
        // Every failed sleep has its class; other stands for none.
        const char *type = failure_class_name(s.failure.value_or(FailureClass::other));
        out += "      <failure message=\"" + xml_escape(message, true) + "\" type=\"" + type + "\">" +
               xml_escape(s.lines) + "</failure>\n";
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

// The file's opening with the counts of every suite.
std::string file_head(const Report &report, size_t ended)
{
    Counts all;
    for (size_t i = 0; i < report.runs.size(); i++)
        all.add(report.runs[i], i >= ended);
    return counted("testsuites", "quorvel", all) + ">\n";
}

const char *const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char *const kSuiteEnd = "  </testsuite>\n", *const kFileEnd = "</testsuites>\n";

} // namespace

std::string JunitWriter::add_sleep(const Run &, const Sleep &sleep)
{
    std::string record = sleep_case(sleep);
    spool_.add(record);
    return record;
}

void JunitWriter::end_run(const Run &run)
{
    spool_.add(end_case(run, false));
    spool_.end_run();
}

bool JunitWriter::write_suite(std::FILE *out, const Report &report, size_t i)
{
    return std::fputs(suite_head(report.runs[i], report, false).c_str(), out) >= 0 && spool_.copy(i, out) &&
           std::fputs(kSuiteEnd, out) >= 0;
}

bool JunitWriter::write(std::FILE *out, const Report &report)
{
    const size_t ended = spool_.runs_ended();
    bool ok = std::fputs(kDeclaration, out) >= 0 && std::fputs(file_head(report, ended).c_str(), out) >= 0;
    for (size_t i = 0; ok && i < report.runs.size(); i++) {
        if (i < ended)
            ok = write_suite(out, report, i);
        else
            ok = std::fputs(suite_head(report.runs[i], report, true).c_str(), out) >= 0 && spool_.copy(i, out) &&
                 std::fputs((end_case(report.runs[i], true) + kSuiteEnd).c_str(), out) >= 0;
    }
    ok = ok && std::fputs(kFileEnd, out) >= 0;
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

bool JunitWriter::update(LiveFile &file, const Report &report, const std::string &record)
{
    const Run &run = report.runs.back();
    const std::string head = file_head(report, spool_.runs_ended()), suite = suite_head(run, report, true);
    if (laid_run_ != run.number || !file.fits(head_slot_, head.size()) || !file.fits(suite_slot_, suite.size()))
        return lay_out(file, report);
    return file.patch(head_slot_, head) && file.patch(suite_slot_, suite) &&
           file.append(record, end_case(run, true) + kSuiteEnd + kFileEnd) && file.sync();
}

// The suites of the runs before the one in progress as write() writes them,
// the counts of the file and of the run in progress in slots, its cases and
// the tail: its ending's case, in progress.
bool JunitWriter::lay_out(LiveFile &file, const Report &report)
{
    const size_t i = report.runs.size() - 1;
    const Run &run = report.runs[i];
    laid_run_ = run.number;
    const std::string head = file_head(report, spool_.runs_ended()), suite = suite_head(run, report, true);
    auto text = [](const std::string &t) { return [&t](std::FILE *f) { return std::fputs(t.c_str(), f) >= 0; }; };
    return file.lay_out(
        [&] {
            bool ok = file.put(kDeclaration);
            head_slot_ = file.slot(head.size() + 64, text(head));
            for (size_t k = 0; ok && k < i; k++)
                ok = write_suite(file.out(), report, k);
            suite_slot_ = file.slot(suite.size() + 128, text(suite));
            return ok && spool_.copy(i, file.out());
        },
        end_case(run, true) + kSuiteEnd + kFileEnd);
}

} // namespace quorvel_report
