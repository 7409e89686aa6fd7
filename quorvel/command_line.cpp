// Command line: -s seconds asleep, -w seconds awake, -n sleep entries.
#include "counter_text.h"
#include "quorvel.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define DEFAULT_RUN_PARA 10

int s_sleep_time;
int s_wakeup_time;
int s_run_counts;

// Base-10 conversion that keeps the low 32 bits of the value, as atoi does
// on the platform, without atoi's undefined behaviour out of range: the
// counter files' conversion, over the whole string.
int str_to_int32(const char *text)
{
    return count_text_to_int32(text, strlen(text));
}

static void default_run_para(int *value, const char *name)
{
    if (*value > 0)
        return;
    *value = DEFAULT_RUN_PARA;
    printf("[%s] -D- %s set default: %d\n", get_cur_time(), name, DEFAULT_RUN_PARA);
}

static void print_usage(void)
{
    printf("Usage: quorvel [-s SECONDS] [-w SECONDS] [-n COUNT]\n"
           "Suspend/resume stress test: sleep/wake cycles woken by an alarm timer.\n"
           "\n"
           "  -s SECONDS     length of each sleep phase (default %d)\n"
           "  -w SECONDS     length of each awake phase (default %d)\n"
           "  -n COUNT       number of sleep entries (default %d)\n"
           "  -h, --help     print this help and exit\n"
           "      --version  print the version and exit\n"
           "\n"
           "At each wake-up the kernel's sleep counter is read from the file named in\n"
           "/etc/quorveltest/quorveltest.ini (default " SLEEP_CNT_FILE_1 ").\n"
           "The log goes to standard output; a start-up failure's cause and remedy to\n"
           "standard error, with exit status 255.\n",
           DEFAULT_RUN_PARA, DEFAULT_RUN_PARA, DEFAULT_RUN_PARA);
}

// Looked for before anything else happens: a request for help must not
// start a run on a device (no hwclock, no bus call, no file opened).
int print_help_or_version(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            print_usage();
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("quorvel %s\n", QUORVEL_VERSION);
            return 0;
        }
    }
    return -1;
}

void get_run_para(int argc, char **argv)
{
    int opt;

    opterr = 0;
    while ((opt = getopt(argc, argv, "s:w:n:")) != -1) {
        switch (opt) {
        case 's':
            printf("[%s] -D- sleep opt: %s\n\n", get_cur_time(), optarg);
            s_sleep_time = str_to_int32(optarg);
            break;
        case 'w':
            printf("[%s] -D- wakeup opt: %s\n\n", get_cur_time(), optarg);
            s_wakeup_time = str_to_int32(optarg);
            break;
        case 'n':
            printf("[%s] -D- loop n opt: %s\n\n", get_cur_time(), optarg);
            s_run_counts = str_to_int32(optarg);
            break;
        default:
            break;
        }
    }
    default_run_para(&s_sleep_time, "s_sleep_time");
    default_run_para(&s_wakeup_time, "s_wakeup_time");
    default_run_para(&s_run_counts, "s_run_counts");
}
