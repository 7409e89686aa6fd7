// The kernel's suspend and resume texts of 4.4 to 6.12, driven by their own
// table: each text's example, as a kernel printed it, is recognised as what
// it says; each text written with other values, in every variant of its
// words, gives those values back; texts that only look like them are none.
#include "console/pm_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel_report;

namespace
{

bool has_field(const PmText &t, const char *field)
{
    return std::string(t.format).find(field) != std::string::npos;
}

std::string range_of(const PmText &t)
{
    auto v = [](const KernelVersion &k) {
        return std::to_string(k.major) + "." + std::to_string(k.minor) + "." + std::to_string(k.patch);
    };
    return v(t.first) + "-" + v(t.last);
}

bool overlap(const PmText &a, const PmText &b)
{
    return a.first <= b.last && b.first <= a.last;
}

TEST(PmMessages, EveryExampleIsRecognisedAsItsTextOfItsKernels)
{
    for (size_t i = 0; i < kPmTextCount; i++) {
        const PmText &t = kPmTexts[i];
        SCOPED_TRACE(std::string(t.example) + " (" + range_of(t) + ")");
        EXPECT_TRUE(t.first <= t.last);
        EXPECT_LE(std::count(t.format, t.format + std::strlen(t.format), '|'), 1) << "one {a|b} a text";
        const PmEvent e = recognise_pm_message(t.example);
        ASSERT_EQ(pm_kind_name(e.kind), std::string(pm_kind_name(t.kind)));
        // A text of the same kind that the same kernels print, if not this
        // one; or the same words in another range (a change that came to the
        // stable releases unevenly).
        ASSERT_TRUE(e.text);
        EXPECT_TRUE(overlap(*e.text, t) || std::string(e.text->format) == t.format) << e.text->format;
        // The example device of the kernel's own texts.
        if (has_field(t, "{dev}")) {
            EXPECT_EQ(e.device, "2-0008");
        }
        if (has_field(t, "{drv}")) {
            EXPECT_EQ(e.driver, "foo-pmic");
        }
        if (has_field(t, "{cpu}")) {
            EXPECT_EQ(e.device, "CPU1");
        }
        if (has_field(t, "{cb")) {
            EXPECT_EQ(e.callback, "foo_pmic_suspend");
        }
        EXPECT_EQ(e.error.has_value(), has_field(t, "{err}"));
        EXPECT_EQ(e.usecs.has_value(), has_field(t, "{s}") || has_field(t, "{ms}") || has_field(t, "{us}"));
    }
}

// The variants of a text's words: each phase its suffix or phrase can say,
// async or not, and each of its alternatives.
std::vector<PmValues> variants(const PmText &t)
{
    PmValues v;
    v.device = "0000:00:1f.3"; // a PCI device: colons inside the name
    v.driver = "snd_hda_intel";
    v.callback = "pci_pm_resume_noirq";
    v.error = -110;
    v.usecs = 2'843'211;
    v.count = 3;
    v.label = "s2idle";
    v.source = "eventpoll";
    std::vector<PmValues> out;
    if (has_field(t, "{suffix}")) {
        const bool resume = t.kind == PmKind::device_resume_failed;
        const std::vector<PmPhase> phases =
            resume ? std::vector{PmPhase::resume, PmPhase::resume_early, PmPhase::resume_noirq}
                   : std::vector{PmPhase::suspend, PmPhase::suspend_late, PmPhase::suspend_noirq};
        for (PmPhase p : phases)
            for (bool async : {false, true}) {
                v.phase = p;
                v.async = async;
                out.push_back(v);
            }
    } else if (has_field(t, "{phase}")) {
        for (size_t p = 1; p < kPmPhases; p++) {
            v.phase = static_cast<PmPhase>(p);
            out.push_back(v);
        }
    } else {
        out.push_back(v);
    }
    const std::string format = t.format;
    const size_t bar = format.find('|');
    if (bar == std::string::npos)
        return out;
    // Each alternative of the text's {a|b}.
    const size_t open = format.rfind('{', bar), close = format.find('}', bar);
    std::vector<PmValues> each;
    for (size_t at = open + 1; at < close;) {
        const size_t end = std::min(format.find('|', at), close);
        for (PmValues w : out) {
            w.word = format.substr(at, end - at);
            each.push_back(w);
        }
        at = end + 1;
    }
    return each;
}

TEST(PmMessages, EveryTextWrittenWithOtherValuesGivesThemBack)
{
    for (size_t i = 0; i < kPmTextCount; i++) {
        const PmText &t = kPmTexts[i];
        for (const PmValues &v : variants(t)) {
            const std::string text = write_pm_text(t, v);
            SCOPED_TRACE(text + " (" + t.format + ")");
            const PmEvent e = recognise_pm_message(text);
            ASSERT_EQ(pm_kind_name(e.kind), std::string(pm_kind_name(t.kind)));
            if (has_field(t, "{dev}")) {
                EXPECT_EQ(e.device, v.device);
            }
            if (has_field(t, "{drv}")) {
                EXPECT_EQ(e.driver, v.driver);
            }
            if (has_field(t, "{cb")) {
                EXPECT_EQ(e.callback, v.callback);
            }
            if (has_field(t, "{err}")) {
                EXPECT_EQ(e.error, v.error);
            }
            if (has_field(t, "{us}") || has_field(t, "{ms}")) {
                EXPECT_EQ(e.usecs, v.usecs);
            }
            if (has_field(t, "{s}")) {
                EXPECT_EQ(e.usecs, v.usecs / 1000 * 1000) << "seconds to the millisecond";
            }
            if (has_field(t, "{n}")) {
                EXPECT_EQ(e.count, v.count);
            }
            if (has_field(t, "{label}")) {
                EXPECT_EQ(e.label, v.label);
            }
            if (has_field(t, "{src}")) {
                EXPECT_EQ(e.source, v.source);
            }
            if (!v.word.empty()) {
                EXPECT_EQ(e.word, v.word);
            }
            // Up to 6.0 an async device's resume failure names no phase.
            const bool bare_async =
                v.async && t.kind == PmKind::device_resume_failed && t.last <= KernelVersion{6, 0, 999};
            if (has_field(t, "{suffix}") || has_field(t, "{phase}")) {
                EXPECT_EQ(e.phase, bare_async ? PmPhase::resume : v.phase);
            }
            EXPECT_EQ(e.async, v.async);
        }
    }
}

// Texts that are no message of the table's, or whose numbers no field holds.
const char *const kNotMessages[] = {
    "initcall foo+0x0/0x10 returned 0 after 5 usecs",
    "PM: Device  failed to suspend: error -16",
    "PM: Device 2-0008 failed to suspend: error -99999999999999999999",
    "PM: Device 2-0008 failed to suspend: error 16x",
    "foo-pmic 2-0008: PM: failed to suspend sideways: error -16",
    "foo-pmic 2-0008: PM: failed to resume late: error -16",
    "foo-pmic 2-0008: PM: foo_pmic_suspend returned 0 after -5 usecs",
    "foo-pmic 2-0008: PM: +0x0/0x90 returned 0 after 5 usecs",
    "foo-pmic 2-0008: PM: foo_pmic_suspend returned 0 after 99999999999999999999 usecs",
    "Freezing user space processes completed (elapsed 0.01 seconds)",
    "Freezing user space processes completed (elapsed 99999999999999999.001 seconds)",
    "PM: suspend entry ()",
    "PM: suspend entry (deep) now",
    "PM: start suspend of devices complete after 1.5 msecs",
    "PM: sideways suspend of devices failed",
    "CPUx: shutdown",
    "psci: CPU1 killed (polled ms)",
    "[2026-03-02 10:00:01] -D- status:(sleep)",
    // Not the kernel's own errors, or not their heads.
    "traps: app[412] general protection fault ip:7f3a sp:7ffd error:0 in libc.so.6",
    "WARNING: possible circular locking dependency detected",
    "INFO: lockdep is turned off.",
    "mmc0: got data interrupt[Firmware Bug]: glued to a word",
    "RIP: 0010:[<ffffffff813a1b2c>]  [<ffffffff813a1b2c>]",
    "Resume caused by IRQ x, rk808",
    "",
};

TEST(PmMessages, NearMissesAndNumbersOutOfRangeAreNone)
{
    for (const char *text : kNotMessages)
        EXPECT_EQ(recognise_pm_message(text).kind, PmKind::none) << text;
}

// A time is held in microseconds: the largest that fits at its unit's scale
// is read, one whose microseconds would not fit is no message (never a
// wrapped value), seconds and msecs alike.
TEST(PmMessages, ATimeIsReadOnlyWhereItsMicrosecondsFit)
{
    const struct {
        const char *text;
        std::optional<int64_t> usecs; // nothing: no message
    } cases[] = {
        {"Filesystems sync: 9223372036853.999 seconds", 9'223'372'036'853'999'000},
        {"Filesystems sync: 9223372036855.000 seconds", std::nullopt},
        {"PM: late suspend of devices complete after 9223372036854774.999 msecs", 9'223'372'036'854'774'999},
        {"PM: late suspend of devices complete after 9223372036854775.807 msecs", std::nullopt},
    };
    for (const auto &c : cases) {
        const PmEvent e = recognise_pm_message(c.text);
        EXPECT_EQ(e.kind != PmKind::none, c.usecs.has_value()) << c.text;
        EXPECT_EQ(e.usecs, c.usecs) << c.text;
    }
}

TEST(PmMessages, TheFreezerAndTheDeviceLinesTellTheirPhase)
{
    // The old one-line form, ended on a line of its own where another split it.
    const PmEvent split = recognise_pm_message("(elapsed 0.004 seconds) done.");
    EXPECT_EQ(split.kind, PmKind::freeze_done);
    EXPECT_EQ(split.phase, PmPhase::freeze);
    EXPECT_EQ(split.usecs, 4'000);
    // An async device's line does not tell the phase, 6.8's "async late" does.
    const PmEvent async = recognise_pm_message("PM: Device mmc1:0001 failed to suspend async: error -16");
    EXPECT_EQ(async.device, "mmc1:0001");
    EXPECT_TRUE(async.async);
    EXPECT_EQ(async.phase, PmPhase::suspend);
    EXPECT_EQ(recognise_pm_message("fec 30be0000.ethernet: PM: failed to suspend async late: error -16").phase,
              PmPhase::suspend_late);
    // A module's callback, without its offset and module.
    const PmEvent module =
        recognise_pm_message("qelt_slp qelt_slp: PM: qelt_suspend_late+0x0/0x30 [qelt_slp] returned 0 after 1 usecs");
    EXPECT_EQ(module.callback, "qelt_suspend_late");
    EXPECT_EQ(module.usecs, 1);
    // A device without a driver.
    EXPECT_EQ(recognise_pm_message(" 0000:00:01.0: PM: pci_pm_resume+0x0/0x120 returned 0 after 42 usecs").device,
              "0000:00:01.0");
}

// The text a kernel writes of a kind, at the ranges' edges; where two texts
// of a kind overlap (the restart of tasks, ended or not), the table's first.
TEST(PmMessages, TheTextForAKernelIsTheOneOfItsRange)
{
    struct Case {
        PmKind kind;
        KernelVersion v;
        const char *format; // nullptr: that kernel has no such text
    };
    const Case cases[] = {
        {PmKind::device_calling, {6, 1, 119}, "{drv} {dev}: PM: calling {cb+} @ {#}, parent: {*}"},
        {PmKind::device_calling, {6, 10, 0}, "{drv} {dev}: PM: calling {cb} @ {#}, parent: {*}"},
        {PmKind::device_calling, {4, 17, 999}, "calling  {dev}+ @ {#}, parent: {*}"},
        {PmKind::freeze_done,
         {6, 1, 14},
         "Freezing {user space processes|remaining freezable tasks} ... (elapsed {s} seconds) done."},
        {PmKind::freeze_done,
         {6, 1, 15},
         "Freezing {user space processes|remaining freezable tasks} completed (elapsed {s} seconds)"},
        {PmKind::restarting_tasks, {6, 1, 119}, "Restarting tasks ... done."},
        {PmKind::suspend_entry, {4, 13, 999}, nullptr},
        {PmKind::suspend_entry, {4, 14, 0}, "PM: suspend entry ({label})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(pm_kind_name(c.kind)) + " of " + std::to_string(c.v.major) + "." +
                     std::to_string(c.v.minor) + "." + std::to_string(c.v.patch));
        const PmText *t = pm_text_for(c.kind, c.v);
        if (!c.format) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->format, c.format);
    }
}

} // namespace
