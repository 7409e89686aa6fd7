// The kernel's records of a sleep as the tests write them, folded as the
// report folds the events of its kernel lines.
#ifndef QUORVEL_TESTS_KERNEL_RECORDS_H
#define QUORVEL_TESTS_KERNEL_RECORDS_H

#include "console/kernel_event.h"
#include "input/console_splicer.h"
#include "model/kernel_fold.h"

#include <string_view>
#include <vector>

// Records with their stamps, each read into its event.
inline quorvel_report::KernelFold fold_of(const std::vector<quorvel_report::KernelRecord> &records)
{
    quorvel_report::KernelFold fold;
    for (const auto &r : records)
        fold.add(quorvel_report::read_kernel_event(r));
    return fold;
}

// A console's lines, '\n' after each, through the console's splicer: the
// events of its kernel lines (a damaged one left out, as the parser does).
inline quorvel_report::KernelFold console_fold(std::string_view text)
{
    using namespace quorvel_report;
    KernelFold fold;
    ConsoleSplicer splicer([&fold](const ConsolePiece &p) {
        if (p.kind == PieceKind::kernel)
            fold.add(*p.event);
    });
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        splicer.add_line(text.substr(at, end - at), ++number);
        at = end + 1;
    }
    splicer.finish();
    return fold;
}

#endif
