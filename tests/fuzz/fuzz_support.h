// What the fuzz targets share.
#ifndef QUORVEL_TESTS_FUZZ_SUPPORT_H
#define QUORVEL_TESTS_FUZZ_SUPPORT_H

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// Points standard output at /dev/null: the program prints a line for most
// inputs, which would slow the fuzzer down and fill the terminal.
inline void silence_stdout()
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        abort();
    close(null);
}

#endif
