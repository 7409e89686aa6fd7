// --keep-kernel DIR: every kernel line of each failed or unknown sleep, in a
// file of its own (DIR/sleep-000003.log; DIR/run-2-sleep-000003.log from a
// log's second run on), for a saved log and --live alike.
//
// A sleep's verdict comes only after its last line, and a sleep may have
// any number of lines (the kernel's PM times write hundreds a sleep): they
// are written as they come to a temporary file in DIR, made with O_EXCL and
// O_NOFOLLOW, which becomes the sleep's file (synced, then renamed) when the
// sleep fails or stays unknown and is deleted when it passes. Memory stays
// bounded however many lines come, and the directory holds a passing
// sleep's lines only until its verdict.
#ifndef QUORVEL_REPORT_KERNEL_FILES_H
#define QUORVEL_REPORT_KERNEL_FILES_H

#include "model/run_model.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel_report
{

class KernelFiles
{
  public:
    explicit KernelFiles(std::string dir);
    ~KernelFiles(); // the temporary files left are deleted
    KernelFiles(const KernelFiles &) = delete;
    KernelFiles &operator=(const KernelFiles &) = delete;

    // The parser's events (ParserEvents::kernel_line, kernel_lines_ended,
    // sleep_decided, run_done).
    void line(std::string_view text);
    void lines_ended(const Run &run, const Sleep &sleep);
    void decided(const Run &run, const Sleep &sleep);
    void run_done(const Run &run);

    // Every file could be written (a failure is said once, on standard error).
    bool ok() const
    {
        return !failed_;
    }

  private:
    struct Temporary {
        std::string name;
        std::FILE *file = nullptr;
    };
    bool open_temporary();
    void discard(Temporary &t);
    void keep(Temporary &t, const std::string &name);
    void fail(const std::string &name);

    std::string dir_;
    int dir_fd_ = -1;
    unsigned next_ = 0;
    Temporary open_; // the lines of the sleep being gathered
    // The sleeps whose lines are all in, until they are decided: by run and sleep.
    std::map<std::pair<int, int>, Temporary> ended_;
    bool failed_ = false;
};

} // namespace quorvel_report

#endif
