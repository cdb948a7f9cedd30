// Full-length socket reads and writes bounded by the connection's timeout,
// polled in short slices so that a stop request or an abort check ends
// blocked I/O promptly; and the line readers built on single-byte reads.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/os/assert.h"

constexpr int32_t READ_SLICE_MS = 300;
constexpr int32_t WRITE_SLICE_MS = 500;

static void set_code(net_conn *nc, int32_t code)
{
    os_set_verr(code);
    ERRP_SET(&nc->err, code, "%s", verr2str(code));
}

// The source of a send (a file, a pipe) ended before the count did. No
// errno tells that, so only the connection's error record does.
static void set_source_ended(net_conn *nc)
{
    ERRP_SET(&nc->err, VERR_EOF, "%s", verr2str(VERR_EOF));
}

static void set_errno(net_conn *nc, int32_t eno)
{
    ERRP_SET(&nc->err, os_verr_get(eno), "%s", os_strerror(eno));
    errno = eno;
}

static bool stop_requested(const net_conn *nc)
{
    return pl_atomic_load(nc->req_stop, std::memory_order_relaxed) != 0;
}

static bool abort_requested(const net_conn *nc)
{
    net_abort_check *a = nc->abort;
    if (!a) return false;
    if (pl_atomic_load(a->cancelled, std::memory_order_relaxed)) return true;
    return a->check && a->check(a->user, nc->timeout) != 0;
}

// Milliseconds to wait at now: a slice, cut to what is left of the timeout.
static int32_t slice_ms_at(const net_conn *nc, uint64_t start, uint64_t now, int32_t slice)
{
    if (nc->timeout < 0) return slice;
    uint64_t spent = now > start ? now - start : 0;
    if (spent >= static_cast<uint64_t>(nc->timeout)) return 0;
    uint64_t left = static_cast<uint64_t>(nc->timeout) - spent;
    return left < static_cast<uint64_t>(slice) ? static_cast<int32_t>(left) : slice;
}

static int32_t slice_ms(const net_conn *nc, uint64_t start, int32_t slice)
{
    return nc->timeout < 0 ? slice : slice_ms_at(nc, start, os_clock_ms(), slice);
}

static bool timed_out(const net_conn *nc, uint64_t start)
{
    return nc->timeout >= 0 && os_clock_ms() - start >= static_cast<uint64_t>(nc->timeout);
}

static int sock_fd(const net_conn *nc)
{
    return static_cast<int>(static_cast<os_socket>(nc->handle) - 1);
}

// A socket that waits in the kernel (net_sock_wait_in_kernel) blocks each
// call for at most *cur ms, the value of its timeout option opt; sets it to
// what is left of the connection's timeout when that is less than a slice
// (the one case where it changes; a millisecond when nothing is left, so
// that a call past the deadline does not wait), at now. True.
static bool kernel_slice(net_conn *nc, uint64_t start, uint64_t now, int32_t slice, int opt,
                         int32_t *cur)
{
    int32_t want = slice_ms_at(nc, start, now, slice);
    if (want <= 0) want = 1;
    if (want == *cur) return true;
    timeval tv{want / 1000, (want % 1000) * 1000};
    if (setsockopt(sock_fd(nc), SOL_SOCKET, opt, &tv, sizeof tv) == 0) *cur = want;
    return true;
}

// After a call of a socket that waits in the kernel found nothing to do
// (EAGAIN or a signal): true when it did wait (its slice is over, or nearly
// so), false when the socket evidently does not block and a wait must
// follow.
static bool waited_in_kernel(uint64_t call_start, int32_t slice)
{
    return os_clock_ms() - call_start + 20 >= static_cast<uint64_t>(slice);
}

