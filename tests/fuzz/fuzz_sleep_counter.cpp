// Arbitrary bytes as the kernel's sleep counter file, read by both readers.
#include "fuzz_support.h"
#include "quorvel.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

const char *const counter_files[] = {"/proc/qelt-debugstat/slp_cnt", "/proc/qelt_pdbg/slp_info/AP"};

SimRoot *root;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static SimRoot sim_root; // removed when the fuzzer exits
    root = &sim_root;
    // The readers echo the counter text: keep it off the terminal.
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *file : counter_files) {
        root->write(file, text);
        snprintf(m_sleep_cnt_file, sizeof m_sleep_cnt_file, "%s", file);
        s_sleep_cnt = -7;
        int result = read_sleep_cnt();
        // Both files exist: an empty one is the only read failure, and
        // a failed read leaves the count alone.
        if (result != (size > 0 ? 0 : -2))
            abort();
        if (result != 0 && s_sleep_cnt != -7)
            abort();
    }
    // The keyword reader looks at most at the first 999 bytes, up to the
    // first NUL: without the keyword there, the count stays as it was.
    const std::string seen = text.substr(0, 999).c_str();
    if (seen.find("total_slp_cnt") == std::string::npos && s_sleep_cnt != -7)
        abort();
    return 0;
}
