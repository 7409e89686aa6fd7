// The sleep counter readers in both file layouts, on files under the
// simulated platform root.
#include "capture.h"
#include "keyword_counter_cases.h"
#include "open_descriptors.h"
#include "power_fakes.h"
#include "quorvel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

const char kLinePath[] = "/proc/qelt-debugstat/slp_cnt";
const char kKeywordPath[] = "/proc/qelt_pdbg/slp_info/AP";
const int kBefore = 99; // the count left by an earlier read

struct CounterCase {
    const char *name;
    std::string configured;             // m_sleep_cnt_file
    std::optional<std::string> content; // the file at the configured path; none: missing
    int result;
    int count;
    std::string output; // time stamps masked
};

// Shown by name in test output.
void PrintTo(const CounterCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kLine = "[T] -D- read_sleep_cnt_1\n";
const std::string kKeyword = "[T] -D- read_sleep_cnt_2\n";

std::string buf_line(const std::string &text)
{
    return "[T] -D- buf:" + text + "\n";
}

std::string open_error(const std::string &path)
{
    return "[T] -E- Error opening " + path + ": No such file or directory\n\n";
}

// An empty file sets no error number.
std::string read_error(const std::string &path)
{
    return "[T] -E- Error reading from " + path + ":fget Success\n\n";
}

const CounterCase kCounterCases[] = {
    // Line layout.
    {"LineCount", kLinePath, "42\n", 0, 42, kLine},
    {"LineWithoutLineFeed", kLinePath, "42", 0, 42, kLine},
    {"LineOnlyFirstLine", kLinePath, "8\n9\n", 0, 8, kLine},
    {"LineBlankFirstLine", kLinePath, "\n17\n", 0, 0, kLine},
    {"LineLeadingBlanksAndSign", kLinePath, "  -7 sleeps\n", 0, -7, kLine},
    {"LineNotANumber", kLinePath, "abc\n", 0, 0, kLine},
    {"LineAboveInt32", kLinePath, "4294967338\n", 0, 42, kLine}, // 2^32 + 42
    // Beyond the range of long the conversion saturates at LONG_MAX, whose
    // low 32 bits read -1.
    {"LineHugeNumber", kLinePath, "123456789012345678901234567890\n", 0, -1, kLine},
    {"LineEmptyFile", kLinePath, "", -2, kBefore, kLine + read_error(kLinePath)},
    {"LineMissingFile", kLinePath, std::nullopt, -1, kBefore, kLine + open_error(kLinePath)},

    // Keyword layout.
    {"KeywordCount", kKeywordPath, "suspend total_slp_cnt 17 fail 0\n", 0, 17,
     kKeyword + buf_line("suspend total_slp_cnt 17 fail 0\n")},
    {"KeywordRunsOfBlanks", kKeywordPath, "   total_slp_cnt    8   ", 0, 8,
     kKeyword + buf_line("   total_slp_cnt    8   ")},
    {"KeywordLastWord", kKeywordPath, "a b total_slp_cnt", 0, kBefore, kKeyword + buf_line("a b total_slp_cnt")},
    {"KeywordLastWordTrailingBlanks", kKeywordPath, "a total_slp_cnt   ", 0, kBefore,
     kKeyword + buf_line("a total_slp_cnt   ")},
    // A line feed is part of a word: the value is the next blank-separated
    // word.
    {"KeywordLineFeedThenWord", kKeywordPath, "total_slp_cnt\n17 x", 0, 0, kKeyword + buf_line("total_slp_cnt\n17 x")},
    {"KeywordLineFeedThenNumber", kKeywordPath, "total_slp_cnt\n17 23 x", 0, 23,
     kKeyword + buf_line("total_slp_cnt\n17 23 x")},
    {"KeywordLineFeedNothingAfter", kKeywordPath, "total_slp_cnt\n17\n", 0, kBefore,
     kKeyword + buf_line("total_slp_cnt\n17\n")},
    {"KeywordTabIsPartOfWord", kKeywordPath, "total_slp_cnt\t6", 0, kBefore, kKeyword + buf_line("total_slp_cnt\t6")},
    {"KeywordValueNotANumber", kKeywordPath, "total_slp_cnt abc 5", 0, 0, kKeyword + buf_line("total_slp_cnt abc 5")},
    // A longer word that starts with the keyword matches, and the first
    // match ends the walk.
    {"KeywordPrefixMatchesFirstWins", kKeywordPath, "total_slp_cnt_all 5 total_slp_cnt 9", 0, 5,
     kKeyword + buf_line("total_slp_cnt_all 5 total_slp_cnt 9")},
    {"KeywordShorterWordNoMatch", kKeywordPath, "total_slp_cn 3 total_slp_cnt 4", 0, 4,
     kKeyword + buf_line("total_slp_cn 3 total_slp_cnt 4")},
    {"KeywordMissing", kKeywordPath, "nothing here 5\n", 0, kBefore, kKeyword + buf_line("nothing here 5\n")},
    {"KeywordAboveInt32", kKeywordPath, "total_slp_cnt 4294967301", 0, 5,
     kKeyword + buf_line("total_slp_cnt 4294967301")},
    {"KeywordHugeNumber", kKeywordPath, "total_slp_cnt 99999999999999999999999999", 0, -1,
     kKeyword + buf_line("total_slp_cnt 99999999999999999999999999")},
    {"KeywordEmptyFile", kKeywordPath, "", -2, kBefore, kKeyword + read_error(kKeywordPath)},
    {"KeywordMissingFile", kKeywordPath, std::nullopt, -1, kBefore, kKeyword + open_error(kKeywordPath)},

    // Paths that are neither of the two, even when a file is there.
    {"LinePathTrailingBlank", std::string(kLinePath) + " ", "42\n", -1, kBefore, ""},
    {"KeywordPathTrailingBlank", std::string(kKeywordPath) + " ", "total_slp_cnt 1", -1, kBefore, ""},
    {"LinePathTrailingSlash", std::string(kLinePath) + "/", std::nullopt, -1, kBefore, ""},
    {"KeywordPathTrailingSlash", std::string(kKeywordPath) + "/", std::nullopt, -1, kBefore, ""},
    {"LinePathMissingLastCharacter", "/proc/qelt-debugstat/slp_cn", "42\n", -1, kBefore, ""},
    {"UnknownPath", "/proc/other", "42\n", -1, kBefore, ""},
    {"EmptyPath", "", std::nullopt, -1, kBefore, ""},
};

class SleepCounterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(m_sleep_cnt_file, 0, sizeof m_sleep_cnt_file);
        s_sleep_cnt = kBefore;
    }

    void configure(const std::string &path)
    {
        ASSERT_LT(path.size(), sizeof m_sleep_cnt_file);
        memcpy(m_sleep_cnt_file, path.data(), path.size());
    }

    SimRoot root_;
};

