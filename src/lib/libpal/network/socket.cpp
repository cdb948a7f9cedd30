// Sockets over the operating system's calls. Handles are descriptor + 1.
#include "libpal/network/socket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/network/resolve.h"
#include "libpal/os/assert.h"

// A failed check that is logged like a checked assertion, after which the
// caller goes on.
#define NET_CHK_NOTE(expr)                                                                         \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,                \
                        "expr[%s]: chk_assert failed\n", #expr);                                   \
            pl_dump_stack();                                                                       \
        }                                                                                          \
    } while (0)

namespace
{

inline int fd_of(os_socket sock)
{
    return static_cast<int>(sock - 1);
}

// Kernel lengths are int-sized; longer requests move what fits.
inline size_t clamp_len(size_t len)
{
    return len > INT_MAX ? size_t(INT_MAX) : len;
}

int32_t kind_of(int32_t type)
{
    switch (type & 0xff00) {
    case OS_SOCKET_KIND_STREAM:
        return SOCK_STREAM;
    case OS_SOCKET_KIND_DGRAM:
        return SOCK_DGRAM;
    case OS_SOCKET_KIND_RAW:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// Transfer results: would-block, EINTR and end of stream are all 0.
int32_t xfer_result(ssize_t r)
{
    if (r >= 0) return static_cast<int32_t>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
}

bool set_int_opt(os_socket sock, int level, int name, int value)
{
    return setsockopt(fd_of(sock), level, name, &value, sizeof(value)) == 0;
}

bool get_int_opt(os_socket sock, int level, int name, int *value)
{
    socklen_t len = sizeof(*value);
    if (getsockopt(fd_of(sock), level, name, value, &len) == 0) return true;
    *value = 0;
    return false;
}

} // namespace

static int32_t os_socket_proto(int32_t type, int32_t family, int32_t *domain)
{
    *domain = family == OS_IPADDR_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    switch (type & 0xff) {
    case OS_SOCKET_PROTO_TCP:
        return IPPROTO_TCP;
    case OS_SOCKET_PROTO_UDP:
        return IPPROTO_UDP;
    case OS_SOCKET_PROTO_ICMP:
        if (family == OS_IPADDR_FAMILY_IPV4) return IPPROTO_ICMP;
        if (family == OS_IPADDR_FAMILY_IPV6) return IPPROTO_ICMPV6;
        return -1;
    default:
        return -1;
    }
}

os_socket os_socket_init(int32_t type, int32_t family)
{
    PL_CHK_ASSERT(type, 0);
    int32_t t = kind_of(type), p, domain;
    if (family == OS_IPADDR_FAMILY_UNIX) {
        domain = AF_UNIX;
        p = 0;
    } else {
        p = os_socket_proto(type, family, &domain);
    }
    NET_CHK_NOTE(t >= 0 && p >= 0);
    int fd = -1;
    if (t >= 0 && p >= 0)
        fd = socket(domain, t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    else
        errno = EINVAL;
    PL_CHK_ASSERT(fd >= 0, 0);
    return static_cast<os_socket>(fd) + 1;
}

bool os_socket_pair(int32_t type, os_socket pair[2])
{
    PL_CHK_ASSERT(type && pair, false);
    int32_t t = (type >= 0x100 && type < 0x400) ? kind_of(type) : -1;
    PL_CHK_ASSERT(t >= 0, false);
    int fds[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    pair[0] = static_cast<os_socket>(fds[0]) + 1;
    pair[1] = static_cast<os_socket>(fds[1]) + 1;
    return true;
}

bool os_socket_ctrl(os_socket sock, unsigned long code, intptr_t arg)
{
    PL_CHK_ASSERT(sock, false);
    int fd = fd_of(sock);
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        fl = arg ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
        return fcntl(fd, F_SETFL, fl) == 0;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        bool *pis_block = reinterpret_cast<bool *>(arg);
        PL_CHK_ASSERT(pis_block, false);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        *pis_block = (fl & O_NONBLOCK) == 0;
        return true;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
        return set_int_opt(sock, SOL_SOCKET, SO_RCVBUF, static_cast<int>(arg));
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE: {
        int *pbuff_size = reinterpret_cast<int *>(arg);
        PL_CHK_ASSERT(pbuff_size, false);
        return get_int_opt(sock, SOL_SOCKET, SO_RCVBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
        return set_int_opt(sock, SOL_SOCKET, SO_SNDBUF, static_cast<int>(arg));
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int *pbuff_size = reinterpret_cast<int *>(arg);
        PL_CHK_ASSERT(pbuff_size, false);
        return get_int_opt(sock, SOL_SOCKET, SO_SNDBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
        return set_int_opt(sock, IPPROTO_TCP, TCP_NODELAY, static_cast<int>(arg));
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        bool *penable = reinterpret_cast<bool *>(arg);
        PL_CHK_ASSERT(penable, false);
        int v = 0;
        bool ok = get_int_opt(sock, IPPROTO_TCP, TCP_NODELAY, &v);
        *penable = ok && v != 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL:
        return set_int_opt(sock, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(arg));
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
        return set_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, static_cast<int>(arg));
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
        // the option number of the no-signal send flag; Linux has no such option
        return set_int_opt(sock, SOL_SOCKET, 0x4000, static_cast<int>(arg));
    case OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE:
        return set_int_opt(sock, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(arg));
    case OS_SOCKET_CTRL_SET_KEEPALIVE_CNT:
        return set_int_opt(sock, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(arg));
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char *group = reinterpret_cast<const char *>(arg);
        os_ipv4 v4;
        if (!group || !os_ipv4_cstr_set(&v4, group)) return false;
        struct ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        memcpy(&mreq.imr_multiaddr, v4.addr, 4);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    default:
        log_error("unknown socket ctrl: %lu\n", code);
        return false;
    }
}

int32_t os_socket_connect(os_socket sock, const os_ipaddr *addr)
{
    PL_CHK_ASSERT(sock && addr, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    socklen_t len = os_sockaddr_load(&ss, addr);
    if (!len) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (connect(fd_of(sock), reinterpret_cast<struct sockaddr *>(&ss), len) == 0) return 1;
    switch (errno) {
    case EISCONN:
        return 1;
    case EINPROGRESS:
    case EAGAIN:
    case EINTR:
        return 0;
    default:
        return -1;
    }
}

void os_socket_reuse_addr_port(os_socket sock)
{
    if (!set_int_opt(sock, SOL_SOCKET, SO_REUSEADDR, 1))
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "reuseaddr: error: ");
    if (!set_int_opt(sock, SOL_SOCKET, SO_REUSEPORT, 1))
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "reuseport: error: ");
}

bool os_socket_bind(os_socket sock, const os_ipaddr *addr)
{
    PL_CHK_ASSERT(sock && addr, false);
    struct sockaddr_storage ss;
    socklen_t len = os_sockaddr_load(&ss, addr);
    if (!len) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (ss.ss_family == AF_INET6 && !set_int_opt(sock, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "set only ipv6 error: ");
    return bind(fd_of(sock), reinterpret_cast<struct sockaddr *>(&ss), len) == 0;
}

bool os_socket_listen(os_socket sock, int32_t backlog)
{
    PL_CHK_ASSERT(sock, false);
    return listen(fd_of(sock), backlog) == 0;
}

os_socket os_socket_accept(os_socket sock, os_ipaddr *peer)
{
    PL_CHK_ASSERT(sock, 0);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    int fd = accept4(fd_of(sock), reinterpret_cast<struct sockaddr *>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return 0;
    os_socket h = static_cast<os_socket>(fd) + 1;
    set_int_opt(h, IPPROTO_TCP, TCP_NODELAY, 1); // not every socket has it
    if (peer) os_sockaddr_save(peer, &ss, len);
    return h;
}

static bool sock_name(os_socket sock, os_ipaddr *addr, bool peer)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    if ((peer ? getpeername(fd_of(sock), sa, &len) : getsockname(fd_of(sock), sa, &len)) != 0)
        return false;
    if (!addr) return true;
    return os_sockaddr_save(addr, &ss, len) != 0;
}

bool os_socket_local(os_socket sock, os_ipaddr *addr)
{
    PL_CHK_ASSERT(sock, false);
    return sock_name(sock, addr, false);
}

bool os_socket_peer(os_socket sock, os_ipaddr *addr)
{
    PL_CHK_ASSERT(sock, false);
    return sock_name(sock, addr, true);
}

bool os_socket_kill(os_socket sock, int32_t how)
{
    PL_CHK_ASSERT(sock, false);
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(fd_of(sock), h) == 0) return true;
    int eno = errno;
    LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO,
               "kill: %p failed, eno: %d error: ", reinterpret_cast<void *>(sock), eno);
    return false;
}

bool os_socket_exit(os_socket sock)
{
    PL_CHK_ASSERT(sock, false);
    if (close(fd_of(sock)) == 0) return true;
    int eno = errno;
    log_error("close: %p failed, errno: %d\n", reinterpret_cast<void *>(sock), eno);
    errno = eno;
    return false;
}

int32_t os_socket_recv(os_socket sock, void *data, size_t len)
{
    PL_CHK_ASSERT(sock && data, -1);
    if (!len) return 0;
    return xfer_result(recv(fd_of(sock), data, clamp_len(len), 0));
}

int32_t os_socket_send(os_socket sock, const void *data, size_t len)
{
    PL_CHK_ASSERT(sock && data, -1);
    if (!len) return 0;
    return xfer_result(send(fd_of(sock), data, clamp_len(len), 0));
}

int32_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len)
{
    PL_CHK_ASSERT(sock && data, -1);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t slen = sizeof(ss);
    ssize_t r = recvfrom(fd_of(sock), data, clamp_len(len), 0,
                         reinterpret_cast<struct sockaddr *>(&ss), &slen);
    if (r >= 0 && from) os_sockaddr_save(from, &ss, slen); // no address: from is cleared
    return xfer_result(r);
}

int32_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len)
{
    PL_CHK_ASSERT(sock && addr && data, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    if (!len) return 0;
    struct sockaddr_storage ss;
    socklen_t slen = os_sockaddr_load(&ss, addr);
    if (!slen) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return xfer_result(sendto(fd_of(sock), data, clamp_len(len), 0,
                              reinterpret_cast<struct sockaddr *>(&ss), slen));
}

int32_t os_socket_recvv(os_socket sock, const struct iovec *list, int32_t size)
{
    PL_CHK_ASSERT(sock && list && size, -1);
    return xfer_result(readv(fd_of(sock), list, size));
}

int32_t os_socket_sendv(os_socket sock, const struct iovec *list, int32_t size)
{
    PL_CHK_ASSERT(sock && list && size, -1);
    return xfer_result(writev(fd_of(sock), list, size));
}

int32_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int32_t size)
{
    PL_CHK_ASSERT(sock && list && size, -1);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = static_cast<size_t>(size);
    ssize_t r = recvmsg(fd_of(sock), &msg, 0);
    if (r >= 0 && from) os_sockaddr_save(from, &ss, msg.msg_namelen);
    return xfer_result(r);
}

int32_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list,
                         int32_t size)
{
    PL_CHK_ASSERT(sock && addr && list && size, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    socklen_t slen = os_sockaddr_load(&ss, addr);
    if (!slen) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &ss;
    msg.msg_namelen = slen;
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = static_cast<size_t>(size);
    return xfer_result(sendmsg(fd_of(sock), &msg, 0));
}

int32_t os_socket_wait(os_socket sock, int32_t flags, int32_t timeout_ms)
{
    return os_socket_wait_impl(sock, flags, timeout_ms);
}

// poll() rather than select(): descriptors of any value work.
int32_t os_socket_wait_impl(os_socket sock, int32_t flags, int32_t timeout_ms)
{
    PL_CHK_ASSERT(sock, -1);
    struct pollfd pfd;
    pfd.fd = fd_of(sock);
    pfd.events = static_cast<short>(((flags & OS_SOCKET_READ) ? POLLIN : 0) |
                                    ((flags & OS_SOCKET_WRITE) ? POLLOUT : 0));
    pfd.revents = 0;
    int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) return 0;
    if (r > 0 && (pfd.revents & POLLNVAL)) {
        errno = EBADF;
        r = -1;
    }
    PL_CHK_ASSERT(r >= 0, -1);
    int err = 0;
    socklen_t elen = sizeof(err);
    if (r == 0) {
        if (getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    // A pending error shows as POLLERR; a write wait may also be a connect
    // that completed, whose outcome only SO_ERROR tells. A plain read wait
    // that saw data needs no further system call.
    if ((pfd.revents & POLLERR) || (flags & OS_SOCKET_WRITE)) {
        if (getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    // what select() would call ready: hang-up and errors make a socket
    // readable, errors make it writable
    int32_t out = 0;
    if ((flags & OS_SOCKET_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        out |= OS_SOCKET_READ;
    if ((flags & OS_SOCKET_WRITE) && (pfd.revents & (POLLOUT | POLLERR))) out |= OS_SOCKET_WRITE;
    return out;
}

static bool xfer_all(os_socket sock, char *data, size_t len, bool recving)
{
    size_t done = 0;
    bool waited = false;
    while (done < len) {
        int32_t r = recving ? os_socket_recv(sock, data + done, len - done)
                            : os_socket_send(sock, data + done, len - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            waited = false;
            continue;
        }
        if (r < 0) break;
        if (waited) break; // ready, yet nothing moved: the peer has closed
        if (os_socket_wait_impl(sock, recving ? OS_SOCKET_READ : OS_SOCKET_WRITE, -1) < 1) break;
        waited = true;
    }
    return done == len;
}

bool os_socket_recv_all(os_socket sock, void *data, size_t len)
{
    PL_CHK_ASSERT(sock && data, false);
    return xfer_all(sock, static_cast<char *>(data), len, true);
}

bool os_socket_send_all(os_socket sock, const void *data, size_t len)
{
    PL_CHK_ASSERT(sock && data, false);
    return xfer_all(sock, const_cast<char *>(static_cast<const char *>(data)), len, false);
}

os_socket os_udp_open(const char *host, int32_t port)
{
    PL_CHK_ASSERT(host, 0);
    char port_text[32];
    snprintf(port_text, sizeof(port_text), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &found);
    const addrinfo_ptr res(found);
    if (rc != 0 || !res) {
        if (rc != EAI_SYSTEM) errno = ENOENT; // EAI_SYSTEM leaves the system's errno
        LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "failed to resolve name %s port %s error: ", host,
                   port_text);
        return 0;
    }
    os_socket h = 0;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0) {
        if (connect(fd, res->ai_addr, res->ai_addrlen) == 0)
            h = static_cast<os_socket>(fd) + 1;
        else
            close(fd);
    }
    return h;
}

void os_udp_close(os_socket sock)
{
    close(fd_of(sock));
}

int32_t os_udp_send(os_socket sock, const void *data, size_t len)
{
    return static_cast<int32_t>(send(fd_of(sock), data, clamp_len(len), 0));
}
