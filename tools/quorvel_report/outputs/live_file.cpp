// A result file under --live, kept up to date in place: laid out whole once
// (through a temporary file renamed over it, as every result file is
// written), then patched where its counts change and appended to, so that an
// update after a sleep costs what changed, not the whole file.
#include "outputs/outputs.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

bool write_at(int fd, const std::string &text, off_t at)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

LiveFile::~LiveFile()
{
    if (fd_ >= 0)
        close(fd_);
}

bool LiveFile::lay_out(const std::function<bool()> &fill, const std::string &tail)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    slots_.clear();
    int fd = -1;
    const bool ok = replace_file(
        path_,
        [&](std::FILE *f) {
            out_ = f;
            const bool filled = fill() && std::fflush(f) == 0;
            out_ = nullptr;
            end_ = std::ftell(f);
            tail_ = tail.size();
            return filled && std::fputs(tail.c_str(), f) >= 0;
        },
        &fd);
    // The updates go through the new file's own descriptor, never the path
    // again: what is renamed or planted under the name later is not written.
    struct stat st;
    const bool regular = ok && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    fd_ = regular ? fd : -1;
    if (!regular && fd >= 0)
        close(fd);
    return regular;
}

bool LiveFile::put(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), out_) == text.size();
}

size_t LiveFile::slot(size_t room, const std::function<bool(std::FILE *)> &write)
{
    Slot s;
    s.begin = std::ftell(out_);
    const bool ok = write(out_);
    s.used = static_cast<size_t>(std::ftell(out_) - s.begin);
    s.room = std::max(room, s.used);
    if (!ok || !put(std::string(s.room - s.used, ' ')))
        s.room = 0; // a slot that failed takes no patch; the layout fails with its write
    slots_.push_back(s);
    return slots_.size() - 1;
}

bool LiveFile::fits(size_t slot, size_t size, size_t at) const
{
    return fd_ >= 0 && slot < slots_.size() && at + size <= slots_[slot].room;
}

bool LiveFile::patch(size_t slot, const std::string &text, size_t at)
{
    Slot &s = slots_[slot];
    const size_t used = at + text.size();
    // What is left of the slot's former text is blanked.
    const std::string padded = used < s.used ? text + std::string(s.used - used, ' ') : text;
    s.used = used;
    return write_at(fd_, padded, s.begin + static_cast<off_t>(at));
}

bool LiveFile::append(const std::string &records, const std::string &tail)
{
    // One write, so that the file ends in a tail after it; a shorter tail is
    // padded, so that none of the old one is left after it.
    std::string text = records + tail;
    text.append(tail_ > tail.size() ? tail_ - tail.size() : 0, ' ');
    if (!write_at(fd_, text, end_))
        return false;
    end_ += static_cast<off_t>(records.size());
    tail_ = text.size() - records.size();
    return true;
}

bool LiveFile::sync()
{
    return fdatasync(fd_) == 0;
}

} // namespace quorvel_report