// Receives until at least min bytes are in (taking up to max, as much as
// each receive gives), bounded by the connection's timeout.
static int32_t read_loop(net_conn *nc, uint8_t *p, size_t min, size_t max)
{
    if (nc->peer_closed) {
        set_code(nc, NET_ERR_PEER_CLOSED);
        return -1;
    }
    auto sock = static_cast<os_socket>(nc->handle);
    // One look at the clock per call: the wait's start, and the call's.
    const uint64_t start = os_clock_ms();
    uint64_t now = start;
    size_t done = 0;
    bool readable = false;
    for (bool first = true; done < min; first = false) {
        if (!first && nc->kernel_waits) now = os_clock_ms();
        const bool in_kernel = nc->kernel_waits && kernel_slice(nc, start, now, READ_SLICE_MS,
                                                                SO_RCVTIMEO, &nc->rcv_slice_ms);
        const uint64_t call_start = now;
        errno = 0;
        int32_t r = os_socket_recv(sock, p + done, max - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            readable = false;
            continue;
        }
        int eno = errno;
        if (r < 0) {
            set_errno(nc, eno);
            log_verb("socket_recv error [%d] [%s]\n", eno, os_strerror(eno));
            return -1;
        }
        // A blocking receive gives 0 only at the end of the stream.
        if ((readable || in_kernel) && eno == 0) {
            nc->peer_closed = 1;
            return static_cast<int32_t>(done);
        }
        if (in_kernel && waited_in_kernel(call_start, nc->rcv_slice_ms)) {
            if (stop_requested(nc) || abort_requested(nc)) {
                set_code(nc, NET_ERR_STOPPED);
                return -1;
            }
            if (timed_out(nc, start)) {
                set_code(nc, VERR_TIMEOUT);
                return static_cast<int32_t>(done);
            }
            continue;
        }
        for (;;) {
            if (stop_requested(nc) || abort_requested(nc)) {
                set_code(nc, NET_ERR_STOPPED);
                return -1;
            }
            int32_t w = os_socket_wait(sock, OS_SOCKET_READ, slice_ms(nc, start, READ_SLICE_MS));
            if (w < 0) {
                eno = errno;
                set_errno(nc, eno);
                log_verb("socket_wait error [%d] [%s]\n", eno, os_strerror(eno));
                return static_cast<int32_t>(done);
            }
            if (timed_out(nc, start)) {
                set_code(nc, VERR_TIMEOUT);
                return static_cast<int32_t>(done);
            }
            if (w & OS_SOCKET_READ) {
                readable = true;
                break;
            }
        }
    }
    return static_cast<int32_t>(done);
}

int32_t net_sock_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->type == NET_STDIO_TYPE) return static_cast<int32_t>(fread(buf, 1, len, stdin));
    return read_loop(nc, static_cast<uint8_t *>(buf), len, len);
}

// The write loop shared by the socket senders: step(done) moves bytes from
// position done and returns how many (> 0), 0 when the socket would block,
// -1 on an error (errno), or WRITE_SOURCE_ENDED when a file or pipe source
// has no more bytes. The count moved, short on a timeout, a closed peer or an ended
// source; -1 on an error or a stop request.
constexpr int32_t WRITE_SOURCE_ENDED = -2;

