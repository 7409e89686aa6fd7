// The option loop and the defaults of the run parameters: the values taken
// and every line printed on the way; and the help and version requests,
// looked for before the option loop.
#include "capture.h"
#include "quorvel.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct RunParaCase {
    const char *name;
    std::vector<std::string> args; // after the program name
    int sleep_time;
    int wakeup_time;
    int run_counts;
    const char *output; // time stamps masked
};

// Shown by name in test output.
void PrintTo(const RunParaCase &c, std::ostream *os)
{
    *os << c.name;
}

#define DEFAULT_S "[T] -D- s_sleep_time set default: 10\n"
#define DEFAULT_W "[T] -D- s_wakeup_time set default: 10\n"
#define DEFAULT_N "[T] -D- s_run_counts set default: 10\n"

const RunParaCase kRunParaCases[] = {
    {"NoOptions", {}, 10, 10, 10, DEFAULT_S DEFAULT_W DEFAULT_N},
    {"AllThree",
     {"-s", "3", "-w", "4", "-n", "5"},
     3,
     4,
     5,
     "[T] -D- sleep opt: 3\n\n[T] -D- wakeup opt: 4\n\n[T] -D- loop n opt: 5\n\n"},
    {"AnyOrderAttached",
     {"-n2", "-w", "8", "-s6"},
     6,
     8,
     2,
     "[T] -D- loop n opt: 2\n\n[T] -D- wakeup opt: 8\n\n[T] -D- sleep opt: 6\n\n"},
    {"RepeatedLastWins",
     {"-s", "5", "-s", "7"},
     7,
     10,
     10,
     "[T] -D- sleep opt: 5\n\n[T] -D- sleep opt: 7\n\n" DEFAULT_W DEFAULT_N},
    {"NotANumber", {"-w", "abc"}, 10, 10, 10, "[T] -D- wakeup opt: abc\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    {"Negative", {"-n", "-3"}, 10, 10, 10, "[T] -D- loop n opt: -3\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    {"Zero", {"-s", "0"}, 10, 10, 10, "[T] -D- sleep opt: 0\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    {"TrailingText", {"-s", "12xyz"}, 12, 10, 10, "[T] -D- sleep opt: 12xyz\n\n" DEFAULT_W DEFAULT_N},
    {"LeadingBlankAndSign", {"-w", " +9"}, 10, 9, 10, "[T] -D- wakeup opt:  +9\n\n" DEFAULT_S DEFAULT_N},
    {"UnknownOptionSkipped", {"-x", "-s", "3"}, 3, 10, 10, "[T] -D- sleep opt: 3\n\n" DEFAULT_W DEFAULT_N},
    {"FinalOptionWithoutArgument", {"-n", "4", "-s"}, 10, 10, 4, "[T] -D- loop n opt: 4\n\n" DEFAULT_S DEFAULT_W},
    {"OnlyUnknownAndMissing", {"-x", "-s"}, 10, 10, 10, DEFAULT_S DEFAULT_W DEFAULT_N},
    // The platform getopt takes the next word as the argument, even one
    // that looks like an option.
    {"ArgumentLooksLikeOption",
     {"-s", "-w", "5"},
     10,
     10,
     10,
     "[T] -D- sleep opt: -w\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    // 2^32 + 5: only the low 32 bits are kept.
    {"AboveInt32KeepsLow32Bits",
     {"-s", "4294967301"},
     5,
     10,
     10,
     "[T] -D- sleep opt: 4294967301\n\n" DEFAULT_W DEFAULT_N},
    // 2^32 - 1 reads as -1, 2^31 as INT32_MIN: both non-positive.
    {"Low32BitsAllOnes",
     {"-w", "4294967295"},
     10,
     10,
     10,
     "[T] -D- wakeup opt: 4294967295\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    {"Low32BitsSignBit",
     {"-n", "2147483648"},
     10,
     10,
     10,
     "[T] -D- loop n opt: 2147483648\n\n" DEFAULT_S DEFAULT_W DEFAULT_N},
    {"LargestInt32Kept",
     {"-n", "2147483647"},
     10,
     10,
     2147483647,
     "[T] -D- loop n opt: 2147483647\n\n" DEFAULT_S DEFAULT_W},
    // Words that are not options are ignored; the platform getopt goes on
    // past them.
    {"StrayWordsIgnored", {"hello", "-w", "4", "world"}, 10, 4, 10, "[T] -D- wakeup opt: 4\n\n" DEFAULT_S DEFAULT_N},
    {"OnlyStrayWords", {"5", "6", "7"}, 10, 10, 10, DEFAULT_S DEFAULT_W DEFAULT_N},
};

class RunParaTest : public ::testing::TestWithParam<RunParaCase>
{
  protected:
    void SetUp() override
    {
        s_sleep_time = 0;
        s_wakeup_time = 0;
        s_run_counts = 0;
        optind = 0; // makes glibc's getopt start over completely
    }
};

// A command line as main gets it: the program's name first, a null last.
class Argv
{
  public:
    explicit Argv(const std::vector<std::string> &args) : words_{"quorvel"}
    {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string &w : words_)
            argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    int argc() const
    {
        return static_cast<int>(words_.size());
    }
    char **argv()
    {
        return argv_.data();
    }

  private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

TEST_P(RunParaTest, ParametersAndLines)
{
    const RunParaCase &c = GetParam();
    Argv args(c.args);

    const std::string out = capture_stdout([&] { get_run_para(args.argc(), args.argv()); });

    EXPECT_EQ(mask_time_stamps(out), c.output);
    EXPECT_EQ(s_sleep_time, c.sleep_time);
    EXPECT_EQ(s_wakeup_time, c.wakeup_time);
    EXPECT_EQ(s_run_counts, c.run_counts);
}

INSTANTIATE_TEST_SUITE_P(Options, RunParaTest, ::testing::ValuesIn(kRunParaCases),
                         [](const ::testing::TestParamInfo<RunParaCase> &param) { return param.param.name; });

const char kUsage[] = "Usage: quorvel [-s SECONDS] [-w SECONDS] [-n COUNT]\n"
                      "Suspend/resume stress test: sleep/wake cycles woken by an alarm timer.\n"
                      "\n"
                      "  -s SECONDS     length of each sleep phase (default 10)\n"
                      "  -w SECONDS     length of each awake phase (default 10)\n"
                      "  -n COUNT       number of sleep entries (default 10)\n"
                      "  -h, --help     print this help and exit\n"
                      "      --version  print the version and exit\n"
                      "\n"
                      "At each wake-up the kernel's sleep counter is read from the file named in\n"
                      "/etc/quorveltest/quorveltest.ini (default /proc/qelt-debugstat/slp_cnt).\n"
                      "The log goes to standard output; a start-up failure's cause and remedy to\n"
                      "standard error, with exit status 255.\n";

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    int result;         // -1: neither was asked for
    std::string output; // exactly, no time stamp
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

const HelpCase kHelpCases[] = {
    {"ShortHelp", {"-h"}, 0, kUsage},
    {"LongHelp", {"--help"}, 0, kUsage},
    {"Version", {"--version"}, 0, "quorvel " QUORVEL_VERSION "\n"},
    // Anywhere on the command line, even where getopt would take it as an
    // option's argument; the first request wins.
    {"AfterOptions", {"-s", "3", "-n", "2", "--help"}, 0, kUsage},
    {"AsAnOptionsArgument", {"-s", "-h"}, 0, kUsage},
    {"FirstWins", {"--version", "-h"}, 0, "quorvel " QUORVEL_VERSION "\n"},
    // Everything else is the option loop's.
    {"NoArguments", {}, -1, ""},
    {"Options", {"-s", "3", "-w", "4", "-n", "5"}, -1, ""},
    {"GroupedWithH", {"-sh"}, -1, ""},
    {"LongerWord", {"--helpme"}, -1, ""},
    {"AbbreviatedVersion", {"--vers"}, -1, ""},
    {"UpperCase", {"-H"}, -1, ""},
};

class HelpTest : public ::testing::TestWithParam<HelpCase>
{
};

TEST_P(HelpTest, PrintsOnlyForAnExactRequest)
{
    const HelpCase &c = GetParam();
    Argv args(c.args);
    int result = 0;
    const std::string out = capture_stdout([&] { result = print_help_or_version(args.argc(), args.argv()); });

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.output);
}

INSTANTIATE_TEST_SUITE_P(Requests, HelpTest, ::testing::ValuesIn(kHelpCases),
                         [](const ::testing::TestParamInfo<HelpCase> &param) { return param.param.name; });

} // namespace
