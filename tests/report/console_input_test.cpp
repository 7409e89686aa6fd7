// The console as the report reads it: each line classified once and its
// pieces handed on in the order they were written, whatever broke into
// what; and the one parser of the numbers in outside text.
#include "console/text_scan.h"
#include "input/console_splicer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvel_report;

namespace
{

const std::string kQ = "[2026-03-02 10:00:08] -D- ";
const std::string kE = "[2026-03-02 10:00:08] -E- ";
const std::string kK = "[   13.100000] ";
const std::string kK2 = "[   13.200000] ";

const char *kind_name(PieceKind k)
{
    switch (k) {
    case PieceKind::kernel:
        return "kernel";
    case PieceKind::damaged_kernel:
        return "damaged_kernel";
    case PieceKind::quorvel:
        return "quorvel";
    case PieceKind::plain:
        return "plain";
    case PieceKind::damaged:
        return "damaged";
    case PieceKind::burst:
        return "burst";
    case PieceKind::too_long:
        break;
    }
    return "too_long";
}

struct ConsoleLine {
    std::string text;
    bool too_long = false;
};

// Every piece as "kind@line text": "+" after the line for the first piece of
// a rejoined line, " (banner)" for a boot banner.
std::vector<std::string> pieces(const std::vector<ConsoleLine> &lines)
{
    std::vector<std::string> out;
    ConsoleSplicer splicer([&out](const ConsolePiece &p) {
        out.push_back(std::string(kind_name(p.kind)) + "@" + std::to_string(p.line) + (p.rejoined ? "+" : "") + " " +
                      std::string(p.text) + (p.boot_banner ? " (banner)" : ""));
        if (p.kind == PieceKind::quorvel) {
            EXPECT_EQ(p.prefix.stamp, "2026-03-02 10:00:08") << p.text;
        }
    });
    int number = 0;
    for (const auto &l : lines)
        splicer.add_line(l.text, ++number, l.too_long);
    splicer.finish();
    return out;
}

struct SpliceCase {
    const char *name;
    std::vector<ConsoleLine> lines;
    std::vector<std::string> pieces;
};

const SpliceCase kSpliceCases[] = {
    {"WholeLinesOfEach",
     {{kQ + "status:(wakeup)"}, {kK + "PM: suspend exit"}, {"DRAM:  2 GiB"}},
     {"quorvel@1 " + kQ + "status:(wakeup)", "kernel@2 " + kK + "PM: suspend exit", "plain@3 DRAM:  2 GiB"}},
    // The kernel's lines were written before the broken line ended: they
    // come first, the rejoined line as of the line it began on.
    {"KernelLinesBeforeTheLineTheyBrokeInto",
     {{kQ + "status:(wa" + kK + "qelt_slp qelt_slp: PM: failed to resume: error -5"},
      {kK2 + "PM: suspend exit"},
      {"keup)"}},
     {"kernel@1 " + kK + "qelt_slp qelt_slp: PM: failed to resume: error -5", "kernel@2 " + kK2 + "PM: suspend exit",
      "quorvel@1+ " + kQ + "status:(wakeup)"}},
    {"ARestBrokenAgain",
     {{kQ + "s_sleep" + kK + "a"}, {"_cnt= " + kK2 + "b"}, {"2"}},
     {"kernel@1 " + kK + "a", "kernel@2 " + kK2 + "b", "quorvel@1+ " + kQ + "s_sleep_cnt= 2"}},
    {"ARestThatDidNotCome",
     {{kQ + "status:(wa" + kK + "x"}, {kQ + "get_wake_lock start"}},
     {"kernel@1 " + kK + "x", "damaged@1 " + kQ + "status:(wa", "quorvel@2 " + kQ + "get_wake_lock start"}},
    {"ARestThatDidNotComeBeforeTheEnd",
     {{kQ + "status:(wa" + kK + "x"}},
     {"kernel@1 " + kK + "x", "damaged@1 " + kQ + "status:(wa"}},
    {"ARestThatDidNotComeBeforeALineTooLong",
     {{kQ + "status:(wa" + kK + "x"}, {"keup)", true}},
     {"kernel@1 " + kK + "x", "damaged@1 " + kQ + "status:(wa", "too_long@2 keup)"}},
    // quorvel's error lines break and are rejoined as its others are.
    {"AnErrorLineBrokenAndRejoined",
     {{kE + "read s_sl" + kK + "x"}, {"eep_cnt fail"}},
     {"kernel@1 " + kK + "x", "quorvel@1+ " + kE + "read s_sleep_cnt fail"}},
    {"AnErrorLineWhoseRestDidNotCome",
     {{kE + "read s_sl" + kK + "x"}, {kQ + "get_wake_lock start"}},
     {"kernel@1 " + kK + "x", "damaged@1 " + kE + "read s_sl", "quorvel@2 " + kQ + "get_wake_lock start"}},
    {"ALineOfQuorvelsInsideAKernelLineIsWhole",
     {{kK + "PM: suspend entry (s2idle)" + kQ + "status:(sleep)"}},
     {"kernel@1 " + kK + "PM: suspend entry (s2idle)", "quorvel@1 " + kQ + "status:(sleep)"}},
    {"ALineOfQuorvelsAfterOtherText",
     {{"junk" + kQ + "status:(sleep)"}},
     {"plain@1 junk", "quorvel@1 " + kQ + "status:(sleep)"}},
    {"APlainLineBrokenIsJoinedNotRejoined",
     {{"DRAM: " + kK + "x"}, {"2 GiB"}},
     {"kernel@1 " + kK + "x", "plain@1 DRAM: 2 GiB"}},
    {"BootBanners",
     {{"U-Boot 2023.01+dfsg-2"}, {kK + "Linux version 6.1.0-18-arm64"}},
     {"plain@1 U-Boot 2023.01+dfsg-2 (banner)", "kernel@2 " + kK + "Linux version 6.1.0-18-arm64 (banner)"}},
    {"KernelNumbersOutOfRange",
     {{kK + "qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 3000000000 after 5 usecs"},
      {kQ + "status:(wa" + kK + "qelt_slp qelt_slp: PM: failed to resume: error -99999999999999999999"},
      {"keup)"}},
     {"damaged_kernel@1 " + kK + "qelt_slp qelt_slp: PM: qelt_slp_resume+0x0/0x70 returned 3000000000 after 5 usecs",
      "damaged_kernel@2 " + kK + "qelt_slp qelt_slp: PM: failed to resume: error -99999999999999999999",
      "quorvel@2+ " + kQ + "status:(wakeup)"}},
};

TEST(ConsoleSplicer, HandsOnEachPieceInTheOrderItWasWritten)
{
    for (const auto &c : kSpliceCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pieces(c.lines), c.pieces);
    }
}

