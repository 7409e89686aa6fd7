// quorvel-report on serial captures of the fault lab's real-kernel runs
// (captures/real/<case>: quorvel's output and the kernel's console on one
// line, kernel lines splitting quorvel's): the offline report of each must
// give every sleep the verdict and failure class, and the run the exit
// status, that the live report gave in the guest, or the offline verdict
// verdicts.json explains where the saved log lacks the evidence (see
// captures/real/README.md). Both classes are the report's own: the offline
// one its JSON gives, the live one the live report's JUnit failure type,
// kept in verdicts.json.
#include "model/failure_class.h"
#include "report_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace
{

const std::string kCaptures = QUORVEL_REPORT_CAPTURES;

std::vector<std::string> capture_names()
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(kCaptures + "/real"))
        if (entry.is_directory())
            out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// "sleep N: VERDICT class": what both sides are compared by.
std::string judged(int number, const std::string &verdict, const std::string &failure)
{
    return "sleep " + std::to_string(number) + ": " + verdict + " " + failure;
}

// The live verdict of each sleep, or, where the saved log lacks the
// evidence the live report read, the offline verdict that verdicts.json
// gives with its reason ("offline": {"verdict", "class", "why"}).
std::vector<std::string> expected_sleeps(const nlohmann::json &verdicts)
{
    std::vector<std::string> out;
    for (const auto &s : verdicts["sleeps"]) {
        const auto offline = s.find("offline");
        const nlohmann::json &expected = offline == s.end() ? s : *offline;
        const std::string failure = expected["class"];
        EXPECT_TRUE(failure.empty() || quorvel_report::failure_class_named(failure))
            << "sleep " << s["number"] << ": \"" << failure << "\" is no class of the report's";
        if (offline != s.end()) {
            EXPECT_FALSE(offline->value("why", "").empty())
                << "sleep " << s["number"] << ": an offline verdict says why";
        }
        out.push_back(judged(s["number"], expected["verdict"], failure));
    }
    return out;
}

std::vector<std::string> offline_sleeps(const nlohmann::json &report)
{
    static const std::map<char, std::string> names = {{'P', "PASS"}, {'F', "FAIL"}, {'U', "UNKNOWN"}};
    std::vector<std::string> out;
    int number = 0;
    for (const auto &run : report["runs"]) {
        std::map<int, std::string> classes;
        for (const auto &s : run["reported_sleeps"])
            classes[s["number"].get<int>()] = json_class(s);
        int in_run = 0;
        for (char v : run["verdicts"].get<std::string>())
            out.push_back(judged(++number, names.at(v), classes[++in_run]));
    }
    return out;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &l : lines)
        out += "  " + l + "\n";
    return out;
}

class RealCapture : public ::testing::TestWithParam<std::string>
{
};

TEST_P(RealCapture, OfflineReportGivesTheLiveVerdicts)
{
    const std::string capture = kCaptures + "/real/" + GetParam();
    std::ifstream in(capture + "/verdicts.json");
    const auto verdicts = nlohmann::json::parse(in);
    ScratchDir dir;
    ReportResult r = run_report({capture + "/serial.log", "--json", dir.at("r.json")}, dir);
    const auto report = nlohmann::json::parse(dir.read("r.json"));
    EXPECT_EQ(offline_sleeps(report), expected_sleeps(verdicts))
        << "offline:\n"
        << joined(offline_sleeps(report)) << "expected (" << verdicts["source"].get<std::string>() << "):\n"
        << joined(expected_sleeps(verdicts)) << "summary:\n"
        << r.out;
    EXPECT_EQ(r.status, verdicts["exit_status"].get<int>()) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealCapture, ::testing::ValuesIn(capture_names()),
                         [](const auto &test_info) { return test_info.param; });

} // namespace
