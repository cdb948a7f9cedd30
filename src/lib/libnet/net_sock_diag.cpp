// The bytes of a TCP connection still on their way to the receiving
// program, looked up in the kernel's socket table (NETLINK_SOCK_DIAG) by the
// connection's two ends.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libnet/net_conn.h"
#include "libpal/memory/unique.h"

namespace
{

// Fills the address of an inet_diag id from a socket address (IPv4 in the
// first word); false for another family.
bool put_addr(const sockaddr_storage &a, __be32 addr[4], __be16 *port)
{
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        memset(addr, 0, 16);
        addr[0] = v4.sin_addr.s_addr;
        *port = v4.sin_port;
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        memcpy(addr, &v6.sin6_addr, 16);
        *port = v6.sin6_port;
        return true;
    }
    return false;
}

struct diag_request {
    nlmsghdr nh;
    inet_diag_req_v2 req;
};

// The queues of the TCP socket whose own end is `self` and whose peer is
// `other`: 1 found, 0 no such socket, -1 the table could not be asked.
int32_t queues_of(int nl, const sockaddr_storage &self, const sockaddr_storage &other,
                  uint32_t *rqueue, uint32_t *wqueue)
{
    diag_request q{};
    q.nh.nlmsg_len = sizeof q;
    q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.nh.nlmsg_flags = NLM_F_REQUEST;
    q.req.sdiag_family = static_cast<uint8_t>(self.ss_family);
    q.req.sdiag_protocol = IPPROTO_TCP;
    q.req.idiag_states = ~0u;
    q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (self.ss_family != other.ss_family ||
        !put_addr(self, q.req.id.idiag_src, &q.req.id.idiag_sport) ||
        !put_addr(other, q.req.id.idiag_dst, &q.req.id.idiag_dport))
        return 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof q))
        return -1;
    alignas(nlmsghdr) uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        int32_t found = 0;
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                // Mostly ENOENT: no socket with these ends.
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                return err->error == -ENOENT || err->error == 0 ? 0 : -1;
            }
            if (h->nlmsg_type == NLMSG_DONE) return found;
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                *rqueue = m->idiag_rqueue;
                *wqueue = m->idiag_wqueue;
                found = 1;
            }
        }
        // An exact lookup answers in one message, without NLMSG_DONE.
        if (found) return found;
    }
}

} // namespace

int32_t net_sock_ends_of(const net_conn *nc, net_sock_ends *ends)
{
    if (!ends) return -1;
    *ends = net_sock_ends{};
    if (!nc || (nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK_ALT_TYPE) || !nc->handle)
        return -1;
    const int fd = static_cast<int>(static_cast<os_socket>(nc->handle) - 1);
    socklen_t ll = sizeof ends->local, pl = sizeof ends->peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ends->local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&ends->peer), &pl) != 0 ||
        (ends->local.ss_family != AF_INET && ends->local.ss_family != AF_INET6))
        return -1;
    ends->known = true;
    return 0;
}

int64_t net_sock_unread(const net_sock_ends *ends)
{
    if (!ends || !ends->known) return 0;
    os_unique_fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return -1;
    uint32_t rq = 0, wq = 0, peer_rq = 0, peer_wq = 0;
    int32_t own = queues_of(nl.get(), ends->local, ends->peer, &rq, &wq);
    if (own < 0) return -1;
    // The peer's socket is found only when it is one of this host's.
    int32_t peer = queues_of(nl.get(), ends->peer, ends->local, &peer_rq, &peer_wq);
    if (peer < 0) return -1;
    return static_cast<int64_t>(own ? wq : 0) + static_cast<int64_t>(peer ? peer_rq : 0);
}
