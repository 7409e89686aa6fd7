// The result files and the events that feed them, for both modes.
#include "program.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace quorvel_report
{

bool write_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, content.data(), content.size());
    const int err = errno;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    else
        errno = err;
    if (!ok)
        cannot("write", path);
    return ok;
}

void cannot(const char *what, const std::string &path)
{
    std::cerr << "quorvel-report: cannot " << what << " " << path << ": " << std::strerror(errno) << "\n";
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

bool write_outputs(const Options &o, const Report &report, JunitWriter &junit)
{
    bool ok = true;
    if (!o.json.empty())
        ok &= write_file(o.json, json_text(report));
    if (!o.junit.empty() && !junit.write(o.junit, report)) {
        cannot("write", o.junit);
        ok = false;
    }
    if (!o.svg.empty())
        ok &= write_file(o.svg, svg_text(report));
    return ok;
}

ParserEvents report_events(const Options &o, JunitWriter &junit, std::function<void()> before_lava)
{
    ParserEvents events;
    events.sleep_decided = [&o, &junit, before_lava](const Run &run, const Sleep &sleep) {
        if (!o.junit.empty())
            junit.add_sleep(run, sleep);
        if (o.lava) {
            before_lava();
            emit_lava(lava_case(run, sleep));
        }
    };
    events.run_done = [&o, &junit, before_lava](const Run &run) {
        if (!o.junit.empty())
            junit.end_run(run);
        if (o.lava && run.quorvel) {
            before_lava();
            emit_lava(lava_run_case(run));
        }
    };
    return events;
}

} // namespace quorvel_report
