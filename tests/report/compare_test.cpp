// quorvel-report --compare on reports of logs whose console shows the
// kernel's device times: a device made slower is named and fails the
// comparison, two runs of one distribution are noise, a class's rate that
// rose fails it, and what cannot be compared is refused.
#include "report_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
        R"(\nqelt_slp resume (median|p95) (2[5-9]|3[0-5]) ms -> (2[5-9]|3[0-9])[0-9] ms: slower \(p < 0\.001\)\n)");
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
        EXPECT_NE(r.err.find("\ncounter 0.0 % -> 31.6 %: up (p < 0.001)\n"), std::string::npos) << r.err;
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
        {"slow_resume_300ms", {"qelt_slp resume median 8 us -> 327 ms: slower (p < 0.001)"}},
        // Every second one 1.5 s slower: those wake late; the p95 shows it.
        {"slow_resume_every2",
         {"woke late 0.0 % -> 50.0 %: up (p < 0.001)", "qelt_slp resume p95 12 us -> 1531 ms: slower (p < 0.001)"}},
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
        EXPECT_NE(r.out.find("| serial8250 | resume | 20 -> 20 | 1 us -> 2 us | 2 us -> 3 us | < 0.001 | same |"),
                  std::string::npos)
            << r.out;
    }
}

TEST(Compare, RefusesWhatItCannotCompare)
{
    ScratchDir dir;
    const std::string log = QuorvelLog().run(5, 0).text();
    const std::string report = report_of(dir, "r", log), fleet = json_of(dir, "f", log, true);
    dir.write("/other.json", R"({"boards": "none"})");
    auto damaged = nlohmann::json::parse(dir.read("/" + std::string("r.json")));
    damaged["runs"][0]["device_samples"] = {{"suspend", {{"qelt_slp", {{3, -1}}}}},
                                            {"resume", nlohmann::json::object()}};
    dir.write("/damaged.json", damaged.dump());
    auto counts = nlohmann::json::parse(dir.read("/f.fleet.json"));
    counts["total"]["failed_by_class"]["counter"] = 999;
    dir.write("/counts.json", counts.dump());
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
