// A file driver for tests that serves "short:<path>" with reads of at most
// 1000 bytes, like a pipe or a network file, and "shortfail:<path>" that
// fails its third read.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "libpal/os/os_file.h"

namespace hash_test {

struct short_handle {
    int fd;
    int reads;
    bool fail;
};

inline void *short_init(const char *name, uint32_t)
{
    const bool fail = strncmp(name, "shortfail:", 10) == 0;
    int fd = open(strchr(name, ':') + 1, O_RDONLY);
    if (fd < 0)
        return nullptr;
    return new short_handle{fd, 0, fail};
}

inline bool short_exit(void *h)
{
    auto *s = static_cast<short_handle *>(h);
    close(s->fd);
    delete s;
    return true;
}

inline int32_t short_read(void *h, void *buf, uint32_t len)
{
    auto *s = static_cast<short_handle *>(h);
    if (s->fail && ++s->reads >= 3) {
        errno = EIO;
        return -1;
    }
    return int32_t(read(s->fd, buf, len < 1000 ? len : 1000));
}

inline const os_file_ops short_ops = {
    .name = "short",
    .init = short_init,
    .exit = short_exit,
    .read = short_read,
};

inline const os_file_ops *short_resolve(const char *name)
{
    if (strncmp(name, "short:", 6) == 0 || strncmp(name, "shortfail:", 10) == 0)
        return &short_ops;
    return nullptr;
}

// Registers the driver once per process.
inline void short_driver_register()
{
    static const os_file_resolver resolver = {"short", short_resolve};
    static const int rc = os_file_add_resolver(&resolver);
    (void)rc;
}

} // namespace hash_test
