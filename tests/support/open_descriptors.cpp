/*
 * Finds this process's descriptors through the links in /proc/self/fd and reads their
 * close-on-exec flag.
 */
#include "open_descriptors.h"

#include <fcntl.h>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::vector<int> descriptors_on(const std::string &path)
{
    std::vector<int> fds;
    // The links show resolved paths, so path is resolved before comparing.
    const fs::path want = fs::weakly_canonical(path);
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code err;
        const fs::path target = fs::read_symlink(entry.path(), err);
        if (!err && target == want)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // A descriptor that is not open gives false.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}
