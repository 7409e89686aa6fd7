/*
 * Points a standard descriptor at a temporary file while a function runs, then puts it back and
 * returns what was written. Working on the descriptor also catches output that bypasses the stdio
 * streams. The streams must be flushed on both sides of the call, since their buffers know nothing
 * of the switch.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace
{

// One descriptor pointed at an unlinked temporary file while it lives.
class Redirect
{
  public:
    explicit Redirect(int target) : target_(target)
    {
        char path[] = "/tmp/quorvel-capture-XXXXXX";
        file_ = mkstemp(path);
        if (file_ < 0)
            throw std::runtime_error("mkstemp failed");
        // The open descriptor keeps the file usable, and nothing stays behind in /tmp.
        unlink(path);
        saved_ = dup(target_);
        dup2(file_, target_);
    }
    ~Redirect()
    {
        // Still set when the captured function threw before restore() was called.
        if (saved_ >= 0)
            restore();
        close(file_);
    }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

    // Points the descriptor back where it was and gives what was written.
    std::string restore()
    {
        dup2(saved_, target_);
        close(saved_);
        saved_ = -1;
        std::string text;
        char buf[4096];
        ssize_t n;
        // Both descriptors share one offset, which the writes left at the end.
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

  private:
    int target_;
    int file_ = -1;
    int saved_ = -1;
};

} // namespace

std::string capture_stdout(const std::function<void()> &fn)
{
    // Text buffered earlier would otherwise land in the capture.
    fflush(stdout);
    Redirect out(STDOUT_FILENO);
    fn();
    fflush(stdout);
    return out.restore();
}

CapturedOutput capture_output(const std::function<void()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    fn();
    fflush(stdout);
    fflush(stderr);
    CapturedOutput captured;
    captured.err = err.restore();
    captured.out = out.restore();
    return captured;
}

std::string mask_time_stamps(const std::string &text)
{
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");
    return std::regex_replace(text, stamp, "[T]");
}
