// Thin wrappers of operating-system calls that the library uses.
#include "libpal/os/posix/os_wrappers.h"

#include <sys/resource.h>
#include <unistd.h>

#include "libpal/os/assert.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_pid.h"

int32_t os_access(const char *path, int32_t mode)
{
    PL_CHK_ASSERT(path, -1);
    return access(path, mode);
}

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

const char *os_tmp_dir()
{
    return "/tmp";
}

int32_t os_stub_ok(void *arg)
{
    (void)arg;
    return 0;
}

int32_t os_stub_fail(void *arg)
{
    (void)arg;
    return -1;
}

int32_t os_default_ulimits()
{
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    os_umask(022);
    return 0;
}
