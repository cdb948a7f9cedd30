// Thin wrappers of operating-system calls that the library uses.
#include "libpal/os/posix/os_wrappers.h"

#include <unistd.h>

#include "libpal/os/assert.h"

char *os_getcwd(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, nullptr);
    return getcwd(buf, size);
}

int32_t os_chdir(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    return chdir(path);
}

FILE *os_fopen(const char *path, const char *mode)
{
    PL_CHK_ASSERT(path && mode, nullptr);
    return fopen(path, mode);
}

FILE *os_fopen2(const char *path, const char *mode)
{
    return os_fopen(path, mode);
}
