/*
 * Keeps a growing string of letters partly in memory and partly in a temporary file. add collects
 * letters in recent_ and spills them as a block once there are kInMemory of them; copy_to writes
 * the file's part before recent_, which keeps the order. A failed spill is remembered in error_,
 * and copy_to then fails with that errno.
 */
#include "model/verdict_letters.h"

#include <cerrno>

namespace quorvel_report
{

bool copy_bytes(std::FILE *from, long begin, long end, std::FILE *out)
{
    if (std::fflush(from) != 0 || std::fseek(from, begin, SEEK_SET) != 0)
        return false;
    char buf[65536];
    bool copied = true;
    for (long left = end - begin; copied && left > 0;) {
        const size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<long>(left, sizeof buf)), from);
        copied = n > 0 && std::fwrite(buf, 1, n, out) == n;
        left -= static_cast<long>(n);
    }
    // Back to the end even after a failed copy, so that the next spill appends and copy_to's ftell
    // gives the full length.
    return std::fseek(from, 0, SEEK_END) == 0 && copied;
}

void VerdictLetters::add(char letter)
{
    size_++;
    recent_ += letter;
    if (recent_.size() < kInMemory || error_ != 0)
        return;
    if (!file_)
        file_.reset(std::tmpfile());
    if (!file_ || std::fwrite(recent_.data(), 1, recent_.size(), file_.get()) != recent_.size())
        error_ = errno != 0 ? errno : EIO;
    recent_.clear();
}

bool VerdictLetters::copy_to(std::FILE *out) const
{
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    if (file_ && !copy_bytes(file_.get(), 0, std::ftell(file_.get()), out))
        return false;
    return std::fwrite(recent_.data(), 1, recent_.size(), out) == recent_.size();
}

std::string VerdictLetters::text() const
{
    char *data = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&data, &size);
    if (f == nullptr)
        return {};
    copy_to(f);
    // Closing the stream brings data and size up to date, so the string is built only afterwards.
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

} // namespace quorvel_report
