// The named-pipe and serial-port connection types.
//
// The pipe objects read and write with plain blocking calls; the connection's
// timeout is kept here by waiting on the descriptor before every read, and a
// server with a timeout waits for its client without blocking in open().
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/os/posix/os_wrappers.h"

namespace
{

// Waits up to timeout_ms (< 0: no limit) for fd to become readable: 1 when
// it is (or the writer has gone), 0 on timeout, -1 on error.
int32_t wait_readable(int32_t fd, int32_t timeout_ms)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    uint64_t deadline = timeout_ms < 0 ? 0 : os_clock_ms() + uint64_t(timeout_ms);
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            uint64_t now = os_clock_ms();
            wait = now >= deadline ? 0 : int(deadline - now);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// Opens a FIFO end without blocking and without following a link, accepting
// only a FIFO of this user with mode 0600; the descriptor or -1.
int32_t open_fifo_nb(const char *path, int flags)
{
    if (os_name_pipe_check_path(path) != 0) return -1;
    int fd;
    do
        fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (os_name_pipe_check_fd(fd, path) != 0) {
        int eno = errno;
        close(fd);
        errno = eno;
        return -1;
    }
    return fd;
}

bool set_blocking(int32_t fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Waits up to timeout_ms for a client of a server that has none. A reader
// held on "_0" lets the client's first open through; the client then waits
// as the reader of "_1", which a non-blocking open for writing notices. On
// timeout nothing stays open: a client caught half-way is taken by the next
// wait, since it keeps its own ends of both pipes open.
bool timed_accept(os_name_pipe_srv *srv, int32_t timeout_ms)
{
    int32_t rfd = open_fifo_nb(srv->path0, O_RDONLY);
    if (rfd < 0) {
        log_error_eno("open [%s] error: ", srv->path0);
        return false;
    }
    uint64_t deadline = os_clock_ms() + uint64_t(timeout_ms);
    for (;;) {
        int32_t wfd = open_fifo_nb(srv->path1, O_WRONLY);
        if (wfd >= 0) {
            if (set_blocking(rfd) && set_blocking(wfd)) {
                srv->read_fd = rfd;
                srv->write_fd = wfd;
                return true;
            }
            log_error_eno("fcntl [%s] error: ", srv->path1);
            close(wfd);
            break;
        }
        if (errno != ENXIO) {
            log_error_eno("open [%s] error: ", srv->path1);
            break;
        }
        if (os_clock_ms() >= deadline) break;
        os_sleep_ms(10);
    }
    close(rfd);
    return false;
}

template <typename End, typename Write>
int32_t write_all(End *end, const void *buf, size_t len, Write write_fn)
{
    PL_CHK_ASSERT(end && buf && len <= INT32_MAX, -1);
    const auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        int32_t n = write_fn(end, p + done, uint32_t(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += size_t(n);
    }
    return int32_t(len);
}

} // namespace

bool npipe_accept(net_conn *nc)
{
    auto *srv = reinterpret_cast<os_name_pipe_srv *>(nc->handle);
    PL_CHK_ASSERT(srv, false);
    if (srv->read_fd >= 0 && srv->write_fd >= 0) return true;
    if (nc->timeout < 0) return os_name_pipe_srv_accept(srv);
    return timed_accept(srv, nc->timeout);
}

int32_t npipe_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && buf && len <= INT32_MAX, -1);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto *srv = reinterpret_cast<os_name_pipe_srv *>(nc->handle);
        PL_CHK_ASSERT(srv, -1);
        if (os_stub_ok(srv) != 0) return 0;
        int32_t r = wait_readable(srv->read_fd, nc->timeout);
        if (r > 0) {
            do
                r = os_name_pipe_srv_read(srv, buf, uint32_t(len));
            while (r < 0 && errno == EINTR);
        }
        if (r < 0) {
            log_verb("os_name_pipe_srv_read error: %s", os_strerror_last());
            return 0;
        }
        return r;
    }
    PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
    auto *cli = reinterpret_cast<os_name_pipe_cli *>(nc->handle);
    PL_CHK_ASSERT(cli, -1);
    int32_t r = wait_readable(cli->read_fd, nc->timeout);
    if (r <= 0) return r;
    do
        r = os_name_pipe_cli_read(cli, buf, uint32_t(len));
    while (r < 0 && errno == EINTR);
    return r;
}

int32_t npipe_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc, -1);
    if (nc->type == NET_PIPE_SRV_TYPE)
        return write_all(reinterpret_cast<os_name_pipe_srv *>(nc->handle), buf, len,
                         os_name_pipe_srv_write);
    PL_ASSERT(nc->type == NET_PIPE_CLI_TYPE);
    return write_all(reinterpret_cast<os_name_pipe_cli *>(nc->handle), buf, len,
                     os_name_pipe_cli_write);
}

int32_t net_serial_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && len <= INT32_MAX, -1);
    return os_serial_read(static_cast<int32_t>(nc->handle), buf, uint32_t(len), nc->timeout);
}

int32_t net_serial_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && len <= INT32_MAX, -1);
    return os_serial_write(static_cast<int32_t>(nc->handle), buf, uint32_t(len));
}
