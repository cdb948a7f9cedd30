// Loopback helpers for tests and benchmarks that start servers: a TCP port
// nobody holds right now (on 127.0.0.1 or ::1, or free for UDP as well), and
// a probe whether a port accepts connections.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Ports are drawn at random below the kernel's range of automatic ports:
// a port the kernel hands out (bind to port 0) may be taken a moment later
// as the source port of some other test's connection, so a server started
// on it in parallel runs fails to bind now and then.
inline int free_port_candidate()
{
    static thread_local unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
    int lo = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &lo) != 1) lo = 32768;
        fclose(f);
    }
    if (lo < 12000) return 0; // no room below the range: let the kernel choose
    return 10000 + int(rand_r(&seed) % unsigned(lo - 10000));
}

// The loopback address of that family with port, in ss; its length.
inline socklen_t loopback_addr(bool v6, int port, sockaddr_storage &ss)
{
    ss = sockaddr_storage{};
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(uint16_t(port));
        return sizeof(*a);
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(uint16_t(port));
    return sizeof(*a);
}

// Whether port binds on the loopback of that family (and, for v4 with udp,
// for UDP as well).
inline bool loopback_port_binds(int port, bool v6, bool udp)
{
    sockaddr_storage ss;
    socklen_t len = loopback_addr(v6, port, ss);
    int t = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    bool ok = t >= 0 && bind(t, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    int u = -1;
    if (ok && udp) {
        u = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        ok = u >= 0 && bind(u, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    }
    if (u >= 0) close(u);
    if (t >= 0) close(t);
    return ok;
}

// The port the kernel picks for a bind to port 0, as a last resort.
inline int kernel_port(bool v6)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = loopback_addr(v6, 0, ss);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A TCP port on the IPv4 (or IPv6) loopback that nothing holds; 0 when
// none could be had.
inline int free_port(bool v6 = false)
{
    for (int tries = 0; tries < 200; tries++) {
        int port = free_port_candidate();
        if (port == 0) break;
        if (loopback_port_binds(port, v6, false)) return port;
    }
    return kernel_port(v6);
}

// A port of 127.0.0.1 free for both TCP and UDP; 0 when none was found.
inline int free_port_tcp_udp()
{
    for (int tries = 0; tries < 200; tries++) {
        int port = free_port_candidate();
        if (port == 0) port = kernel_port(false);
        if (port && loopback_port_binds(port, false, true)) return port;
    }
    return 0;
}

// The address of port on 127.0.0.1.
inline sockaddr_in loopback_addr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP connection to port on 127.0.0.1, its reads timing out after
// recv_timeout_s seconds when that is above 0: the descriptor, or -1.
inline int loopback_connect(int port, int recv_timeout_s = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (recv_timeout_s > 0) {
        timeval tv{recv_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in a = loopback_addr(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
