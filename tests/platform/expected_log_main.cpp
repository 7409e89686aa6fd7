// vm-expected-log: prints the lines of a complete run of quorvel with time
// stamps masked, from the tests' shared expected log, for the checks of the
// real-kernel guest's log.
//
//   vm-expected-log SLEEP WAKEUP COUNT SLEEP_CNT_FILE
#include "expected_log.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: vm-expected-log SLEEP WAKEUP COUNT SLEEP_CNT_FILE\n");
        return 2;
    }
    RunShape run{atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), argv[4]};
    for (const auto &line : complete_run_lines(run))
        printf("%s\n", line.c_str());
    return 0;
}
