/*
 * Swaps descriptor 1 for a temporary file while a callback runs and reads the file back; a second
 * helper masks time stamps in such output.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>

std::string capture_stdout(const std::function<void()> &fn)
{
    char path[] = "/tmp/quorvel-capture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file alive without its name, so nothing stays behind in /tmp.
    unlink(path);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    char buf[4096];
    ssize_t n;
    // The writes through descriptor 1 moved the shared file offset to the end.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::string mask_time_stamps(const std::string &text)
{
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
    return std::regex_replace(text, stamp, "[T]");
}