template <class Step> static int32_t write_loop(net_conn *nc, size_t len, Step step)
{
    if (nc->peer_closed) {
        set_code(nc, NET_ERR_PEER_CLOSED);
        return -1;
    }
    auto sock = static_cast<os_socket>(nc->handle);
    // One look at the clock per call: the wait's start (again after each
    // progress), and the call's.
    uint64_t start = os_clock_ms();
    uint64_t now = start;
    size_t done = 0;
    bool writable = false;
    bool moved = false;
    for (bool first = true; done < len; first = false) {
        if (!first) now = os_clock_ms();
        if (moved) {
            // The timeout bounds a wait without progress: a peer that keeps
            // taking data gets a large write whole however long it takes.
            start = now;
            moved = false;
        }
        const bool in_kernel = nc->kernel_waits && kernel_slice(nc, start, now, WRITE_SLICE_MS,
                                                                SO_SNDTIMEO, &nc->snd_slice_ms);
        const uint64_t call_start = now;
        errno = 0;
        int32_t r = step(done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            writable = false;
            moved = true;
            continue;
        }
        int eno = errno;
        if (r == WRITE_SOURCE_ENDED) {
            set_source_ended(nc);
            return static_cast<int32_t>(done);
        }
        if (r < 0) {
            set_errno(nc, eno);
            log_verb("socket_send error [%d] [%s]\n", eno, os_strerror(eno));
            return -1;
        }
        if (writable && eno == 0) {
            nc->peer_closed = 1;
            return static_cast<int32_t>(done);
        }
        if (in_kernel && waited_in_kernel(call_start, nc->snd_slice_ms)) {
            if (stop_requested(nc)) {
                set_code(nc, NET_ERR_STOPPED);
                return -1;
            }
            if (timed_out(nc, start)) {
                set_code(nc, VERR_TIMEOUT);
                return static_cast<int32_t>(done);
            }
            continue;
        }
        for (;;) {
            if (stop_requested(nc)) {
                set_code(nc, NET_ERR_STOPPED);
                return -1;
            }
            int32_t w = os_socket_wait(sock, OS_SOCKET_WRITE, slice_ms(nc, start, WRITE_SLICE_MS));
            if (w < 0) {
                eno = errno;
                set_errno(nc, eno);
                log_verb("socket_wait error [%d] [%s]\n", eno, os_strerror(eno));
                return -1;
            }
            if (timed_out(nc, start)) {
                set_code(nc, VERR_TIMEOUT);
                return static_cast<int32_t>(done);
            }
            if (w & OS_SOCKET_WRITE) {
                writable = true;
                break;
            }
        }
    }
    return static_cast<int32_t>(done);
}

int32_t net_sock_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->type == NET_STDIO_TYPE) {
        fwrite(buf, 1, len, stdout);
        fflush(stdout);
        return static_cast<int32_t>(len);
    }
    auto sock = static_cast<os_socket>(nc->handle);
    auto *p = static_cast<const uint8_t *>(buf);
    return write_loop(nc, len, [&](size_t done) { return os_socket_send(sock, p + done, len - done); });
}

// One send with flags: the count, 0 when the socket would block, -1.
static int32_t send_flags(os_socket sock, const void *p, size_t len, int flags)
{
    ssize_t r = ::send(static_cast<int>(sock - 1), p, len, flags | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int32_t>(r);
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

int32_t net_sock_write_more(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK_ALT_TYPE) return net_sock_write(nc, buf, len);
    auto sock = static_cast<os_socket>(nc->handle);
    auto *p = static_cast<const uint8_t *>(buf);
    return write_loop(nc, len,
                      [&](size_t done) { return send_flags(sock, p + done, len - done, MSG_MORE); });
}

int32_t net_sock_wait_in_kernel(net_conn *nc)
{
    PL_CHK_ASSERT(nc, -1);
    if ((nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK_ALT_TYPE) || !nc->handle || nc->ssl) {
        set_code(nc, VERR_NOT_SUPPORTED);
        return -1;
    }
    if (nc->kernel_waits) return 0;
    const int fd = sock_fd(nc);
    timeval rcv{0, READ_SLICE_MS * 1000}, snd{0, WRITE_SLICE_MS * 1000};
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        set_errno(nc, errno);
        return -1;
    }
    nc->rcv_slice_ms = READ_SLICE_MS;
    nc->snd_slice_ms = WRITE_SLICE_MS;
    nc->kernel_waits = 1;
    return 0;
}

bool net_sock_can_sendfile(const net_conn *nc)
{
    return nc && (nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK_ALT_TYPE) && nc->handle &&
           (!nc->ssl || nc->ssl_sendfile);
}

int32_t net_sock_sendfile(net_conn *nc, int fd, int64_t offset, size_t len)
{
    PL_CHK_ASSERT(nc && fd >= 0 && len <= INT32_MAX, -1);
    if (!net_sock_can_sendfile(nc)) {
        set_code(nc, VERR_NOT_SUPPORTED);
        return -1;
    }
    if (nc->ssl) return nc->ssl_sendfile(nc, fd, offset, len);
    const int out = static_cast<int>(static_cast<os_socket>(nc->handle) - 1);
    off_t pos = static_cast<off_t>(offset);
    return write_loop(nc, len, [&](size_t done) -> int32_t {
        ssize_t r = sendfile(out, fd, offset < 0 ? nullptr : &pos, len - done);
        if (r > 0) return static_cast<int32_t>(r);
        if (r == 0) return WRITE_SOURCE_ENDED;
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    });
}

