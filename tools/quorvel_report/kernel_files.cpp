/*
 * Spools the kernel lines of one sleep at a time to a temporary file and, once the verdict is in,
 * renames that file to the sleep's own name or deletes it. line() writes to open_, lines_ended()
 * parks it in ended_ under run and sleep number, decided() keeps or discards it, and run_done()
 * clears what the run leaves. Temporary closes nothing by itself, so one place at a time may own a
 * stream. The first failure sets failed_, after which no line is written and no further sleep is
 * kept.
 */
#include "kernel_files.h"
#include "program.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// "sleep-000003.log", "run-2-sleep-000003.log".
std::string sleep_file_name(int run, int sleep)
{
    char name[64];
    if (run == 1)
        std::snprintf(name, sizeof name, "sleep-%06d.log", sleep);
    else
        std::snprintf(name, sizeof name, "run-%d-sleep-%06d.log", run, sleep);
    return name;
}

} // namespace

KernelFiles::KernelFiles(std::string dir) : dir_(std::move(dir))
{
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0)
        fail("");
}

KernelFiles::~KernelFiles()
{
    // Comes before dir_fd_ is closed, since discard() unlinks relative to it.
    discard(open_);
    for (auto &[sleep, t] : ended_)
        discard(t);
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

// A temporary file of the report's own: made anew, never an existing file
// or a link planted in its place.
bool KernelFiles::open_temporary()
{
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = ".kernel-lines-" + std::to_string(getpid()) + "-" + std::to_string(next_++) + ".tmp";
        const int fd = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A name already taken costs one try: next_ has moved on, so the next round asks for a
        // different name.
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd >= 0)
            open_ = {name, fdopen(fd, "w")};
        if (open_.file != nullptr)
            return true;
        // fdopen() failed, so no stream owns the descriptor and the empty file would stay behind.
        if (fd >= 0) {
            close(fd);
            unlinkat(dir_fd_, name.c_str(), 0);
        }
        fail(name);
        return false;
    }
    errno = EEXIST;
    fail(".kernel-lines-*.tmp");
    return false;
}

void KernelFiles::line(std::string_view text)
{
    if (failed_ || (open_.file == nullptr && !open_temporary()))
        return;
    if (std::fwrite(text.data(), 1, text.size(), open_.file) != text.size() || std::fputc('\n', open_.file) == EOF)
        fail(open_.name);
}

void KernelFiles::lines_ended(const Run &run, const Sleep &sleep)
{
    if (open_.file == nullptr)
        return;
    discard(ended_[{run.number, sleep.number}]); // a sleep of the same number before it, never decided
    // This copies the FILE pointer. Resetting open_ right after leaves a single owner, so the
    // stream is not closed twice, and makes the next line() start a new file.
    ended_[{run.number, sleep.number}] = open_;
    open_ = Temporary{};
}

void KernelFiles::decided(const Run &run, const Sleep &sleep)
{
    const auto it = ended_.find({run.number, sleep.number});
    if (it == ended_.end())
        return;
    if (sleep.verdict == Verdict::pass || failed_)
        discard(it->second);
    else
        keep(it->second, sleep_file_name(run.number, sleep.number));
    ended_.erase(it);
}

// The lines after the run's last sleep are no sleep's.
void KernelFiles::run_done(const Run &run)
{
    discard(open_);
    for (auto it = ended_.begin(); it != ended_.end();)
        if (it->first.first == run.number) {
            discard(it->second);
            it = ended_.erase(it);
        } else {
            ++it;
        }
}

void KernelFiles::discard(Temporary &t)
{
    if (t.file == nullptr)
        return;
    std::fclose(t.file);
    unlinkat(dir_fd_, t.name.c_str(), 0);
    t = Temporary{};
}

// The temporary file whole on the disk under the sleep's name, as the
// result files are: synced, renamed, the directory synced.
void KernelFiles::keep(Temporary &t, const std::string &name)
{
    const bool written = std::fflush(t.file) == 0 && fsync(fileno(t.file)) == 0;
    // fclose() may change errno, so the error of the flush or sync is put by first.
    const int err = errno;
    const bool closed = std::fclose(t.file) == 0;
    t.file = nullptr;
    if (!written || !closed || renameat(dir_fd_, t.name.c_str(), dir_fd_, name.c_str()) != 0) {
        if (!written)
            errno = err;
        fail(name);
        unlinkat(dir_fd_, t.name.c_str(), 0);
        return;
    }
    fsync(dir_fd_);
}

void KernelFiles::fail(const std::string &name)
{
    if (!failed_)
        cannot("write", name.empty() ? dir_ : dir_ + "/" + name);
    failed_ = true;
}

} // namespace quorvel_report
