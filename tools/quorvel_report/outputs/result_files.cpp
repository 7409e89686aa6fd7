// The result files and the events that feed them, for both modes.
#include "program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvel_report
{

namespace
{

// A rewrite in the middle of a run that took more than kCheapRewriteMs waits
// until twenty times its cost has passed since it began: at most a twentieth
// of the time goes to rewriting, however long the files grow.
constexpr int64_t kRewriteCostShare = 20, kCheapRewriteMs = 10;

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Flushes and closes f (not standard output); synced: its data is on the
// disk first, so that a board power-cycled right after the rename (a hang in
// resume) finds the new file whole, never empty.
bool finish_stream(std::FILE *f, bool ok, bool synced = false)
{
    ok = std::fflush(f) == 0 && ok;
    ok = ok && (!synced || fsync(fileno(f)) == 0);
    const int err = errno;
    if (f != stdout && std::fclose(f) != 0)
        ok = false;
    else
        errno = err;
    return ok;
}

// The rename on the disk too. The file is whole either way, so a directory
// that cannot be synced (a file system without it) is no error.
void sync_directory(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Writes the file through fill: standard output for "-"; a file that is not
// a regular file (a FIFO, /dev/null) as it is; any other through a temporary
// file in the same directory, renamed over it once whole.
template <typename Fill> bool write_whole(const std::string &path, Fill &&fill)
{
    errno = 0;
    if (path == "-")
        return finish_stream(stdout, fill(stdout));
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::FILE *f = std::fopen(path.c_str(), "we");
        return f != nullptr && finish_stream(f, fill(f));
    }
    const size_t slash = path.rfind('/');
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                      path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    std::FILE *f = fdopen(fd, "w");
    bool ok = f != nullptr && fchmod(fd, 0644) == 0;
    if (f == nullptr)
        close(fd);
    ok = f != nullptr && finish_stream(f, ok && fill(f), true) && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    sync_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    return true;
}

// What the files name a file in their error messages.
std::string shown(const std::string &path)
{
    return path == "-" ? "standard output" : path;
}

// A sleep's reason and remarks on standard output after its LAVA case, where
// the farm's log shows them beside it.
void lava_remarks(const LavaCase &c, const Sleep &s)
{
    const auto remarks = sleep_remarks(s);
    if (s.verdict == Verdict::pass && remarks.empty())
        return;
    std::string line = "quorvel-report: " + c.id + " " + c.result + ": " + s.reason;
    for (const auto &r : remarks)
        line += "; " + r;
    line += "\n";
    write_all(1, line.data(), line.size());
}

} // namespace

bool write_file(const std::string &path, const std::string &content)
{
    const bool ok = write_whole(
        path, [&content](std::FILE *f) { return std::fwrite(content.data(), 1, content.size(), f) == content.size(); });
    if (!ok)
        cannot("write", shown(path));
    return ok;
}

void cannot(const char *what, const std::string &path)
{
    std::cerr << "quorvel-report: cannot " << what << " " << path << ": " << std::strerror(errno != 0 ? errno : EIO)
              << "\n";
}

bool flush_stdout(const char *what)
{
    std::cout << std::flush;
    if (std::cout)
        return true;
    errno = errno != 0 ? errno : EIO;
    std::cerr << "quorvel-report: cannot write " << what << " to standard output: " << std::strerror(errno) << "\n";
    return false;
}

ResultFiles::ResultFiles(const Options &o, std::function<int64_t()> clock_ms)
    : o_(o), clock_ms_(clock_ms ? std::move(clock_ms) : monotonic_ms)
{
}

std::string ResultFiles::json_text(const Report &report)
{
    char *data = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&data, &size);
    if (f == nullptr)
        return {};
    json_.write(f, report, live_);
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

bool ResultFiles::write(const Report &report)
{
    return write_files(report, true);
}

bool ResultFiles::write_files(const Report &report, bool say_errors)
{
    bool ok = true;
    auto one = [&](const std::string &path, auto &&fill) {
        if (path.empty() || write_whole(path, fill))
            return;
        if (say_errors)
            cannot("write", shown(path));
        ok = false;
    };
    one(o_.json, [&](std::FILE *f) { return json_.write(f, report, live_); });
    one(o_.junit, [&](std::FILE *f) { return junit_.write(f, report); });
    one(o_.svg, [&](std::FILE *f) {
        const std::string text = svg_text(report);
        return std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
    return ok;
}

// --live: the files after every sleep decided, so that a report killed in
// the middle of a run leaves them whole with every sleep decided up to the
// last rewrite. A file that cannot be written is said once, at the end.
void ResultFiles::rewrite()
{
    if (!o_.live || parser_ == nullptr || failed_ || (o_.json.empty() && o_.junit.empty() && o_.svg.empty()))
        return;
    put_off_ = wait_before_rewrite_ms() > 0;
    if (put_off_)
        return;
    const int64_t now = clock_ms_();
    last_start_ms_ = now;
    failed_ = !write_files(parser_->report(), false);
    last_cost_ms_ = clock_ms_() - now;
}

int64_t ResultFiles::wait_before_rewrite_ms() const
{
    if (last_cost_ms_ <= kCheapRewriteMs)
        return 0;
    return std::max<int64_t>(0, last_start_ms_ + kRewriteCostShare * last_cost_ms_ - clock_ms_());
}

int64_t ResultFiles::rewrite_due_in_ms() const
{
    return put_off_ ? wait_before_rewrite_ms() : -1;
}

void ResultFiles::rewrite_if_due()
{
    if (put_off_ && wait_before_rewrite_ms() == 0)
        rewrite();
}

ParserEvents ResultFiles::events(FactsSource facts, std::function<void()> before_lava)
{
    ParserEvents events;
    events.kernel_facts = std::move(facts);
    events.sleep_decided = [this, before_lava](const Run &run, const Sleep &sleep) {
        if (!o_.json.empty())
            json_.add_sleep(run, sleep);
        if (!o_.junit.empty())
            junit_.add_sleep(run, sleep);
        rewrite();
        if (o_.lava) {
            before_lava();
            const LavaCase c = lava_case(run, sleep);
            emit_lava(c);
            lava_remarks(c, sleep);
        }
    };
    events.run_done = [this, before_lava](const Run &run) {
        json_.end_run(run);
        junit_.end_run(run);
        if (o_.lava && run.quorvel) {
            before_lava();
            emit_lava(lava_run_case(run));
        }
    };
    return events;
}

} // namespace quorvel_report