// A broken line waits for its rest behind any number of kernel lines, on
// lines of their own or each inside the next part of the broken line: they
// go on as they come, each read into its event, and only the broken line's
// parts are held.
TEST(ConsoleSplicer, JoinsABrokenLineAfterAnyNumberOfKernelLinesHoldingOnlyItsParts)
{
    constexpr int kFlood = 5000;
    std::vector<std::string> others;
    int kernel = 0;
    size_t most_held = 0;
    const ConsoleSplicer *held = nullptr;
    ConsoleSplicer splicer([&](const ConsolePiece &p) {
        if (p.kind != PieceKind::kernel) {
            others.push_back(std::string(kind_name(p.kind)) + "@" + std::to_string(p.line) + (p.rejoined ? "+" : "") +
                             " " + std::string(p.text));
            return;
        }
        // In the order written, each read once into what it says.
        EXPECT_EQ(p.event->kind, PmKind::device_returned) << p.text;
        EXPECT_EQ(p.event->device, "2-" + std::to_string(kernel));
        EXPECT_EQ(p.event->usecs, kernel);
        EXPECT_EQ(p.event->usec, 13'100'000);
        kernel++;
        most_held = std::max(most_held, held->held_bytes());
    });
    held = &splicer;
    const auto device_line = [](int i) {
        return kK + "foo-pmic 2-" + std::to_string(i) + ": PM: foo_pmic_resume returned 0 after " + std::to_string(i) +
               " usecs";
    };
    std::string parts;
    splicer.add_line(kQ + "buf:" + device_line(0), 1);
    for (int i = 1; i <= kFlood; i++) {
        const std::string part = i % 2 ? "a" : "";
        parts += part;
        splicer.add_line(part + device_line(i), i + 1);
    }
    splicer.add_line("z", kFlood + 2);
    splicer.finish();
    EXPECT_EQ(kernel, kFlood + 1);
    EXPECT_EQ(others, std::vector<std::string>{"quorvel@1+ " + kQ + "buf:" + parts + "z"});
    EXPECT_EQ(most_held, kQ.size() + 4 + parts.size()) << "its parts, no kernel line";
    EXPECT_LE(most_held, kMaxLineLength);
    EXPECT_EQ(splicer.held_bytes(), 0u);
}

struct DecimalCase {
    const char *text;
    std::optional<int64_t> value;
    bool fits32;
};

const DecimalCase kDecimals[] = {
    {"0", 0, true},
    {"-16", -16, true},
    {"2147483647", 2147483647, true},
    {"-2147483648", INT32_MIN, true},
    {"3000000000", 3000000000, false},
    {"9223372036854775807", INT64_MAX, false},
    {"-9223372036854775808", INT64_MIN, false},
    {"9223372036854775808", std::nullopt, false},
    {"-99999999999999999999", std::nullopt, false},
    {"", std::nullopt, false},
    {"-", std::nullopt, false},
    {"+5", std::nullopt, false},
    {" 5", std::nullopt, false},
    {"5\n", std::nullopt, false},
    {"12abc", std::nullopt, false},
};

TEST(TextScan, ADecimalIsTheWholeTextAndInRangeOrNoNumber)
{
    for (const auto &c : kDecimals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal(c.text), c.value);
        EXPECT_EQ(parse_decimal32(c.text).has_value(), c.fits32);
        if (c.fits32) {
            EXPECT_EQ(parse_decimal32(c.text), c.value);
        }
    }
}

} // namespace
