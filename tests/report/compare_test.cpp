// quorvel-report --compare on reports of logs whose console shows the
// kernel's device times: a device made slower is named and fails the
// comparison, two runs of one distribution are noise, a class's rate that
// rose fails it, and what cannot be compared is refused.
#include "compare/power.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

namespace
{

// "[   12.345678] text", the kernel's stamp in seconds.
std::string kernel_line(double seconds, const std::string &text)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", seconds);
    return stamp + text;
}

// A device callback as pm_print_times logs it, and its time.
void callback(std::vector<std::string> &lines, double &t, const std::string &device, const std::string &cb,
              int64_t usecs)
{
    lines.push_back(kernel_line(t, device + ": PM: calling " + cb + "+0x0/0x50 @ 96, parent: platform"));
    t += usecs / 1e6;
    lines.push_back(
        kernel_line(t, device + ": PM: " + cb + "+0x0/0x50 returned 0 after " + std::to_string(usecs) + " usecs"));
}

// A run of `sleeps` 4-second sleeps whose console shows in each the kernel's
// times of two devices' callbacks, each some 20 % off its typical time at
// random (the seed's), qelt_slp's resume typically resume_us.
std::string timed_log(int sleeps, int64_t resume_us, unsigned seed)
{
    std::mt19937 random(seed);
    std::lognormal_distribution<double> jitter(0, 0.2);
    auto about = [&](double us) { return static_cast<int64_t>(std::llround(us * jitter(random))); };
    QuorvelLog log;
    log.startup(4, 1, sleeps);
    double t = 10;
    for (int k = 1; k <= sleeps; k++) {
        log.sleep(4, sleeps - k);
        std::vector<std::string> lines{kernel_line(t, "PM: suspend entry (s2idle)")};
        callback(lines, t, "qelt_slp qelt_slp", "platform_pm_suspend", about(10));
        callback(lines, t, "uart-pl011 9000000.pl011", "pm_generic_suspend", about(200));
        lines.push_back(kernel_line(t, "PM: suspend-to-idle"));
        t += 4;
        lines.push_back(kernel_line(t, "PM: resume from suspend-to-idle"));
        callback(lines, t, "uart-pl011 9000000.pl011", "pm_generic_resume", about(300));
        callback(lines, t, "qelt_slp qelt_slp", "platform_pm_resume", about(static_cast<double>(resume_us)));
        lines.push_back(kernel_line(t, "PM: suspend exit"));
        for (const auto &line : lines)
            log.raw(line);
        if (k < sleeps)
            log.wake(k, 1);
        t += 1;
    }
    return log.finish().text();
}

// The JSON report of the log, written as dir/name.json; its path.
std::string report_of(const ScratchDir &dir, const std::string &name, const std::string &log)
{
    dir.write("/" + name + ".log", log);
    const ReportResult r = run_report({dir.at("/" + name + ".log"), "--json", dir.at("/" + name + ".json")}, dir);
    EXPECT_LE(r.status, 1) << r.err;
    return dir.at("/" + name + ".json");
}

// The row of one device's side in the comparison's JSON.
const nlohmann::json &device_row(const nlohmann::json &c, const std::string &device, const std::string &side)
{
    for (const auto &row : c["devices"]["rows"])
        if (row["device"] == device && row["side"] == side)
            return row;
    static const nlohmann::json none;
    return none;
}

