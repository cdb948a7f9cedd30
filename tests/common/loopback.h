// Loopback helpers for tests and benchmarks that start servers: a TCP port
// nobody holds right now (on 127.0.0.1 or ::1, or free for UDP as well), and
// a probe whether a port accepts connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// A TCP port on the IPv4 (or IPv6) loopback that nothing holds; 0 when
// none could be had.
inline int free_port(bool v6 = false)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    close(fd);
    return port;
}

// A port of 127.0.0.1 free for both TCP and UDP; 0 when none was found.
inline int free_port_tcp_udp()
{
    for (int tries = 0; tries < 50; tries++) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(t, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
            close(t);
            continue;
        }
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(u);
        close(t);
        if (ok) return ntohs(a.sin_port);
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
