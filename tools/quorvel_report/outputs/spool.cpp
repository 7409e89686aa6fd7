/*
 * Keeps the records of all runs end to end in one temporary file and remembers each ended run as a
 * pair of byte offsets, so that copying a run is copying a range; the first error sticks and stops
 * later adds and copies.
 */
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
    // A skip beyond the run's end is clamped to an empty range.
    const long begin = std::min(end, (i < runs_.size() ? runs_[i].first : run_begin_) + skip);
    return copy_bytes(file_, begin, end, out);
}

} // namespace quorvel_report
