// Scratch directories, and the simulated platform root the program opens its
// platform files under.
#ifndef QUORVEL_TESTS_SCRATCH_H
#define QUORVEL_TESTS_SCRATCH_H

#include <string>

// A temporary directory, removed with everything in it at the end of its life.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // The absolute path of rel inside the directory.
    std::string at(const std::string &rel) const;
    // Writes content to rel, creating the directories on the way.
    void write(const std::string &rel, const std::string &content) const;
    void mkdir(const std::string &rel) const;
    void remove(const std::string &rel) const;
    std::string read(const std::string &rel) const;

  private:
    std::string path_;
};

// A scratch directory laid out as a device's root, with the files a run
// needs (sys/power/wakeup_count, sys/power/state, and run/ for the instance
// lock), exported to the program in this process as QUORVEL_PLATFORM_ROOT
// while it lives.
class SimRoot : public ScratchDir {
  public:
    SimRoot();
    ~SimRoot();
};

#endif
