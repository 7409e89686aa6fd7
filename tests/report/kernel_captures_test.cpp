// quorvel-report on a run of quorvel on every kernel range of the kernel's
// suspend and resume texts (kernel_captures.h): each sleep's verdict,
// failure class and the device or source its reason names, from a console
// with printk times and from the same kernel lines without them, as raw
// /dev/kmsg records and as journalctl -k prints them.
#include "console/kernel_event.h"
#include "console/kernel_line.h"
#include "expected_log.h"
#include "judgement/judge.h"
#include "kernel_captures.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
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
            EXPECT_EQ(json_class(sleep), verdicts[n - 1] == 'F' ? s.failure : "") << reason;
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

// The kernel's records of each sleep of a capture: its kernel lines from its
// status:(sleep) to quorvel's next line.
std::vector<std::vector<quorvel_report::KernelRecord>> records_by_sleep(const std::string &capture)
{
    std::vector<std::vector<quorvel_report::KernelRecord>> out;
    bool in_sleep = false;
    std::istringstream in(capture);
    for (std::string line; std::getline(in, line);) {
        auto r = quorvel_report::parse_kernel_line(line);
        if (r && in_sleep)
            out.back().push_back(std::move(*r));
        else if (!r)
            in_sleep = line.find("-D- status:(sleep)") != std::string::npos;
        if (!r && in_sleep)
            out.emplace_back();
    }
    return out;
}

// --live's judgement of a sleep's records: read from /dev/kmsg's form as
// PlatformProbe reads them, with readings of a sleep that suspend_stats
// counted (success) or whose suspend failed, the log's clock on MONOTONIC's.
quorvel_report::KernelVerdict live_verdict(const std::vector<quorvel_report::KernelRecord> &records, bool succeeded)
{
    using namespace quorvel_report;
    KernelFacts k;
    for (const auto &r : records) {
        const auto kmsg = parse_kmsg_record("6,1," + std::to_string(r.usec) + ",-;" + r.text);
        EXPECT_TRUE(kmsg) << r.text;
        k.fold.add(read_kernel_event(*kmsg));
    }
    k.log_available = true;
    KernelReading before;
    before.boot_ms = before.mono_ms = records.front().usec / 1000 - 200; // the status line's arrival
    before.stats = {{"success", 4}, {"fail", 0}};
    KernelReading after = before;
    after.boot_ms = after.mono_ms = records.back().usec / 1000 + 100;
    after.stats[succeeded ? "success" : "fail"]++;
    k.before = before;
    k.after = after;
    k.armed_ms = before.boot_ms;
    k.alarm_ms = 10'000;
    k.alarm_known = true;
    k.log_ahead_before_us = k.log_ahead_after_us = 0;
    return judge_kernel(k, {});
}

// A board of 600 devices with pm_print_times on writes about 1 MB of console
// a sleep: the saved log gives each sleep the verdict --live gives the same
// records, and names the slowest device, the last of a resume's lines.
TEST(BoardCapture, ASleepOfAnySizeIsJudgedOfflineAsLive)
{
    const std::string capture = board_capture(600);
    const auto sleeps = records_by_sleep(capture);
    ASSERT_EQ(sleeps.size(), 4u);
    ScratchDir dir;
    dir.write("log", capture);
    const ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    const auto &run = j["runs"][0];
    const std::string offline = run["verdicts"];
    ASSERT_EQ(offline.size(), 4u) << r.out;
    for (size_t n = 1; n <= sleeps.size(); n++) {
        SCOPED_TRACE("sleep " + std::to_string(n));
        size_t bytes = 0;
        for (const auto &rec : sleeps[n - 1])
            bytes += rec.text.size() + 16;
        if (n != 3) {
            EXPECT_GT(bytes, 900'000u) << "every device's callbacks of both sides";
        }
        const quorvel_report::KernelVerdict live = live_verdict(sleeps[n - 1], n != 3);
        EXPECT_EQ(offline[n - 1], quorvel_report::verdict_name(live.verdict)[0]) << live.reason;
        if (live.verdict == quorvel_report::Verdict::fail) {
            const std::string reason = reported(run, static_cast<int>(n))["reason"];
            EXPECT_EQ(reason.rfind(live.reason, 0), 0u) << reason << "\n" << live.reason;
        }
        if (n == 1) {
            ASSERT_FALSE(live.times.slowest_resume.empty());
            EXPECT_EQ(live.times.slowest_resume[0].device, kBoardSlowDevice);
        }
    }
    EXPECT_EQ(offline, "PFFP");
    EXPECT_EQ(reported(run, 2)["reason"].get<std::string>().rfind(
                  "a device failed to resume: 2-0008, error -5 in resume (callback foo_pmic_resume)", 0),
              0u);
    EXPECT_EQ(reported(run, 3)["reason"].get<std::string>().rfind("suspend refused by 2-0008: error -16", 0), 0u);
    // The slowest device of the run, exact among 600.
    const auto &worst = run["device_times"]["resume"]["by_worst"][0];
    EXPECT_EQ(worst["device"], kBoardSlowDevice);
    EXPECT_EQ(worst["worst_usecs"], 2'500'000);
    EXPECT_EQ(worst["worst_sleep"], 1);
    EXPECT_EQ(run["device_times"]["resume"]["by_worst"][1]["worst_usecs"], 3 * 99) << "another's most, of 3 phases";
}

} // namespace

