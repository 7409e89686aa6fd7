// The configuration file that names the sleep counter file, opened under
// the simulated platform root.
#include "capture.h"
#include "quorvel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace
{

// The path as the device knows it. The tests hand it to SimRoot, which places the file under the
// simulated root, while the expected messages quote it without that root.
const char kIniFile[] = "/etc/quorveltest/quorveltest.ini";
// Expected whenever the file, the section or the key is absent. It is also one of the two known
// counter paths, so those cases expect nothing on standard error.
const char kDefaultPath[] = "/proc/qelt-debugstat/slp_cnt";

// What stands at the configuration path before the call. Directory and Fifo exist but are not
// regular files; opening a fifo for reading with no writer would normally block, so that case also
// shows that the call returns.
enum class Ini { Missing, File, Directory, Fifo };

struct IniCase {
    const char *name;
    Ini kind;
    std::string content; // for Ini::File
    std::string sleep_cnt_file;
    std::string output; // time stamps masked
    std::string told;   // standard error
};

// Shown by name in test output.
void PrintTo(const IniCase &c, std::ostream *os)
{
    *os << c.name;
}

// An empty path still gives a line, with nothing between the parentheses.
std::string line_for(const std::string &path)
{
    return "[T] -D- sleep cnt file:(" + path + ")\n";
}

// What to set, after either reason why no sleep will be counted.
const std::string kCounterRemedy =
    "quorvel: set sleep_cnt_file in [Property] of /etc/quorveltest/quorveltest.ini to /proc/qelt-debugstat/slp_cnt "
    "(the count on its first line) or /proc/qelt_pdbg/slp_info/AP (the count after total_slp_cnt)\n";

// Takes the value as configured, which is not always the value kept: for a 35-character path the
// kept path is empty, yet the message quotes all 35 characters.
std::string unknown_counter(const std::string &path)
{
    return "quorvel: sleep_cnt_file \"" + path +
           "\" in /etc/quorveltest/quorveltest.ini is not one of the two known counter layouts: every read of the "
           "sleep counter will fail\n" +
           kCounterRemedy;
}

std::string unreadable_ini(const std::string &why)
{
    return "quorvel: cannot read /etc/quorveltest/quorveltest.ini: " + why +
           ": every read of the sleep counter will fail\n" + kCounterRemedy;
}

// 34 and 35 characters, the largest accepted and the smallest rejected.
const std::string kPath34 = "/proc/" + std::string(28, 'a');
// "/proc/" is 6 characters, so 29 more make 35, one over the limit.
const std::string kPath35 = "/proc/" + std::string(29, 'b');
// 6 + 194 = 200 characters, far over the limit; the logged length must be the full 200, not a
// shortened one.
const std::string kPath200 = "/proc/" + std::string(194, 'c');

// A missing key and an empty value differ: the first falls back to the default path, the second
// keeps an empty path and draws the unknown-counter message.
const IniCase kIniCases[] = {
    {"NoFile", Ini::Missing, "", kDefaultPath, line_for(kDefaultPath), ""},
    {"EmptyFile", Ini::File, "", kDefaultPath, line_for(kDefaultPath), ""},
    {"NoSection", Ini::File, "[Other]\nsleep_cnt_file = /proc/x\n", kDefaultPath, line_for(kDefaultPath), ""},
    {"NoKey", Ini::File, "[Property]\nother_file = /proc/x\n", kDefaultPath, line_for(kDefaultPath), ""},
    {"FirstCounterPath", Ini::File, "[Property]\nsleep_cnt_file = /proc/qelt-debugstat/slp_cnt\n", kDefaultPath,
     line_for(kDefaultPath), ""},
    {"SecondCounterPath", Ini::File, "[Property]\nsleep_cnt_file = /proc/qelt_pdbg/slp_info/AP\n",
     "/proc/qelt_pdbg/slp_info/AP", line_for("/proc/qelt_pdbg/slp_info/AP"), ""},
    {"OtherSectionsIgnored", Ini::File,
     "; comment\n[Other]\nkey = 1\n[Property]\nsleep_cnt_file = /proc/qelt_pdbg/slp_info/AP\nmore = 2\n",
     "/proc/qelt_pdbg/slp_info/AP", line_for("/proc/qelt_pdbg/slp_info/AP"), ""},
    // Accepted and logged as before; standard error says that no read will work.
    {"UnknownPathAccepted", Ini::File, "[Property]\nsleep_cnt_file = /proc/other\n", "/proc/other",
     line_for("/proc/other"), unknown_counter("/proc/other")},
    {"KnownPathWithASlash", Ini::File, "[Property]\nsleep_cnt_file = /proc/qelt-debugstat/slp_cnt/\n",
     "/proc/qelt-debugstat/slp_cnt/", line_for("/proc/qelt-debugstat/slp_cnt/"),
     unknown_counter("/proc/qelt-debugstat/slp_cnt/")},
    {"EmptyValue", Ini::File, "[Property]\nsleep_cnt_file =\n", "", line_for(""), unknown_counter("")},
    {"EmptyQuotedValue", Ini::File, "[Property]\nsleep_cnt_file = \"\"\n", "", line_for(""), unknown_counter("")},
    {"Exactly34Characters", Ini::File, "[Property]\nsleep_cnt_file = " + kPath34 + "\n", kPath34, line_for(kPath34),
     unknown_counter(kPath34)},
    {"Rejects35Characters", Ini::File, "[Property]\nsleep_cnt_file = " + kPath35 + "\n", "",
     "[T] -E- sleep_cnt_file is too long: 35 characters, at most 34\n" + line_for(""), unknown_counter(kPath35)},
    {"Rejects200Characters", Ini::File, "[Property]\nsleep_cnt_file = " + kPath200 + "\n", "",
     "[T] -E- sleep_cnt_file is too long: 200 characters, at most 34\n" + line_for(""), unknown_counter(kPath200)},
    // Present but not loadable: no "sleep cnt file" line, the path stays as
    // it was.
    {"DirectoryAtPath", Ini::Directory, "", "", "[T] -E- iniparser_load fail\n\n",
     unreadable_ini("not a regular file")},
    {"FifoAtPath", Ini::Fifo, "", "", "[T] -E- iniparser_load fail\n\n", unreadable_ini("not a regular file")},
};

class IniParaTest : public ::testing::TestWithParam<IniCase>
{
  protected:
    void SetUp() override
    {
        // The array is a global that outlives each test. The Directory and Fifo cases leave it
        // untouched and expect it empty, so a path left by an earlier case would fail them.
        memset(m_sleep_cnt_file, 0, sizeof m_sleep_cnt_file);
        switch (GetParam().kind) {
        case Ini::Missing:
            break;
        case Ini::File:
            root_.write(kIniFile, GetParam().content);
            break;
        case Ini::Directory:
            root_.mkdir(kIniFile);
            break;
        case Ini::Fifo:
            // mkfifo creates no parent directories, so the directory has to exist first.
            root_.mkdir("/etc/quorveltest");
            ASSERT_EQ(mkfifo(root_.at(kIniFile).c_str(), 0644), 0);
            break;
        }
    }

    // GoogleTest builds a new fixture for each case, so no case sees a file written by another.
    SimRoot root_;
};

TEST_P(IniParaTest, PathAndLines)
{
    const IniCase &c = GetParam();
    // The presence check gives 0 for a directory or a fifo too; it is get_ini_para that turns them
    // down.
    EXPECT_EQ(check_ini_file() == 0, c.kind != Ini::Missing);

    const CapturedOutput printed = capture_output(get_ini_para);
    const std::string &out = printed.out;

    EXPECT_EQ(mask_time_stamps(out), c.output);
    EXPECT_EQ(printed.err, c.told);
    EXPECT_EQ(std::string(m_sleep_cnt_file), c.sleep_cnt_file);
    // The array is never written past its terminator, and what is kept is
    // the device's path, not the one under the simulated root.
    EXPECT_EQ(m_sleep_cnt_file[SLEEP_CNT_FILE_SIZE - 1], '\0');
    // Only standard output needs this search: the exact comparison of standard error already rules
    // out a stray root path there.
    EXPECT_EQ(out.find(root_.path()), std::string::npos) << out;
}

// GoogleTest needs these names to be unique and made of letters and digits, which binds the name
// column of the table.
INSTANTIATE_TEST_SUITE_P(Files, IniParaTest, ::testing::ValuesIn(kIniCases),
                         [](const ::testing::TestParamInfo<IniCase> &param) { return param.param.name; });

// A file that cannot be loaded leaves whatever path was there before.
TEST(IniPara, LoadFailureKeepsPreviousPath)
{
    SimRoot root;
    root.mkdir(kIniFile);
    memset(m_sleep_cnt_file, 0, sizeof m_sleep_cnt_file);
    strcpy(m_sleep_cnt_file, "/proc/before");

    const std::string out = capture_stdout(get_ini_para);

    EXPECT_EQ(mask_time_stamps(out), "[T] -E- iniparser_load fail\n\n");
    // The table's cases start from an empty array and cannot tell a path left alone from one
    // cleared; this one can.
    EXPECT_STREQ(m_sleep_cnt_file, "/proc/before");
}

} // namespace
