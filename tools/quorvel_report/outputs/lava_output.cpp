// LAVA test cases: through lava-test-case where LAVA provides it, as signal
// lines on standard output otherwise.
#include "outputs/outputs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel_report
{

namespace
{

// The first run's cases carry no prefix, so its third sleep is sleep-3, while the second run's is
// run-2-sleep-3 and the ids stay distinct.
std::string run_prefix(const Run &run)
{
    return run.number == 1 ? std::string() : "run-" + std::to_string(run.number) + "-";
}

bool lava_test_case_on_path()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    // The bound includes dirs.size() so that an empty last entry is looked at too: for "/bin:" the
    // second pass starts at 5, the size, and tries the current directory. An unset PATH gives that
    // one empty entry.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        std::string file = (dir.empty() ? "." : dir) + "/lava-test-case";
        struct stat st;
        // A directory can pass the X_OK test as well, hence the check for a regular file.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// Runs lava-test-case for the case; the reason when it did not succeed.
std::string run_lava_test_case(const LavaCase &c)
{
    std::vector<std::string> args = {"lava-test-case", c.id, "--result", c.result};
    if (c.measurement)
        args.insert(args.end(), {"--measurement", *c.measurement, "--units", "seconds"});
    // These pointers lead into the strings of args, which must stay unchanged until execvp has
    // used them.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return std::string("cannot start it: ") + std::strerror(errno);
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit leaves the output buffers copied from the parent
        // unflushed, and the parent reports status 127.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::string("cannot wait for it: ") + std::strerror(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    // Without WUNTRACED waitpid reports only a child that has ended, so one that did not exit was
    // killed.
    return "it was killed by signal " + std::to_string(WTERMSIG(status));
}

} // namespace

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, or the loop could spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

LavaCase lava_case(const Run &run, const Sleep &sleep)
{
    LavaCase c;
    c.id = run_prefix(run) + "sleep-" + std::to_string(sleep.number);
    c.result = sleep.verdict == Verdict::pass ? "pass" : sleep.verdict == Verdict::fail ? "fail" : "unknown";
    c.measurement = sleep_length(sleep);
    return c;
}

LavaCase lava_run_case(const Run &run)
{
    // With an empty prefix the first run's id would be just "end", so it is spelled out; the
    // second run's is run-2-end.
    return {run.number == 1 ? "run-end" : run_prefix(run) + "end", run.ending == Ending::finished ? "pass" : "fail",
            std::nullopt};
}

std::string lava_signal(const LavaCase &c)
{
    std::string s = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" + c.id + " RESULT=" + c.result;
    if (c.measurement)
        s += " MEASUREMENT=" + *c.measurement + " UNITS=seconds";
    return s + ">";
}

void emit_lava(const LavaCase &c)
{
    // The child and write_all write to the descriptor directly, past cout's buffer, so text still
    // held there would come out after theirs.
    std::cout.flush();
    if (lava_test_case_on_path()) {
        const std::string why = run_lava_test_case(c);
        if (why.empty())
            return;
        std::cerr << "quorvel-report: lava-test-case " << c.id << " failed (" << why
                  << "); its signal line follows on standard output\n";
    }
    const std::string line = lava_signal(c) + "\n";
    write_all(1, line.data(), line.size());
}

} // namespace quorvel_report
