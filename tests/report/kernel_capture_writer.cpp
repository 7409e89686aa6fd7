// Writes the synthetic console capture of every kernel range into a
// directory (captures/kernels/ of the sources):
//   build/default/tests/report/kernel-capture-writer tests/report/captures/kernels
#include "kernel_captures.h"

#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: kernel-capture-writer DIRECTORY\n";
        return 2;
    }
    for (const auto &r : kKernelRanges) {
        const std::string path = std::string(argv[1]) + "/linux-" + r.name + ".log";
        std::ofstream out(path, std::ios::binary);
        out << kernel_capture(r.version);
        if (!out.flush()) {
            std::cerr << "kernel-capture-writer: cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
