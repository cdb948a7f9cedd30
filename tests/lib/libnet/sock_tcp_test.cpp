#include "libnet/sock_tcp.h"

#include <netinet/tcp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/basic/clock.h"
#include "net_env.h"

using namespace net_test;

namespace
{

// A loopback listener with backlog 0 whose queue already holds one
// connection that nobody accepts: further connects stay in progress.
struct full_listener {
    int ls = -1, filler = -1, port = 0;
    full_listener()
    {
        ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof(a);
        EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
        EXPECT_EQ(listen(ls, 0), 0);
        port = ntohs(a.sin_port);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~full_listener()
    {
        close(filler);
        close(ls);
    }
};

} // namespace

TEST(sock_tcp_connect, refused_and_timed_out)
{
    int fds = count_fds();
    auto opts = std::make_unique<sock_tcp_opts>();
    opts->connect_timeout = 5000;
    errp e{};
    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", free_port(), opts.get(), &e), 0);
    EXPECT_LT(os_clock_ms() - t0, 4000u); // refused, not the 5 s time-out
    EXPECT_EQ(e.code, VERR_NET_CONNECTION_REFUSED);
    EXPECT_STREQ(errp_str(&e), "connection refused");

    full_listener fl;
    opts->connect_timeout = 1000;
    errp_reset(&e);
    t0 = os_clock_ms();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", fl.port, opts.get(), &e), 0);
    uint64_t took = os_clock_ms() - t0;
    EXPECT_EQ(e.code, VERR_TIMEOUT);
    EXPECT_STREQ(errp_str(&e), "connection timeout");
    EXPECT_GE(took, 1000u);
    EXPECT_LE(took, 4000u); // bounded, with room for a loaded machine
    EXPECT_EQ(count_fds(), fds + 2); // the listener pair only

    // The check procedure aborts between slices.
    net_abort_check ab{};
    int calls = 0;
    ab.user = &calls;
    ab.check = [](void *u, int32_t) -> int32_t { return ++*static_cast<int *>(u) >= 2; };
    opts->connect_timeout = 10000;
    opts->abort = &ab;
    errp_reset(&e);
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", fl.port, opts.get(), &e), 0);
    EXPECT_EQ(e.code, VERR_CANCELLED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count_fds(), fds + 2);
}

TEST(sock_tcp_connect, options_and_port_range)
{
    peer p({"echo"});
    ASSERT_GT(p.port, 0);
    auto opts = std::make_unique<sock_tcp_opts>();
    opts->connect_timeout = 3000;
    opts->buf_size = 256 * 1024;
    errp e{};
    os_socket s = sock_tcp_connect("127.0.0.1", p.port, opts.get(), &e);
    ASSERT_NE(s, 0) << errp_str(&e);
    int v = 0;
    socklen_t vl = sizeof(v);
    getsockopt(static_cast<int>(s - 1), SOL_SOCKET, SO_RCVBUF, &v, &vl);
    EXPECT_GE(v, 256 * 1024);
    getsockopt(static_cast<int>(s - 1), IPPROTO_TCP, TCP_NODELAY, &v, &vl);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sock_close(s), 0);

    opts->nowait = 1;
    s = sock_tcp_connect("127.0.0.1", p.port, opts.get(), &e);
    EXPECT_NE(s, 0);
    sock_close(s);

    for (int bad : {0, -1, 65536}) {
        errp_reset(&e);
        EXPECT_EQ(sock_tcp_connect("127.0.0.1", bad, opts.get(), &e), 0);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    }
    // Without options: direct, 6 s.
    s = sock_tcp_connect("127.0.0.1", p.port, nullptr, nullptr);
    EXPECT_NE(s, 0);
    sock_close(s);
}

TEST(sock_tcp_connect, name_that_does_not_resolve)
{
    int st = run_test_in_netns("netns_child.sock_tcp_unresolved_name");
    if (st == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(st, 0);
}

TEST(netns_child, sock_tcp_unresolved_name)
{
    errp e{};
    EXPECT_EQ(sock_tcp_connect("nothing.invalid", 80, nullptr, &e), 0);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(errp_str(&e), "addrinfo_addr nothing.invalid failed");
    errp_reset(&e);
    EXPECT_EQ(sock_udp_open("nothing.invalid", 53, &e), 0);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

TEST(sock_udp_open, connected_datagram_socket)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
    errp e{};
    os_socket s = sock_udp_open("127.0.0.1", ntohs(a.sin_port), &e);
    ASSERT_NE(s, 0);
    EXPECT_EQ(sock_usend(s, "dg", 2), 2);
    char buf[4] = {0};
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 2);
    EXPECT_STREQ(buf, "dg");
    sock_close(s);
    close(fd);
}
