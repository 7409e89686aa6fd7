// Arbitrary argument vectors for get_run_para: the input's NUL-terminated
// words (the last one may lack its NUL) follow argv[0].
#include "fuzz_support.h"
#include "quorvel.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keep the echo and default lines off the terminal.
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"quorvel"};
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    // getopt permutes argv, so it gets its own writable copies.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    optind = 0; // makes glibc's getopt start over
    s_sleep_time = 0;
    s_wakeup_time = 0;
    s_run_counts = 0;
    get_run_para(static_cast<int>(words.size()), argv.data());
    // Whatever the options say, the run has positive parameters.
    if (s_sleep_time <= 0 || s_wakeup_time <= 0 || s_run_counts <= 0)
        abort();
    return 0;
}