class SleepCounterCaseTest : public SleepCounterTest, public ::testing::WithParamInterface<CounterCase>
{
};

TEST_P(SleepCounterCaseTest, ResultCountAndLines)
{
    const CounterCase &c = GetParam();
    configure(c.configured);
    if (c.content)
        root_.write(c.configured, *c.content);

    int result = 0;
    const std::string out = capture_stdout([&] { result = read_sleep_cnt(); });

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(s_sleep_cnt, c.count);
    EXPECT_EQ(mask_time_stamps(out), c.output);
    EXPECT_EQ(out.find(root_.path()), std::string::npos) << "messages show the device path: " << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SleepCounterCaseTest, ::testing::ValuesIn(kCounterCases),
                         [](const ::testing::TestParamInfo<CounterCase> &param) { return param.param.name; });

// One read takes at most 999 bytes: the text ends inside the buffer, and a
// count that starts at the 1000th byte is never seen.
TEST_F(SleepCounterTest, KeywordReadStopsBefore1000thByte)
{
    const std::string head = std::string(984, 'x') + " total_slp_cnt "; // 999 bytes
    ASSERT_EQ(head.size(), 999u);
    std::string text = head + "77";
    while (text.size() < 5000)
        text += " total_slp_cnt 88";
    text.resize(5000);
    configure(kKeywordPath);
    root_.write(kKeywordPath, text);

    int result = 0;
    const std::string out = capture_stdout([&] { result = read_sleep_cnt(); });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(s_sleep_cnt, kBefore);
    EXPECT_EQ(mask_time_stamps(out), kKeyword + buf_line(head));
}

