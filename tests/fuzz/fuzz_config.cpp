// Arbitrary text as the configuration file, loaded by get_ini_para.
#include "fuzz_support.h"
#include "quorvel.h"
#include "scratch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iniparser/iniparser.h>
#include <string>
#include <unistd.h>

namespace
{

const char ini_file[] = "/etc/quorveltest/quorveltest.ini";

// Bytes no path the program stores can consist of only: all of them still
// there afterwards means get_ini_para left the path alone.
const char untouched = '\x7f';

SimRoot *root;

int quiet(const char *, ...)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static SimRoot sim_root; // removed when the fuzzer exits
    root = &sim_root;
    // Keep the program's lines and iniparser's syntax errors off the terminal.
    iniparser_set_error_callback(quiet);
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root->write(ini_file, std::string(reinterpret_cast<const char *>(data), size));
    memset(m_sleep_cnt_file, untouched, sizeof m_sleep_cnt_file);
    get_ini_para();

    // Whatever the file says, the path ends inside its 35 bytes.
    if (memchr(m_sleep_cnt_file, '\0', sizeof m_sleep_cnt_file) == nullptr) {
        // Only a file iniparser cannot load leaves the path as it was.
        size_t kept = 0;
        while (kept < sizeof m_sleep_cnt_file && m_sleep_cnt_file[kept] == untouched)
            kept++;
        dictionary *ini = iniparser_load(root->at(ini_file).c_str());
        if (kept != sizeof m_sleep_cnt_file || ini != nullptr)
            abort();
        return 0;
    }
    // A loaded path is the configured one, or empty when that is too long.
    dictionary *ini = iniparser_load(root->at(ini_file).c_str());
    if (ini == nullptr)
        abort();
    const char *value = iniparser_getstring(ini, "Property:sleep_cnt_file", "/proc/qelt-debugstat/slp_cnt");
    const char *expected = strlen(value) < sizeof m_sleep_cnt_file ? value : "";
    bool same = strcmp(m_sleep_cnt_file, expected) == 0;
    iniparser_freedict(ini);
    if (!same)
        abort();
    return 0;
}
