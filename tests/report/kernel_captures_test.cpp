// quorvel-report on a run of quorvel on every kernel range of the kernel's
// suspend and resume texts (kernel_captures.h): each sleep's verdict,
// failure class and the device or source its reason names, from a console
// with printk times and from the same kernel lines without them, as raw
// /dev/kmsg records and as journalctl -k prints them.
#include "console/kernel_line.h"
#include "kernel_captures.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace
{

enum class Form { console, no_printk_time, kmsg, journal, journal_monotonic };

struct FormCase {
    Form form;
    const char *name;
    // The first and the last sleep: without the kernel's times only
    // quorvel's readings judge them, and they have one only on one side.
    char ends;
};

const FormCase kForms[] = {
    {Form::console, "console", 'P'},
    {Form::no_printk_time, "no printk time", 'U'},
    {Form::kmsg, "/dev/kmsg records", 'P'},
    {Form::journal, "journalctl -k", 'P'},
    {Form::journal_monotonic, "journalctl -k -o short-monotonic", 'P'},
};

// The run's wall clock is the kernel's, five seconds on (kernel_captures.cpp).
std::string journal_stamp(int64_t boot_us)
{
    const time_t t = static_cast<time_t>(1772445600 - 5 + boot_us / 1000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%b %d %H:%M:%S", &tm);
    return buf;
}

// The capture's kernel lines in another form.
std::string in_form(const std::string &capture, Form f)
{
    std::istringstream in(capture);
    std::string out;
    int seq = 100;
    for (std::string line; std::getline(in, line);) {
        const auto r = quorvel_report::parse_kernel_line(line);
        if (!r || f == Form::console) {
            out += line + "\n";
            continue;
        }
        char stamp[64];
        switch (f) {
        case Form::no_printk_time:
            out += r->text;
            break;
        case Form::kmsg:
            std::snprintf(stamp, sizeof stamp, "6,%d,%lld,-;", seq++, static_cast<long long>(r->usec));
            out += stamp + r->text;
            break;
        case Form::journal:
            out += journal_stamp(r->usec) + " board kernel: " + r->text;
            break;
        default:
            out += line.substr(0, line.find(']') + 1) + " board kernel: " + r->text;
            break;
        }
        out += "\n";
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class KernelCaptures : public ::testing::TestWithParam<KernelRange>
{
};

TEST_P(KernelCaptures, TheFileIsTheTablesCaptureOfItsKernel)
{
    EXPECT_EQ(read_file(kernel_capture_file(GetParam())), kernel_capture(GetParam().version))
        << "write them anew with kernel-capture-writer";
}

TEST_P(KernelCaptures, GiveEachSleepItsVerdictCauseAndDeviceInEveryForm)
{
    const std::string capture = read_file(kernel_capture_file(GetParam()));
    int kernel_lines = -1;
    for (const FormCase &form : kForms) {
        SCOPED_TRACE(form.name);
        ScratchDir dir;
        dir.write("log", in_form(capture, form.form));
        const ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto j = nlohmann::json::parse(dir.read("r.json"));
        const auto &run = j["runs"][0];
        // Every kernel line known as the kernel's, in every form.
        EXPECT_EQ(j["summary"]["unrecognised_lines"], 0) << run["unrecognised"].dump();
        if (kernel_lines < 0)
            kernel_lines = run["kernel_lines"]["count"];
        EXPECT_EQ(run["kernel_lines"]["count"], kernel_lines);
        const std::string verdicts = run["verdicts"];
        ASSERT_EQ(verdicts.size(), kKernelSleeps.size()) << r.out;
        for (size_t n = 1; n <= kKernelSleeps.size(); n++) {
            const KernelSleep &s = kKernelSleeps[n - 1];
            SCOPED_TRACE("sleep " + std::to_string(n) + ": " + s.scenario);
            const bool end = n == 1 || n == kKernelSleeps.size();
            EXPECT_EQ(verdicts[n - 1], end ? form.ends : s.verdict);
            if (verdicts[n - 1] == 'P' && std::string(s.names).empty())
                continue;
            const auto &sleep = reported(run, static_cast<int>(n));
            const std::string reason = sleep["reason"];
            EXPECT_EQ(json_class(sleep), report_class(verdicts[n - 1] == 'F' ? s.failure : "")) << reason;
            const std::string said = reason + " " + sleep["notes"].dump();
            EXPECT_NE(said.find(s.names), std::string::npos) << said;
            EXPECT_EQ(said.find(s.not_named), std::string::npos) << said;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelCaptures, ::testing::ValuesIn(kKernelRanges), [](const auto &test_info) {
    std::string name = std::string("Linux") + test_info.param.name;
    for (char &c : name)
        c = c == '.' ? '_' : c;
    return name;
});

} // namespace
