// Time stamps for the console log: every line the program prints begins with
// "[YYYY-MM-DD HH:MM:SS] " in local time and a level tag.
#include "quorvel.h"

#include <time.h>

const char *get_cur_time(void)
{
    // One buffer per thread, so that the forced-suspend worker and the
    // cycle never format into the same bytes.
    static thread_local char s_cur_time[20];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(s_cur_time, sizeof s_cur_time, "%Y-%m-%d %H:%M:%S", &local);
    return s_cur_time;
}
