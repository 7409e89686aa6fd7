/*
 * Gives a test a directory of its own and helpers that take paths relative to it. All of them go
 * through at(), which keeps a leading slash from leaving the directory. The simulated root fills
 * such a directory and exports its path.
 */
#include "scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ScratchDir::at(const std::string &rel) const
{
    // Without relative_path(), joining "/sys/power/state" would discard path_ and name the real
    // file.
    return (fs::path(path_) / fs::path(rel).relative_path()).string();
}

void ScratchDir::write(const std::string &rel, const std::string &content) const
{
    fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

void ScratchDir::mkdir(const std::string &rel) const
{
    fs::create_directories(at(rel));
}

void ScratchDir::remove(const std::string &rel) const
{
    fs::remove_all(at(rel));
}

std::string ScratchDir::read(const std::string &rel) const
{
    std::ifstream in(at(rel), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

SimRoot::SimRoot()
{
    write("/sys/power/wakeup_count", "0\n");
    write("/sys/power/state", "");
    mkdir("/run"); // where the instance lock goes
    setenv("QUORVEL_PLATFORM_ROOT", path().c_str(), 1);
}

SimRoot::~SimRoot()
{
    // Runs before the base class removes the directory.
    unsetenv("QUORVEL_PLATFORM_ROOT");
}