// The shared table of keyword texts, through the reader.
TEST_F(SleepCounterTest, KeywordTextsOfTheSharedTable)
{
    configure(kKeywordPath);
    for (const auto &c : kKeywordCounterCases) {
        if (c.text[0] == '\0')
            continue; // an empty file is a read error
        root_.write(kKeywordPath, c.text);
        s_sleep_cnt = kBefore;
        capture_stdout([] { EXPECT_EQ(read_sleep_cnt(), 0); });
        EXPECT_EQ(s_sleep_cnt, c.count.value_or(kBefore)) << c.text;
    }
}

// Each reader on its own reads the configured path in its own layout.
TEST_F(SleepCounterTest, ReadersDirectly)
{
    configure(kLinePath);
    root_.write(kLinePath, "31\n");
    EXPECT_EQ(mask_time_stamps(capture_stdout([] { EXPECT_EQ(read_sleep_cnt_1(), 0); })), "");
    EXPECT_EQ(s_sleep_cnt, 31);

    memset(m_sleep_cnt_file, 0, sizeof m_sleep_cnt_file);
    configure(kKeywordPath);
    root_.write(kKeywordPath, "total_slp_cnt 32");
    EXPECT_EQ(mask_time_stamps(capture_stdout([] { EXPECT_EQ(read_sleep_cnt_2(), 0); })), buf_line("total_slp_cnt 32"));
    EXPECT_EQ(s_sleep_cnt, 32);
}

struct OpenCase {
    const char *name;
    const char *path;
    const char *content;
};

class CounterFileOpen : public SleepCounterTest, public ::testing::WithParamInterface<OpenCase>
{
};

// The forced-suspend worker may start a shell while a counter file is open:
// the shell must not get it. The file is a FIFO, so that the reader waits
// with it open until the test has looked.
TEST_P(CounterFileOpen, IsCloseOnExec)
{
    const OpenCase &c = GetParam();
    configure(c.path);
    root_.mkdir(std::filesystem::path(c.path).parent_path().string());
    const std::string fifo = root_.at(c.path);
    make_fifo(fifo);

    std::vector<int> readers;
    std::vector<int> inherited;
    std::thread writer([&] {
        // Returns once the reader is in its open; the reader's descriptor
        // shows a moment later.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (int tries = 0; readers.empty() && tries < 5000; tries++) {
            for (int reader : descriptors_on(fifo))
                if (reader != fd)
                    readers.push_back(reader);
            if (readers.empty())
                usleep(1000);
        }
        for (int reader : readers)
            if (!close_on_exec(reader))
                inherited.push_back(reader);
        (void)!write(fd, c.content, strlen(c.content));
        close(fd);
    });
    int result = -9;
    capture_stdout([&] { result = read_sleep_cnt(); });
    writer.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(s_sleep_cnt, 5);
    EXPECT_EQ(readers.size(), 1u);
    EXPECT_TRUE(inherited.empty()) << "descriptor " << inherited.front() << " is inherited";
}

INSTANTIATE_TEST_SUITE_P(Layouts, CounterFileOpen,
                         ::testing::Values(OpenCase{"Line", kLinePath, "5\n"},
                                           OpenCase{"Keyword", kKeywordPath, "total_slp_cnt 5"}),
                         [](const ::testing::TestParamInfo<OpenCase> &param) { return param.param.name; });

} // namespace
