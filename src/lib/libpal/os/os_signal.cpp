// Signals, child reaping and descriptor reading.
#include "libpal/os/os_signal.h"

#include <unistd.h>

#include <cerrno>

#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_buf.h"

int32_t os_reap_children()
{
    return os_detached_reap();
}

char *os_fd_read_all(int32_t fd)
{
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    char chunk[4096];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (str_buf_append(b, chunk, static_cast<size_t>(r)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    return str_buf_detach_dup(b);
}
