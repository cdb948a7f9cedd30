// Named pipes over two FIFOs in the temporary directory.
#include "libpal/os/posix/name_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

const char *os_tmp_dir()
{
    return "/tmp";
}

int32_t os_stub_ok()
{
    return 0;
}

int32_t os_stub_fail()
{
    return -1;
}

static char *pipe_path(const char *name, int32_t n)
{
    char *p = nullptr;
    if (os_asprintf(&p, "%s/%s_%d", os_tmp_dir(), name, n) < 0) return nullptr;
    return p;
}

static void close_fd(int32_t *h)
{
    if (*h) close(*h - 1);
    *h = 0;
}

// mkfifo, or an existing FIFO of that name; anything else there refuses it.
static bool make_fifo(const char *path)
{
    if (mkfifo(path, 0600) == 0) return true;
    struct stat st;
    if (errno == EEXIST && lstat(path, &st) == 0 && S_ISFIFO(st.st_mode)) return true;
    log_error_eno("mkfifo [%s] error: ", path);
    return false;
}

os_name_pipe_srv *os_name_pipe_srv_open(const char *name)
{
    PL_CHK_ASSERT(name && *name, nullptr);
    auto *s = static_cast<os_name_pipe_srv *>(os_malloc0(sizeof(os_name_pipe_srv)));
    if (!s) return nullptr;
    s->path0 = pipe_path(name, 0);
    s->path1 = pipe_path(name, 1);
    if (!s->path0 || !s->path1 || !make_fifo(s->path0) || !make_fifo(s->path1)) {
        os_name_pipe_srv_close(s);
        return nullptr;
    }
    return s;
}

bool os_name_pipe_srv_accept(os_name_pipe_srv *srv, int32_t timeout_ms)
{
    PL_CHK_ASSERT(srv, false);
    if (srv->rfd && srv->wfd) return true;
    if (!srv->rfd) {
        // A non-blocking open for reading succeeds at once and lets the
        // client's open for writing through.
        int fd = open(srv->path0, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            log_error_eno("open [%s] error: ", srv->path0);
            return false;
        }
        srv->rfd = fd + 1;
    }
    // The write end opens once the client waits on its read end.
    uint64_t start = os_clock_ms();
    for (;;) {
        int fd = open(srv->path1, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            int fl = fcntl(fd, F_GETFL);
            if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            srv->wfd = fd + 1;
            return true;
        }
        if (errno != ENXIO) {
            log_error_eno("open [%s] error: ", srv->path1);
            return false;
        }
        if (timeout_ms >= 0 && os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms))
            return false;
        os_sleep_ms(10);
    }
}

void os_name_pipe_srv_disconnect(os_name_pipe_srv *srv)
{
    if (!srv) return;
    close_fd(&srv->rfd);
    close_fd(&srv->wfd);
}

static int32_t read_wait(int32_t h, void *buf, size_t len, int32_t timeout_ms)
{
    if (!h) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p = {h - 1, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    ssize_t n;
    do {
        n = read(h - 1, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return 0;
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

static int32_t write_all(int32_t h, const void *buf, size_t len)
{
    if (!h) {
        errno = EBADF;
        return -1;
    }
    auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(h - 1, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(len);
}

int32_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, int32_t timeout_ms)
{
    PL_CHK_ASSERT(srv && buf && len <= INT32_MAX, -1);
    return read_wait(srv->rfd, buf, len, timeout_ms);
}

int32_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *buf, size_t len)
{
    PL_CHK_ASSERT(srv && buf && len <= INT32_MAX, -1);
    return write_all(srv->wfd, buf, len);
}

void os_name_pipe_srv_close(os_name_pipe_srv *srv)
{
    if (!srv) return;
    os_name_pipe_srv_disconnect(srv);
    os_free(srv->path0);
    os_free(srv->path1);
    os_free(srv);
}

os_name_pipe_cli *os_name_pipe_cli_open(const char *name)
{
    PL_CHK_ASSERT(name && *name, nullptr);
    char *p0 = pipe_path(name, 0);
    char *p1 = pipe_path(name, 1);
    os_name_pipe_cli *c = nullptr;
    int wfd = -1, rfd = -1;
    if (p0 && p1) {
        wfd = open(p0, O_WRONLY | O_CLOEXEC);
        if (wfd < 0) log_debug("open [%s] error: %s", p0, os_strerror_last());
    }
    if (wfd >= 0) {
        rfd = open(p1, O_RDONLY | O_CLOEXEC);
        if (rfd < 0) log_debug("open [%s] error: %s", p1, os_strerror_last());
    }
    if (wfd >= 0 && rfd >= 0) c = static_cast<os_name_pipe_cli *>(os_malloc0(sizeof(*c)));
    if (c) {
        c->wfd = wfd + 1;
        c->rfd = rfd + 1;
    } else {
        if (wfd >= 0) close(wfd);
        if (rfd >= 0) close(rfd);
    }
    os_free(p0);
    os_free(p1);
    return c;
}

int32_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len, int32_t timeout_ms)
{
    PL_CHK_ASSERT(cli && buf && len <= INT32_MAX, -1);
    return read_wait(cli->rfd, buf, len, timeout_ms);
}

int32_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *buf, size_t len)
{
    PL_CHK_ASSERT(cli && buf && len <= INT32_MAX, -1);
    return write_all(cli->wfd, buf, len);
}

void os_name_pipe_cli_close(os_name_pipe_cli *cli)
{
    if (!cli) return;
    close_fd(&cli->wfd);
    close_fd(&cli->rfd);
    os_free(cli);
}