bool net_sock_can_splice(const net_conn *nc)
{
    return nc && (nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK_ALT_TYPE) && nc->handle &&
           !nc->ssl;
}

int32_t net_sock_splice(net_conn *nc, int pipe_fd, size_t len, bool more)
{
    PL_CHK_ASSERT(nc && pipe_fd >= 0 && len <= INT32_MAX, -1);
    if (!net_sock_can_splice(nc)) {
        set_code(nc, VERR_NOT_SUPPORTED);
        return -1;
    }
    const int out = sock_fd(nc);
    const unsigned flags = more ? SPLICE_F_MORE : 0u;
    return write_loop(nc, len, [&](size_t done) -> int32_t {
        ssize_t r = splice(pipe_fd, nullptr, out, nullptr, len - done, flags);
        if (r > 0) return static_cast<int32_t>(r);
        if (r == 0) return WRITE_SOURCE_ENDED;
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    });
}

int32_t net_read_min(net_conn *nc, void *buf, size_t min, size_t max)
{
    PL_CHK_ASSERT(nc && (buf || !max) && min <= max && max <= INT32_MAX, -1);
    if (nc->ssl || (nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK_ALT_TYPE))
        return net_read(nc, buf, min);
    return read_loop(nc, static_cast<uint8_t *>(buf), min, max);
}

// ---- line readers ----

int32_t net_getc(net_conn *nc, int32_t *got)
{
    uint8_t c = 0;
    int32_t r = net_read(nc, &c, 1);
    if (r < 0) {
        if (got) *got = 0;
        return -1;
    }
    if (r == 0) {
        if (got) *got = 0;
        return 0;
    }
    if (got) *got = 1;
    return c;
}

// Waits (the connection timeout) for a client of a pipe server; net_pipe.cpp.
bool npipe_accept(net_conn *nc);

static int32_t read_line(net_conn *nc, char *buf, size_t size, bool lf_ends)
{
    PL_CHK_ASSERT(nc && buf && size, -1);
    buf[0] = '\0';
    if (nc->type == NET_PIPE_SRV_TYPE && !npipe_accept(nc)) return 0;
    int32_t got = 0;
    int32_t c = net_getc(nc, &got);
    if (c < 0) return -1;
    if (!got) return 0;
    if ((lf_ends && c == '\n') || c == '\0') return 1;
    size_t n = 0;
    bool overflow = false;
    for (;;) {
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            overflow = true;
        c = net_getc(nc, &got);
        if (c < 0 || !got) break;
        if ((lf_ends && c == '\n') || c == '\0') break;
    }
    if (overflow) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    size_t w = 0;
    for (size_t i = 0; i < n; i++)
        if (buf[i] != '\r') buf[w++] = buf[i];
    buf[w] = '\0';
    return static_cast<int32_t>(w);
}

int32_t net_gets(net_conn *nc, char *buf, size_t size)
{
    return read_line(nc, buf, size, true);
}

int32_t net_read_until_nul(net_conn *nc, char *buf, size_t size)
{
    return read_line(nc, buf, size, false);
}

int32_t net_read_some(net_conn *nc, void *buf, size_t len, int32_t short_timeout_ms)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (len == 0) return 0;
    auto *p = static_cast<uint8_t *>(buf);
    int32_t r = net_read(nc, p, 1);
    if (r <= 0) return r < 0 ? -1 : 0;
    if (len == 1) return 1;
    int32_t saved = nc->timeout;
    nc->timeout = short_timeout_ms;
    r = net_read(nc, p + 1, len - 1);
    nc->timeout = saved;
    return r < 0 ? r : r + 1;
}
