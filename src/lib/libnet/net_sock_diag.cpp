// Where the stream of a TCP connection stands at both its ends, looked up in
// the kernel's socket table (NETLINK_SOCK_DIAG) by the connection's two
// ends.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

// What the table tells of one TCP socket.
struct socket_counts {
    uint8_t state = 0;
    uint32_t rqueue = 0, wqueue = 0;
    uint64_t acked = 0, received = 0;
};

// TCP states as the socket table gives them (the kernel's numbering).
enum : uint8_t {
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
};

// The connection's end (FIN) takes a place in the stream's count: a socket
// in these states has sent its own, or has received the other end's.
bool fin_sent(uint8_t state)
{
    return state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 || state == TCP_CLOSING ||
           state == TCP_LAST_ACK || state == TCP_TIME_WAIT;
}

bool fin_received(uint8_t state)
{
    return state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSING ||
           state == TCP_TIME_WAIT;
}

// The counts of the TCP socket whose own end is `self` and whose peer is
// `other`: 1 found, 0 no such socket, -1 the table could not be asked.
int32_t counts_of(int nl, const sockaddr_storage &self, const sockaddr_storage &other,
                  socket_counts *c)
{
    diag_request q{};
    q.nh.nlmsg_len = sizeof q;
    q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.nh.nlmsg_flags = NLM_F_REQUEST;
    q.req.sdiag_family = static_cast<uint8_t>(self.ss_family);
    q.req.sdiag_protocol = IPPROTO_TCP;
    q.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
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
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                // Mostly ENOENT: no socket with these ends.
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                return err->error == -ENOENT || err->error == 0 ? 0 : -1;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Without a connection of these ends, the lookup may give the
            // listener of the local port.
            if (m->idiag_state == TCP_LISTEN || m->id.idiag_dport != q.req.id.idiag_dport)
                return 0;
            c->state = m->idiag_state;
            c->rqueue = m->idiag_rqueue;
            c->wqueue = m->idiag_wqueue;
            // The counts of the stream are in the TCP information that
            // follows. A socket without it (in TIME_WAIT) holds nothing of
            // the stream any more: it counts as gone.
            int32_t found = 0;
            auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<uint8_t *>(NLMSG_DATA(h)) +
                                                 NLMSG_ALIGN(sizeof(inet_diag_msg)));
            int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
            for (; RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                if (a->rta_type != INET_DIAG_INFO) continue;
                const size_t need = offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t);
                if (RTA_PAYLOAD(a) < need) return -1;
                tcp_info ti;
                memset(&ti, 0, sizeof ti);
                memcpy(&ti, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof ti));
                c->acked = ti.tcpi_bytes_acked;
                c->received = ti.tcpi_bytes_received;
                found = 1;
            }
            return found;
        }
    }
}

} // namespace

int net_sock_fd(const net_conn *nc)
{
    if (!nc || (nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK_ALT_TYPE) || !nc->handle)
        return -1;
    return static_cast<int>(static_cast<os_socket>(nc->handle) - 1);
}

int32_t net_sock_ends_of(const net_conn *nc, net_sock_ends *ends)
{
    if (!ends) return -1;
    *ends = net_sock_ends{};
    const int fd = net_sock_fd(nc);
    if (fd < 0) return -1;
    socklen_t ll = sizeof ends->local, pl = sizeof ends->peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ends->local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&ends->peer), &pl) != 0 ||
        (ends->local.ss_family != AF_INET && ends->local.ss_family != AF_INET6))
        return -1;
    ends->known = true;
    return 0;
}

int32_t net_sock_stream_of(const net_sock_ends *ends, net_sock_stream *st)
{
    if (!ends || !st) return -1;
    *st = net_sock_stream{};
    if (!ends->known) return 0;
    os_unique_fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return -1;
    socket_counts own, peer;
    int32_t o = counts_of(nl.get(), ends->local, ends->peer, &own);
    // The peer's socket is found only when it is one of this host's.
    int32_t p = o < 0 ? -1 : counts_of(nl.get(), ends->peer, ends->local, &peer);
    if (o < 0 || p < 0) return -1;
    st->own = o == 1;
    st->peer = p == 1;
    // A FIN sent or received is left out of the bytes left.
    if (st->own) {
        st->acked = own.acked;
        st->unacked = fin_sent(own.state) && own.wqueue > 0 ? own.wqueue - 1 : own.wqueue;
    }
    if (st->peer) {
        st->received = peer.received;
        st->read = peer.received >= peer.rqueue ? peer.received - peer.rqueue : 0;
        st->unread = fin_received(peer.state) && peer.rqueue > 0 ? peer.rqueue - 1 : peer.rqueue;
    }
    return 0;
}
