#include "outputs/outputs.h"

#include <algorithm>
#include <cerrno>

namespace quorvel_report
{

Spool::Spool() : file_(std::tmpfile())
{
    if (file_ == nullptr)
        error_ = errno != 0 ? errno : EIO;
}

Spool::~Spool()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void Spool::add(const std::string &text)
{
    if (error_ == 0 && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        error_ = errno != 0 ? errno : EIO;
}

void Spool::end_run()
{
    const long end = error_ == 0 ? std::ftell(file_) : run_begin_;
    runs_.emplace_back(run_begin_, end);
    run_begin_ = end;
}

bool Spool::ok() const
{
    if (error_ != 0)
        errno = error_;
    return error_ == 0;
}

bool Spool::copy(size_t i, std::FILE *out, long skip)
{
    if (!ok())
        return false;
    const long end = i < runs_.size() ? runs_[i].second : std::ftell(file_);
    const long begin = std::min(end, (i < runs_.size() ? runs_[i].first : run_begin_) + skip);
    if (std::fflush(file_) != 0 || std::fseek(file_, begin, SEEK_SET) != 0)
        return false;
    char buf[65536];
    bool copied = true;
    for (long left = end - begin; copied && left > 0;) {
        const size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<long>(left, sizeof buf)), file_);
        copied = n > 0 && std::fwrite(buf, 1, n, out) == n;
        left -= static_cast<long>(n);
    }
    // Records go on at the end.
    return std::fseek(file_, 0, SEEK_END) == 0 && copied;
}

} // namespace quorvel_report
