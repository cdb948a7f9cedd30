// The "file" driver: the operating system's files and block devices.
#include "libpal/os/os_file_local.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "libpal/os/assert.h"

namespace {

inline int fd_of(void *file) { return int(reinterpret_cast<intptr_t>(file) - 1); }

int local_open_flags(uint32_t flags)
{
    int os;
    if (flags & PL_OF_RO)
        os = O_RDONLY;
    else if (flags & PL_OF_WO)
        os = O_WRONLY;
    else if (flags & PL_OF_RW)
        os = O_RDWR;
    else
        os = O_RDONLY;
    if (flags & PL_OF_CREAT)
        os |= O_CREAT;
    if (flags & PL_OF_EXCL)
        os |= O_EXCL;
    if (flags & PL_OF_APPEND)
        os |= O_APPEND;
    if (flags & PL_OF_TRUNC)
        os |= O_TRUNC;
    if (flags & PL_OF_SYNC)
        os |= O_SYNC;
    if (flags & PL_OF_DIRECT)
        os |= O_DIRECT;
    return os | O_LARGEFILE | O_NONBLOCK;
}

} // namespace

void *os_local_file_init(const char *path, uint32_t flags)
{
    PL_CHK_ASSERT(path, nullptr);
    int fd = open(path, local_open_flags(flags), (flags & PL_OF_CREAT) ? 0644 : 0);
    if (fd < 0)
        return nullptr;
    return reinterpret_cast<void *>(intptr_t(fd) + 1);
}

bool os_local_file_exit(void *file)
{
    PL_CHK_ASSERT(file, false);
    return close(fd_of(file)) == 0;
}

int32_t os_local_file_read(void *file, void *data, uint32_t len)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(read(fd_of(file), data, len));
}

int32_t os_local_file_pread(void *file, void *data, uint32_t len, int64_t off)
{
    PL_CHK_ASSERT(file && data, -1);
    return int32_t(pread64(fd_of(file), data, len, off));
}

const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .pread = os_local_file_pread,
};