TEST(Compare, ADeviceThatGotSlowerIsNamedAndFailsTheComparison)
{
    ScratchDir dir;
    const std::string base = report_of(dir, "base", timed_log(30, 30'000, 1));
    const std::string slow = report_of(dir, "slow", timed_log(30, 300'000, 2));
    ReportResult r = run_report({"--compare", base, slow, "--json", dir.at("/c.json")}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::regex slower(
        R"(\nqelt_slp resume median (2[5-9]|3[0-5]) ms -> (2[5-9]|3[0-9])[0-9] ms, p95 [0-9]+ ms -> [0-9]+ ms: slower \(p < 0\.001\)\n)");
    EXPECT_TRUE(std::regex_search(r.out, slower)) << r.out;
    EXPECT_NE(r.out.find("\nNEW is worse than BASE\n"), std::string::npos) << r.out;
    const auto c = nlohmann::json::parse(dir.read("/c.json"));
    EXPECT_EQ(c["worse"], true);
    const auto &row = device_row(c, "qelt_slp", "resume");
    EXPECT_EQ(row["change"], "slower") << c.dump(1);
    EXPECT_EQ(row["base"]["sleeps"], 30);
    EXPECT_NEAR(row["new"]["median_usecs"].get<double>(), 300'000, 300'000 * 0.15);
    // The devices that kept their times are the same; none is "slower".
    for (const auto &[device, side] :
         {std::pair{"qelt_slp", "suspend"}, {"9000000.pl011", "suspend"}, {"9000000.pl011", "resume"}})
        EXPECT_EQ(device_row(c, device, side)["change"], "same") << device << " " << side;

    // The other way round the device is faster, and that is no failure.
    r = run_report({"--compare", slow, base}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": faster (p < 0.001)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("slower"), std::string::npos) << r.out;
}

TEST(Compare, TwoRunsOfOneDistributionAreNoise)
{
    ScratchDir dir;
    for (unsigned seed : {11u, 13u, 15u, 17u, 19u}) {
        const std::string a = report_of(dir, "a", timed_log(30, 30'000, seed));
        const std::string b = report_of(dir, "b", timed_log(30, 30'000, seed + 1));
        const ReportResult r = run_report({"--compare", a, b}, dir);
        EXPECT_EQ(r.status, 0) << "seed " << seed << "\n" << r.out << r.err;
        for (const char *word : {"slower", "faster"})
            EXPECT_EQ(r.out.find(word), std::string::npos) << "seed " << seed << "\n" << r.out;
        EXPECT_NE(r.out.find("| qelt_slp | resume | 30 -> 30 |"), std::string::npos) << r.out;
    }
}

// Each a file of its kind: the JSON report of the log, or the fleet JSON of
// that report.
std::string json_of(const ScratchDir &dir, const std::string &name, const std::string &log, bool fleet)
{
    const std::string report = report_of(dir, name, log);
    if (!fleet)
        return report;
    const ReportResult r = run_report({"--fleet", report, "--json", dir.at("/" + name + ".fleet.json")}, dir);
    EXPECT_LE(r.status, 1) << r.err;
    return dir.at("/" + name + ".fleet.json");
}

TEST(Compare, AClassRateThatRoseFailsTheComparisonOfReportsAndOfFleets)
{
    // 40 sleeps, of which 38 judged; in the new run every third one's
    // counter stays: counter 0/38 against 12/38.
    const std::string clean = QuorvelLog().run(40, 0).text();
    const std::string missing = QuorvelLog().run(40, 0, {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36}).text();
    for (bool fleet : {false, true}) {
        ScratchDir dir;
        const std::string base = json_of(dir, "base", clean, fleet), now = json_of(dir, "new", missing, fleet);
        ReportResult r = run_report({"--compare", base, now, "--json", "-"}, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(
            r.err.find("\nall failures 0.0 % -> 31.6 %: up (p < 0.001)\ncounter 0.0 % -> 31.6 %: up (p < 0.001)\n"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("| counter | 0/38 0.0 % | 0.0 % - 9.2 % | 12/38 31.6 % | 19.1 % - 47.5 % |"),
                  std::string::npos)
            << r.err;
        const auto c = nlohmann::json::parse(r.out);
        ASSERT_EQ(c["classes"]["rows"].size(), 1u) << c.dump(1);
        EXPECT_EQ(c["classes"]["rows"][0]["change"], "up");
        EXPECT_EQ(c["kind"], fleet ? "fleet JSON" : "report");
        EXPECT_EQ(r.err.find("Mann-Whitney") == std::string::npos, fleet) << "a fleet JSON has no device times";

        r = run_report({"--compare", now, base}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\ncounter 31.6 % -> 0.0 %: down (p < 0.001)\n"), std::string::npos) << r.out;
    }
}

// Three real runs of the fault lab's guest (captures/compare/README.md).
std::string saved_run(const std::string &name)
{
    return QUORVEL_REPORT_CAPTURES "/compare/" + name + ".report.json";
}

// A report written before the JSON gave classes is not classified by its
// reasons' words: its late wake-ups count as other.
TEST(Compare, AnOlderReportsFailuresAreOther)
{
    ScratchDir dir;
    std::ifstream in(saved_run("slow_resume_every2"));
    auto older = nlohmann::json::parse(in);
    for (auto &run : older["runs"]) {
        run["summary"].erase("classes");
        for (auto &s : run["reported_sleeps"])
            s.erase("class");
    }
    dir.write("older.json", older.dump());
    const ReportResult r = run_report({"--compare", saved_run("clean"), dir.at("older.json")}, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nother 0.0 % -> 50.0 %: up (p < 0.001)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("woke late"), std::string::npos) << r.out;
}

TEST(Compare, RealRunsOfASlowedResumeTellTheDeviceFromTheNoise)
{
    ScratchDir dir;
    struct Case {
        const char *now;
        std::vector<std::string> lines; // every line of a change, in order
    } const cases[] = {
        // Every resume 300 ms slower: no sleep fails, the device is named.
        {"slow_resume_300ms", {"qelt_slp resume median 8 us -> 327 ms, p95 12 us -> 335 ms: slower (p < 0.001)"}},
        // Every second one 1.5 s slower: those wake late; the p95 shows it.
        {"slow_resume_every2",
         {"all failures 0.0 % -> 50.0 %: up (p < 0.001)", "woke late 0.0 % -> 50.0 %: up (p < 0.001)",
          "qelt_slp resume median 8 us -> 164 us, p95 12 us -> 1531 ms: slower (p < 0.001)"}},
    };
    for (const auto &c : cases) {
        const ReportResult r = run_report({"--compare", saved_run("clean"), saved_run(c.now)}, dir);
        EXPECT_EQ(r.status, 1) << c.now << "\n" << r.out << r.err;
        std::string expected;
        for (const auto &line : c.lines)
            expected += line + "\n";
        EXPECT_NE(r.out.find("|\n\n" + expected + "NEW is worse than BASE\n"), std::string::npos) << c.now << "\n"
                                                                                                  << r.out;
        // Of the other 20 device sides some moved significantly, by a few us:
        // within the minimum effect.
        EXPECT_NE(
            r.out.find("| serial8250 | resume | 20 -> 20 | 1 us -> 2 us | 2 us -> 3 us | < 0.001 (exact) | same |"),
            std::string::npos)
            << r.out;
    }
}

// One side as a report of one run, from the saved clean run: its confirmed
// sleeps, its failed ones by class, and its devices' resume times as bins.
using DeviceBins = std::map<std::string, std::map<int, int64_t>>;
nlohmann::json report_json(int64_t confirmed, const std::map<std::string, int64_t> &failed_by_class = {},
                           const DeviceBins &resume = {})
{
    std::ifstream in(saved_run("clean"));
    auto j = nlohmann::json::parse(in);
    nlohmann::json run = j["runs"][0];
    int64_t failed = 0;
    for (const auto &[name, k] : failed_by_class)
        failed += k;
    auto &summary = run["summary"];
    summary["confirmed"] = confirmed;
    summary["failed"] = failed;
    summary["unknown"] = 0;
    summary["sleeps"] = confirmed + failed;
    for (auto &[name, k] : summary["classes"].items())
        k = failed_by_class.count(name) ? failed_by_class.at(name) : 0;
    run["verdicts"] = "";
    run["reported_sleeps"] = nlohmann::json::array();
    run["device_samples"] = {{"bins_per_decade", 100}, {"suspend", nlohmann::json::object()}};
    run["device_samples"]["resume"] = nlohmann::json::object();
    for (const auto &[device, bins] : resume)
        for (const auto &[bin, count] : bins)
            run["device_samples"]["resume"][device].push_back({bin, count});
    j["runs"] = nlohmann::json::array({run});
    return j;
}

// n sleeps' times of each of `devices` devices, each about 30 ms (bin 449 ..
// 452 in turn), the first `slow` times slower.
DeviceBins devices_timed(int devices, int n, double slow = 1)
{
    DeviceBins out;
    for (int d = 0; d < devices; d++)
        for (int i = 0; i < n; i++)
            out["dev" + std::to_string(d)]
               [449 + i % 4 + (d == 0 ? static_cast<int>(std::lround(100 * std::log10(slow))) : 0)]++;
    return out;
}

TEST(Compare, TooFewSleepsOrAWorseTotalOrTypicalTimeIsNeverNotWorse)
{
    ScratchDir dir;
    const auto six_classes =
        std::map<std::string, int64_t>{{"no wake-up", 1}, {"resume error", 1}, {"did not sleep", 1},
                                       {"woke late", 1},  {"woke early", 1},   {"refused", 1}};
    auto no_runs = report_json(20);
    no_runs["runs"] = nlohmann::json::array();
    struct Case {
        const char *what;
        nlohmann::json base, now;
        int status;
        std::vector<std::string> lines; // each a whole line of the output
    } const cases[] = {
        {"NEW judged no sleep",
         report_json(20),
         report_json(0),
         6,
         {"too few sleeps: NEW judged no sleep: nothing to compare it by",
          "TOO FEW SLEEPS TO TELL whether NEW is worse than BASE"}},
        {"NEW of no run against BASE at 5 of 20 failed",
         report_json(15, {{"woke late", 5}}),
         no_runs,
         6,
         {"| (a side judged no sleep) | | | | | | |", "too few sleeps: NEW judged no sleep: nothing to compare it by"}},
        {"BASE of one sleep against four of five failed",
         report_json(1),
         report_json(1, {{"woke late", 4}}),
         6,
         {"too few sleeps: BASE judged 1 sleep (BASE 1, NEW 5): the failures' test needs 4 judged a side to reach p "
          "< 0.05"}},
        {"one failure in each of six classes against none",
         report_json(200),
         report_json(194, six_classes),
         1,
         {"| all failures | 0/200 0.0 % | 0.0 % - 1.9 % | 6/200 3.0 % | 1.4 % - 6.4 % | 0.030 | up |",
          "all failures 0.0 % -> 3.0 %: up (p = 0.030)", "NEW is worse than BASE"}},
        {"every typical resume 30 % slower, the tail faster",
         report_json(20, {}, {{"dev", {{401, 18}, {501, 2}}}}),
         report_json(20, {}, {{"dev", {{412, 18}, {431, 2}}}}),
         1,
         {"dev resume median 10 ms -> 13 ms, p95 101 ms -> 20 ms: typical slower, tail faster (p < 0.001)",
          "NEW is worse than BASE"}},
        {"the other way round: faster by rank, the tail slower",
         report_json(20, {}, {{"dev", {{412, 18}, {431, 2}}}}),
         report_json(20, {}, {{"dev", {{401, 18}, {501, 2}}}}),
         0,
         {"dev resume median 13 ms -> 10 ms, p95 20 ms -> 101 ms: typical faster, tail slower (p < 0.001)",
          "NEW is not worse than BASE"}},
        {"5 sleeps a side, 12 device sides, one 5 times slower",
         report_json(5, {}, devices_timed(12, 5)),
         report_json(5, {}, devices_timed(12, 5, 5)),
         6,
         {"too few sleeps: BASE timed a device in at most 5 sleeps, NEW timed a device in at most 5 sleeps (BASE 5, "
          "NEW 5): a device's rank test needs 6 timed sleeps a side to reach p < 0.00417"}},
        {"6 sleeps a side, 12 device sides, one 5 times slower",
         report_json(6, {}, devices_timed(12, 6)),
         report_json(6, {}, devices_timed(12, 6, 5)),
         1,
         {"NEW is worse than BASE"}},
    };
    for (const auto &c : cases) {
        dir.write("/base.json", c.base.dump());
        dir.write("/new.json", c.now.dump());
        const ReportResult r = run_report({"--compare", dir.at("/base.json"), dir.at("/new.json")}, dir);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        for (const auto &line : c.lines)
            EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << c.what << ": " << line << "\n" << r.out;
        EXPECT_EQ(r.out.find("NEW is not worse") == std::string::npos, c.status != 0) << c.what << "\n" << r.out;
    }
}

TEST(Compare, FindingNothingSaysWhatItCouldHaveFound)
{
    ScratchDir dir;
    const ReportResult r = run_report({"--compare", saved_run("clean"), saved_run("clean"), "--json", "-"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nwith 20 and 20 judged sleeps this comparison would find NEW failing "), std::string::npos)
        << r.err;
    const auto c = nlohmann::json::parse(r.out);
    // The power said is the simulation's through the comparison's own test at its level.
    char expected[128];
    std::snprintf(
        expected, sizeof expected, "%.0f %%",
        100 * quorvel_report::slowdown_power(20, 20, 1.5, c["devices"]["alpha_each"], quorvel_report::kPowerTrials));
    EXPECT_NE(r.err.find("\nwith 20 and 20 timed sleeps this comparison would find a device side 1.5 times as slow "
                         "with " +
                         std::string(expected) + " power (lognormal times, sigma 0.4)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(c["outcome"], "not_worse");
    EXPECT_EQ(c["power"].size(), 2u);
}

TEST(Compare, RefusesWhatItCannotCompare)
{
    ScratchDir dir;
    const std::string log = QuorvelLog().run(5, 0).text();
    const std::string report = report_of(dir, "r", log), fleet = json_of(dir, "f", log, true);
    dir.write("/other.json", R"({"boards": "none"})");
    auto damaged = nlohmann::json::parse(dir.read("/" + std::string("r.json")));
    damaged["runs"][0]["device_samples"] = {
        {"bins_per_decade", 100}, {"suspend", {{"qelt_slp", {{3, -1}}}}}, {"resume", nlohmann::json::object()}};
    dir.write("/damaged.json", damaged.dump());
    auto counts = nlohmann::json::parse(dir.read("/f.fleet.json"));
    counts["total"]["failed_by_class"]["counter"] = 999;
    dir.write("/counts.json", counts.dump());
    counts["total"]["failed_by_class"]["counter"] = 18.0;
    dir.write("/fleet_float.json", counts.dump());
    // Reports whose counts or bins are no run's.
    const std::string text = dir.read("/r.json");
    const auto good = nlohmann::json::parse(text);
    const struct {
        const char *file;
        nlohmann::json::json_pointer field;
        nlohmann::json value;
    } bad_fields[] = {
        {"/float.json", nlohmann::json::json_pointer("/runs/0/summary/confirmed"), 18.0},
        {"/huge.json", nlohmann::json::json_pointer("/runs/0/summary/failed"), int64_t{5'000'000'000}},
        {"/negative.json", nlohmann::json::json_pointer("/runs/0/summary/classes/counter"), -1},
        {"/layout.json",
         nlohmann::json::json_pointer("/runs/0/device_samples"),
         {{"bins_per_decade", 50}, {"suspend", nlohmann::json::object()}, {"resume", nlohmann::json::object()}}},
    };
    for (const auto &b : bad_fields) {
        auto j = good;
        j[b.field] = b.value;
        dir.write(b.file, j.dump());
    }
    dir.write("/cut.json", text.substr(0, text.size() / 2));
    std::string garbled = text;
    garbled.insert(1, "@");
    dir.write("/garbled.json", garbled);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string error;
    } const cases[] = {
        {"a report and a fleet",
         {"--compare", report, fleet},
         report + " is a report and " + fleet + " a fleet JSON: compare two of a kind"},
        {"a fleet and a report", {"--compare", fleet, report}, "is a fleet JSON and "},
        {"no such file", {"--compare", report, dir.at("/none.json")}, "cannot read " + dir.at("/none.json")},
        {"a log",
         {"--compare", dir.at("/r.log"), report},
         dir.at("/r.log") + ": neither a quorvel-report JSON report nor a fleet JSON"},
        {"other JSON", {"--compare", report, dir.at("/other.json")}, "neither a quorvel-report JSON report"},
        {"more failed than judged",
         {"--compare", fleet, dir.at("/counts.json")},
         "counts of sleeps that do not add up"},
        {"damaged samples", {"--compare", report, dir.at("/damaged.json")}, "damaged device_samples of qelt_slp"},
        {"a directory", {"--compare", dir.at(""), report}, "cannot read " + dir.at("") + ": Is a directory"},
        {"a count of 18.0",
         {"--compare", report, dir.at("/float.json")},
         "runs[0].summary.confirmed is 18.0, not a count of sleeps"},
        {"a count beyond 32 bits",
         {"--compare", report, dir.at("/huge.json")},
         "runs[0].summary.failed is 5000000000, not a count of sleeps"},
        {"a count below 0",
         {"--compare", report, dir.at("/negative.json")},
         "runs[0].summary.classes.counter is -1, not a count of sleeps"},
        {"a fleet's count of 18.0",
         {"--compare", fleet, dir.at("/fleet_float.json")},
         "total.failed_by_class.counter is 18.0, not a count of sleeps"},
        {"another bin layout",
         {"--compare", report, dir.at("/layout.json")},
         "runs[0].device_samples.bins_per_decade is 50: the times are read in bins of 100 a decade"},
        {"a truncated report", {"--compare", dir.at("/cut.json"), report}, "a JSON cut short"},
        {"a damaged report", {"--compare", report, dir.at("/garbled.json")}, "a damaged JSON: unreadable at byte"},
        {"one file", {"--compare", report}, "--compare"},
        {"with --fleet", {"--compare", report, report, "--fleet", report}, "--fleet works only without --compare"},
        {"with --junit",
         {"--compare", report, report, "--junit", dir.at("/j.xml")},
         "--junit works only without --compare"},
        {"with a log", {dir.at("/r.log"), "--compare", report, report}, "works only without --compare"},
    };
    for (const auto &c : cases) {
        const ReportResult r = run_report(c.args, dir);
        EXPECT_EQ(r.status, 3) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.at("/j.xml")));
}

} // namespace
