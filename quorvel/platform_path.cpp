// Where the fixed platform files are opened. On a device that is the path
// itself. The simulated-platform build (QUORVEL_SIMULATED_PLATFORM) opens
// every platform file under the directory $QUORVEL_PLATFORM_ROOT, while
// messages keep showing the device's own paths.
#include "quorvel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef QUORVEL_SIMULATED_PLATFORM

static const char *platform_root(void)
{
    const char *root = getenv("QUORVEL_PLATFORM_ROOT");
    return root != NULL ? root : "";
}

// The root also ends up inside the quoted suspend command, so it must not
// hold a quote or a line break.
int platform_root_check(void)
{
    const char *root = platform_root();
    if (root[0] == '\0') {
        printf("[%s] -E- QUORVEL_PLATFORM_ROOT is not set: the simulated platform needs a root directory\n",
               get_cur_time());
        return -1;
    }
    if (strpbrk(root, "'\n") != NULL) {
        printf("[%s] -E- QUORVEL_PLATFORM_ROOT must not contain a quote or a line break\n", get_cur_time());
        return -1;
    }
    return 0;
}

const char *platform_path(const char *path, char *buf, size_t size)
{
    int len = snprintf(buf, size, "%s%s", platform_root(), path);
    if (len < 0 || (size_t)len >= size)
        return ""; // opens of the empty path fail like a missing file
    return buf;
}

#else

int platform_root_check(void)
{
    return 0;
}

const char *platform_path(const char *path, char *, size_t)
{
    return path;
}

#endif
