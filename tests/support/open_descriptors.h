// The descriptors this process has open, for tests of what the program opens.
#ifndef QUORVEL_TESTS_OPEN_DESCRIPTORS_H
#define QUORVEL_TESTS_OPEN_DESCRIPTORS_H

#include <string>
#include <vector>

// The descriptors open on path (as /proc/self/fd shows them).
std::vector<int> descriptors_on(const std::string &path);
// Whether fd is closed when the process runs another program.
bool close_on_exec(int fd);

#endif