namespace
{

// A run of three sleeps whose kernel lines are lines given, each at its
// time (in seconds) after the status line it follows: after sleep n's
// status:(sleep) (n), or after its status:(wakeup) (-n), an awake phase's.
std::string run_with_kernel_lines(const std::map<int, std::vector<std::pair<double, std::string>>> &lines)
{
    using quorvel_report::KernelVersion;
    std::string out;
    int sleeps = 0, wakes = 0;
    for (const auto &l : split_lines(QuorvelLog().run(3, 0).text())) {
        out += l + "\n";
        const bool sleep = l.find("-D- status:(sleep)") != std::string::npos;
        if (!sleep && l.find("-D- status:(wakeup)") == std::string::npos)
            continue;
        const int at = sleep ? ++sleeps : -++wakes;
        auto it = lines.find(at);
        if (it == lines.end())
            continue;
        struct tm tm = {};
        strptime(l.substr(1, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        // The kernel's clock started five seconds before the run.
        const int64_t boot_us = (static_cast<int64_t>(timegm(&tm)) - 1772445600 + 5) * 1'000'000;
        for (const auto &[after_s, text] : it->second) {
            const int64_t us = boot_us + static_cast<int64_t>(after_s * 1e6);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "[%5lld.%06lld] ", static_cast<long long>(us / 1000000),
                          static_cast<long long>(us % 1000000));
            out += stamp + text + "\n";
        }
    }
    return out;
}

std::vector<std::pair<double, std::string>> clean_sleep(std::vector<std::pair<double, std::string>> in_resume = {})
{
    std::vector<std::pair<double, std::string>> out = {
        {0.2, "PM: suspend entry (s2idle)"}, {0.3, "PM: suspend-to-idle"}, {10.0, "PM: resume from suspend-to-idle"}};
    out.insert(out.end(), in_resume.begin(), in_resume.end());
    out.push_back({10.2, "PM: suspend exit"});
    return out;
}

// An oops in a sleep's resume fails that sleep as a kernel error, naming its
// first line and where it happened; a WARNING in the middle of an awake
// phase is noted on the run and fails no sleep, nor measures one: no line of
// quorvel's is of its moment.
TEST(KernelErrors, FailTheSleepTheyFallInAndAreNotedOutsideTheSleeps)
{
    const std::string warning =
        "WARNING: CPU: 0 PID: 88 at drivers/mmc/host/sdhci.c:2345 sdhci_runtime_resume+0x10/0x80 [sdhci]";
    const std::string capture = run_with_kernel_lines({
        {1, clean_sleep()},
        {-1, {{5.0, warning}, {5.001, "Call trace:"}, {5.002, " sdhci_runtime_resume+0x10/0x80 [sdhci]"}}},
        {2,
         clean_sleep({{10.05, "Unable to handle kernel NULL pointer dereference at virtual address 0000000000000008"},
                      {10.051, "Internal error: Oops: 0000000096000005 [#1] PREEMPT SMP"},
                      {10.052, "Workqueue: events_freezable mmc_rescan"},
                      {10.053, "pc : sdhci_resume+0x10/0x80 [sdhci]"}})},
        {3, clean_sleep()},
    });
    ScratchDir dir;
    dir.write("log", capture);
    const ReportResult r = run_report({dir.at("log"), "--json", dir.at("r.json")}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto j = nlohmann::json::parse(dir.read("r.json"));
    const auto &run = j["runs"][0];
    EXPECT_EQ(run["verdicts"], "PFP") << r.out;
    EXPECT_EQ(run["clock_steps"], nlohmann::json::array()) << r.out;
    const auto &oops = reported(run, 2);
    EXPECT_EQ(json_class(oops), "kernel error");
    EXPECT_EQ(oops["reason"], "kernel error: Unable to handle kernel NULL pointer dereference at virtual address "
                              "0000000000000008 (in sdhci_resume [sdhci], work item mmc_rescan), and 1 more kernel "
                              "error line (counter grew from 1 to 2)");
    ASSERT_TRUE(run.contains("kernel_errors_outside_sleeps")) << run.dump();
    const auto &outside = run["kernel_errors_outside_sleeps"];
    EXPECT_EQ(outside["lines"], 1);
    ASSERT_EQ(outside["listed"].size(), 1u);
    EXPECT_EQ(outside["listed"][0]["where"], "before sleep 2");
    EXPECT_EQ(outside["listed"][0]["line"], warning);
    EXPECT_EQ(outside["listed"][0]["function"], "sdhci_runtime_resume");
    EXPECT_EQ(outside["listed"][0]["place"], "drivers/mmc/host/sdhci.c:2345");
    EXPECT_NE(r.out.find("kernel errors outside the sleeps (failing none): 1 line\n  before sleep 2: " + warning),
              std::string::npos)
        << r.out;
}

} // namespace
