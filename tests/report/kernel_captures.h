// Synthetic console captures of a quorvel run on each kernel range of the
// kernel's suspend and resume texts (console/pm_messages.h): quorvel's
// lines with the kernel's between them, each sleep one way a suspend goes
// (a clean sleep, a device's refusal in each form, the freezer's tasks, a
// wakeup abort told by its summary line alone or with its source, a failed
// resume of a deep sleep), all of the kernel's words written from the
// table's texts of that kernel. captures/kernels/ holds them as files
// (written by kernel-capture-writer) for reading by hand and by the field.
#ifndef QUORVEL_TESTS_KERNEL_CAPTURES_H
#define QUORVEL_TESTS_KERNEL_CAPTURES_H

#include "console/pm_messages.h"

#include <string>
#include <vector>

// A kernel of one range of texts: "4.4" stands for 4.4 to 4.8, "4.9" for 4.9 to 4.13.
struct KernelRange {
    const char *name;
    quorvel_report::KernelVersion version;
};

extern const std::vector<KernelRange> kKernelRanges;

// What the report must say of one sleep of every capture: its verdict, its
// failure class (the report's name of it, "" for none), a text its
// reason holds (a device's name) and one it must not.
struct KernelSleep {
    const char *scenario;
    char verdict;
    const char *failure;
    const char *names;
    const char *not_named;
};

extern const std::vector<KernelSleep> kKernelSleeps;

// The capture of a run on the kernel, as a console with printk times shows it.
std::string kernel_capture(const quorvel_report::KernelVersion &v);

// A board of devices devices on Debian's 6.1 with pm_print_times on: every
// device's callback of every phase timed, about 1 MB of console a sleep at
// 600 devices. Four sleeps: a clean one whose slowest device
// (kBoardSlowDevice, 2.5 s) is the last of its resume's lines, one whose
// resume failed (2-0008, error -5, the last of its resume's lines), one
// refused (2-0008, error -16 in suspend_late, after every device's suspend)
// and a clean one.
std::string board_capture(int devices);
extern const char *const kBoardSlowDevice;

// The capture's file under captures/kernels/.
std::string kernel_capture_file(const KernelRange &r);

#endif
