// The result files and the events that feed them, for both modes.
#include "program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvel_report
{

namespace
{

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

bool regular_or_absent(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// Writes the file through fill: standard output for "-"; a file that is not
// a regular file (a FIFO, /dev/null) as it is; any other replaced whole.
template <typename Fill> bool write_whole(const std::string &path, Fill &&fill)
{
    errno = 0;
    if (path == "-")
        return finish_stream(stdout, fill(stdout));
    if (!regular_or_absent(path)) {
        std::FILE *f = std::fopen(path.c_str(), "we");
        return f != nullptr && finish_stream(f, fill(f));
    }
    return replace_file(path, fill);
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

bool replace_file(const std::string &path, const std::function<bool(std::FILE *)> &fill, int *kept)
{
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
    const int copy = ok && kept != nullptr ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    ok = ok && (kept == nullptr || copy >= 0);
    ok = f != nullptr && finish_stream(f, ok && fill(f), true) && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlink(tmp.c_str());
        if (copy >= 0)
            close(copy);
        errno = err;
        return false;
    }
    sync_directory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    if (kept != nullptr)
        *kept = copy;
    return true;
}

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

ResultFiles::ResultFiles(const Options &o) : o_(o)
{
    if (!o.keep_kernel.empty())
        kernel_files_ = std::make_unique<KernelFiles>(o.keep_kernel);
    // Under --live the files that can be kept up to date in place are;
    // another (a FIFO, /dev/null) is written once, at the end.
    if (!o.live)
        return;
    if (!o.json.empty() && regular_or_absent(o.json))
        json_file_.emplace(o.json);
    if (!o.junit.empty() && regular_or_absent(o.junit))
        junit_file_.emplace(o.junit);
    svg_live_ = !o.svg.empty() && regular_or_absent(o.svg);
    html_live_ = !o.html.empty() && regular_or_absent(o.html);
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
    bool ok = true;
    auto one = [&](const std::string &path, auto &&fill) {
        if (path.empty() || write_whole(path, fill))
            return;
        cannot("write", shown(path));
        ok = false;
    };
    ok = !kernel_files_ || kernel_files_->ok();
    one(o_.json, [&](std::FILE *f) { return json_.write(f, report, live_); });
    one(o_.junit, [&](std::FILE *f) { return junit_.write(f, report); });
    one(o_.svg, [&](std::FILE *f) {
        const std::string text = svg_text(report);
        return std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
    one(o_.html, [&](std::FILE *f) {
        const std::string text = html_.page(report);
        return std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
    return ok;
}

// --live: the files after every sleep decided, so that a report killed in
// the middle of a run leaves them whole with every sleep decided so far.
// JSON and JUnit are updated in place. The SVG, whose size does not grow
// with the run (its cycles binned, its marked sleeps the first few), is
// written anew when its picture changes: a run, a bar or a marked sleep
// more; in between only the counts in its texts wait for the next. The
// page, bounded too, is written anew after every sleep, each of which moves
// its time axis on. A file that cannot be written is said once, at the end.
void ResultFiles::update(const Sleep &sleep, const std::string &json_record, const std::string &junit_record)
{
    if (parser_ == nullptr || failed_)
        return;
    const Report &report = parser_->report();
    bool ok = !json_file_ || json_.update(*json_file_, report, live_, sleep, json_record);
    ok = ok && (!junit_file_ || junit_.update(*junit_file_, report, junit_record));
    const Run &run = report.runs.back();
    const std::array<size_t, 4> picture = {report.runs.size(), run.timeline.bins.size(),
                                           static_cast<size_t>(run.timeline.per_bin), run.reported.size()};
    if (ok && svg_live_ && picture != svg_picture_) {
        svg_picture_ = picture;
        ok = replace_file(o_.svg, [&report](std::FILE *f) {
            const std::string text = svg_text(report);
            return std::fwrite(text.data(), 1, text.size(), f) == text.size();
        });
    }
    if (ok && html_live_)
        ok = replace_file(o_.html, [&](std::FILE *f) {
            const std::string text = html_.page(report, true);
            return std::fwrite(text.data(), 1, text.size(), f) == text.size();
        });
    failed_ = !ok;
}

ParserEvents ResultFiles::events(FactsSource facts, std::function<void()> before_lava)
{
    ParserEvents events;
    events.kernel_facts = std::move(facts);
    if (kernel_files_) {
        events.kernel_line = [this](const Run &, std::string_view text) { kernel_files_->line(text); };
        events.kernel_lines_ended = [this](const Run &run, const Sleep &sleep) {
            kernel_files_->lines_ended(run, sleep);
        };
    }
    events.sleep_decided = [this, before_lava](const Run &run, const Sleep &sleep) {
        if (kernel_files_)
            kernel_files_->decided(run, sleep);
        const std::string json = o_.json.empty() ? std::string() : json_.add_sleep(run, sleep);
        const std::string junit = o_.junit.empty() ? std::string() : junit_.add_sleep(run, sleep);
        if (!o_.html.empty())
            html_.add_sleep(run, sleep);
        if (o_.live)
            update(sleep, json, junit);
        if (o_.lava) {
            before_lava();
            const LavaCase c = lava_case(run, sleep);
            emit_lava(c);
            lava_remarks(c, sleep);
        }
    };
    events.run_done = [this, before_lava](const Run &run) {
        if (kernel_files_)
            kernel_files_->run_done(run);
        json_.end_run(run);
        junit_.end_run(run);
        html_.end_run(run);
        if (o_.lava && run.quorvel) {
            before_lava();
            emit_lava(lava_run_case(run));
        }
    };
    return events;
}

} // namespace quorvel_report
