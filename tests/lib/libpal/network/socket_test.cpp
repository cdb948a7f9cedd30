#include "libpal/network/socket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/loopback.h"
#include "common/machine.h"
#include "libpal/basic/pl_init.h"
#include "libpal/network/poller.h"
#include "net_peer.h"

using net_test::py_peer;

namespace
{

inline int socket_fd(os_socket h)
{
    return static_cast<int>(h - 1);
}

os_ipaddr addr_of(const char *text, uint16_t port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, text, port, OS_IPADDR_FAMILY_NONE)) << text;
    return a;
}

// "host port" as python prints it, as a value.
os_ipaddr addr_of_line(const std::string &line)
{
    size_t sp = line.find(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    return addr_of(line.substr(0, sp).c_str(), uint16_t(std::stoi(line.substr(sp + 1))));
}

std::string socket_text(const os_ipaddr &a)
{
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char *s = os_ipaddr_cstr(&a, buf, sizeof buf);
    return s ? s : "(null)";
}

// A port on which nothing listens: bound once, then released.
uint16_t closed_port()
{
    os_socket h = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr a = addr_of("127.0.0.1", 0), got;
    EXPECT_TRUE(os_socket_bind(h, &a));
    EXPECT_TRUE(os_socket_local(h, &got));
    os_socket_exit(h);
    return os_ipaddr_port(&got);
}

// Waits in slices until the flags come (or a failure); the last result.
int32_t wait_for(os_socket h, int32_t flags, int slices = 50)
{
    int32_t r = 0;
    for (int i = 0; i < slices && r == 0; ++i)
        r = os_socket_wait(h, flags, 200);
    return r;
}

// A listening socket of ours on host:0; its port in *port.
os_socket listener(const char *host, int32_t family, uint16_t *port)
{
    os_socket l = os_socket_init(OS_SOCKET_TCP, family);
    os_ipaddr a = addr_of(host, 0), got;
    EXPECT_TRUE(os_socket_bind(l, &a));
    EXPECT_TRUE(os_socket_listen(l, 8));
    EXPECT_TRUE(os_socket_local(l, &got));
    *port = os_ipaddr_port(&got);
    return l;
}

const char *k_py_listener = R"(
fam = socket.AF_INET6 if sys.argv[1] == '6' else socket.AF_INET
s = socket.socket(fam)
s.settimeout(20)
s.bind((sys.argv[2], 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(20)
print(*c.getpeername()[:2], flush=True)
print(*c.getsockname()[:2], flush=True)
mode = sys.argv[3]
if mode == 'send4close':
    c.recv(1)
    c.sendall(b'abcd')
    c.close()
else:
    try:
        c.recv(1)
    except OSError:
        pass
)";

const char *k_py_client = R"(
fam = socket.AF_INET6 if sys.argv[1] == '6' else socket.AF_INET
c = socket.socket(fam)
c.settimeout(20)
c.connect((sys.argv[2], int(sys.argv[3])))
print(*c.getsockname()[:2], flush=True)
try:
    c.recv(1)
except OSError:
    pass
)";

} // namespace

TEST(socket, creation_gives_nonblocking_close_on_exec_handles)
{
    struct row {
        int32_t type, family;
        int domain, kind;
    } rows[] = {
        {0x101, OS_IPADDR_FAMILY_IPV4, AF_INET, SOCK_STREAM},
        {0x202, OS_IPADDR_FAMILY_IPV6, AF_INET6, SOCK_DGRAM},
        {0x101, OS_IPADDR_FAMILY_NONE, AF_INET, SOCK_STREAM},
        {0x1ff, OS_IPADDR_FAMILY_UNIX, AF_UNIX, SOCK_STREAM}, // unix ignores the protocol byte
        {0x201, OS_IPADDR_FAMILY_UNIX, AF_UNIX, SOCK_DGRAM},
    };
    for (const auto &r : rows) {
        os_socket h = os_socket_init(r.type, r.family);
        ASSERT_NE(h, 0) << std::hex << r.type;
        int v = 0;
        socklen_t len = sizeof v;
        ASSERT_EQ(getsockopt(socket_fd(h), SOL_SOCKET, SO_DOMAIN, &v, &len), 0);
        EXPECT_EQ(v, r.domain);
        ASSERT_EQ(getsockopt(socket_fd(h), SOL_SOCKET, SO_TYPE, &v, &len), 0);
        EXPECT_EQ(v, r.kind);
        EXPECT_TRUE(net_test::is_nonblock(socket_fd(h)));
        EXPECT_TRUE(net_test::is_cloexec(socket_fd(h)));
        EXPECT_TRUE(os_socket_exit(h));
    }

    log_capture cap;
    EXPECT_EQ(os_socket_init(0x104, OS_IPADDR_FAMILY_IPV4), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("expr[t >= 0 && p >= 0]: chk_assert failed"), std::string::npos);
    EXPECT_NE(lines[1].text.find("expr[fd >= 0]: chk_assert failed"), std::string::npos);
    cap.clear();
    EXPECT_EQ(os_socket_init(0x303, OS_IPADDR_FAMILY_NONE), 0); // ICMP needs IPv4 or IPv6
    EXPECT_EQ(os_socket_init(0x401, OS_IPADDR_FAMILY_IPV4), 0);
    EXPECT_EQ(os_socket_init(0, OS_IPADDR_FAMILY_IPV4), 0);
    EXPECT_TRUE(cap.contains("expr[type]: chk_assert failed"));

    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(0x101, pair));
    for (os_socket h : pair) {
        EXPECT_TRUE(net_test::is_nonblock(socket_fd(h)));
        EXPECT_TRUE(net_test::is_cloexec(socket_fd(h)));
    }
    EXPECT_EQ(os_socket_send(pair[0], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(os_socket_recv(pair[1], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    EXPECT_FALSE(os_socket_pair(0x401, pair));
    EXPECT_FALSE(os_socket_pair(0, pair));
    EXPECT_FALSE(os_socket_pair(0x101, nullptr));
}

TEST(socket, connect_and_addresses_against_python)
{
    bool v6 = net_test::can_bind_ipv6_loopback();
    for (const char *host : {"127.0.0.1", "::1"}) {
        bool is6 = host[0] == ':';
        if (is6 && !v6) continue;
        SCOPED_TRACE(host);
        py_peer py(k_py_listener, std::string(is6 ? "6 " : "4 ") + host + " hold");
        int port = std::stoi(py.line());
        os_socket h =
            os_socket_init(OS_SOCKET_TCP, is6 ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4);
        os_ipaddr to = addr_of(host, uint16_t(port));
        int32_t rc = os_socket_connect(h, &to);
        EXPECT_TRUE(rc == 0 || rc == 1) << rc;
        EXPECT_EQ(os_socket_wait(h, OS_SOCKET_WRITE, 200), OS_SOCKET_WRITE);
        EXPECT_EQ(os_socket_connect(h, &to), 1); // already connected
        os_ipaddr py_peer_addr = addr_of_line(py.line());
        os_ipaddr py_local = addr_of_line(py.line());
        os_ipaddr mine, theirs;
        ASSERT_TRUE(os_socket_local(h, &mine));
        ASSERT_TRUE(os_socket_peer(h, &theirs));
        EXPECT_TRUE(os_ipaddr_is_equal(&mine, &py_peer_addr)) << socket_text(mine);
        EXPECT_TRUE(os_ipaddr_is_equal(&theirs, &py_local)) << socket_text(theirs);
        EXPECT_EQ(os_ipaddr_family(&mine), is6 ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4);
        os_socket_exit(h);
        EXPECT_EQ(py.close(), 0);
    }
}

TEST(socket, refused_connect_reports_econnrefused)
{
    uint16_t port = closed_port();
    os_socket h = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr to = addr_of("127.0.0.1", port);
    int32_t rc = os_socket_connect(h, &to);
    if (rc == -1) {
        EXPECT_EQ(errno, ECONNREFUSED);
    } else {
        errno = 0;
        EXPECT_EQ(wait_for(h, OS_SOCKET_WRITE), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    os_socket_exit(h);
}

TEST(socket, accept_against_python_clients)
{
    bool v6 = net_test::can_bind_ipv6_loopback();
    for (const char *host : {"127.0.0.1", "::1"}) {
        bool is6 = host[0] == ':';
        if (is6 && !v6) continue;
        SCOPED_TRACE(host);
        uint16_t port = 0;
        os_socket l = listener(host, is6 ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4, &port);
        os_ipaddr peer;
        EXPECT_EQ(os_socket_accept(l, &peer), 0); // nothing pending
        py_peer py(k_py_client, std::string(is6 ? "6 " : "4 ") + host + " " + std::to_string(port));
        os_ipaddr py_addr = addr_of_line(py.line());
        ASSERT_EQ(wait_for(l, OS_SOCKET_READ), OS_SOCKET_READ);
        os_socket a = os_socket_accept(l, &peer);
        ASSERT_NE(a, 0);
        EXPECT_TRUE(os_ipaddr_is_equal(&peer, &py_addr)) << socket_text(peer);
        EXPECT_TRUE(net_test::is_nonblock(socket_fd(a)));
        EXPECT_TRUE(net_test::is_cloexec(socket_fd(a)));
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(socket_fd(a), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_EQ(nodelay, 1);
        bool b = false;
        EXPECT_TRUE(
            os_socket_ctrl(a, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&b)));
        EXPECT_TRUE(b);
        os_socket_exit(a);
        os_socket_exit(l);
        EXPECT_EQ(py.close(), 0);
    }
}

TEST(socket, receive_rules_and_receive_all)
{
    os_socket_init_env();
    py_peer py(k_py_listener, "4 127.0.0.1 send4close");
    int port = std::stoi(py.line());
    os_socket h = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr to = addr_of("127.0.0.1", uint16_t(port));
    os_socket_connect(h, &to);
    ASSERT_EQ(wait_for(h, OS_SOCKET_WRITE), OS_SOCKET_WRITE);
    py.line();
    py.line();
    char buf[16];
    EXPECT_EQ(os_socket_recv(h, buf, sizeof buf), 0); // nothing pending
    EXPECT_EQ(os_socket_recv(h, buf, 0), 0);
    EXPECT_TRUE(os_socket_send_all(h, "g", 1));
    EXPECT_FALSE(os_socket_recv_all(h, buf, 10)); // 4 bytes, then the close
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(os_socket_recv(h, buf, sizeof buf), 0); // end of stream
    EXPECT_EQ(os_socket_wait(h, OS_SOCKET_READ, 0), OS_SOCKET_READ);
    EXPECT_TRUE(os_socket_kill(h, 2));
    os_socket_exit(h);
    EXPECT_EQ(py.close(), 0);

    // a peer that sends everything: receive-all and send-all over a pair
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(0x101, pair));
    std::string big(1 << 20, 'q');
    std::thread t([&] { EXPECT_TRUE(os_socket_send_all(pair[0], big.data(), big.size())); });
    std::string got(big.size(), '\0');
    EXPECT_TRUE(os_socket_recv_all(pair[1], got.data(), got.size()));
    t.join();
    EXPECT_EQ(got, big);
    iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cde"), 3}};
    EXPECT_EQ(os_socket_sendv(pair[0], iov, 2), 5);
    char x[2], y[3];
    iovec riov[2] = {{x, 2}, {y, 3}};
    EXPECT_EQ(os_socket_recvv(pair[1], riov, 2), 5);
    EXPECT_EQ(memcmp(y, "cde", 3), 0);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST(socket, ipv6_bind_leaves_the_ipv4_port_free)
{
    if (!net_test::can_bind_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // A port below the kernel's automatic range: one the kernel hands out may
    // be the IPv4 source port of another test's connection a moment later.
    os_socket h = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV6);
    os_ipaddr got;
    bool bound = false;
    for (int tries = 0; tries < 50 && !bound; tries++) {
        int port = free_port_candidate();
        if (port == 0 || !loopback_port_binds(port, false, false)) continue;
        os_ipaddr any = addr_of("::", port);
        bound = os_socket_bind(h, &any);
    }
    ASSERT_TRUE(bound);
    ASSERT_TRUE(os_socket_listen(h, 1));
    ASSERT_TRUE(os_socket_local(h, &got));
    py_peer py("s = socket.socket()\n"
               "try:\n"
               "    s.bind(('0.0.0.0', int(sys.argv[1]))); print('ok')\n"
               "except OSError as e:\n"
               "    print(e)\n",
               std::to_string(os_ipaddr_port(&got)));
    EXPECT_EQ(py.line(), "ok");
    EXPECT_EQ(py.close(), 0);
    os_socket_exit(h);
}

TEST(socket, udp_open_delivers_to_python)
{
    py_peer py("s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.settimeout(20)\n"
               "s.bind(('127.0.0.1', 0))\n"
               "print(s.getsockname()[1], flush=True)\n"
               "for i in range(2): print(s.recv(100).decode(), flush=True)\n");
    int port = std::stoi(py.line());
    os_socket u = os_udp_open("127.0.0.1", port);
    ASSERT_NE(u, 0);
    EXPECT_TRUE(net_test::is_cloexec(socket_fd(u)));
    EXPECT_FALSE(net_test::is_nonblock(socket_fd(u)));
    EXPECT_EQ(os_udp_send(u, "first", 5), 5);
    EXPECT_EQ(os_udp_send(u, "second", 6), 6);
    EXPECT_EQ(py.line(), "first");
    EXPECT_EQ(py.line(), "second");
    os_udp_close(u);
    EXPECT_EQ(py.close(), 0);
}

TEST(socket, datagrams_with_addresses)
{
    os_socket r = os_socket_init(OS_SOCKET_UDP, OS_IPADDR_FAMILY_IPV4);
    os_socket s = os_socket_init(OS_SOCKET_UDP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr lo = addr_of("127.0.0.1", 0), raddr, saddr, from;
    ASSERT_TRUE(os_socket_bind(r, &lo));
    ASSERT_TRUE(os_socket_bind(s, &lo));
    os_socket_local(r, &raddr);
    os_socket_local(s, &saddr);
    EXPECT_EQ(os_socket_usend(s, &raddr, "dgram", 0), 0);
    EXPECT_EQ(os_socket_usend(s, &raddr, "dgram", 5), 5);
    ASSERT_EQ(wait_for(r, OS_SOCKET_READ), OS_SOCKET_READ);
    char buf[16];
    EXPECT_EQ(os_socket_urecv(r, &from, buf, sizeof buf), 5);
    EXPECT_TRUE(os_ipaddr_is_equal(&from, &saddr));
    iovec iov[1] = {{const_cast<char *>("vec"), 3}};
    EXPECT_EQ(os_socket_usendv(s, &raddr, iov, 1), 3);
    ASSERT_EQ(wait_for(r, OS_SOCKET_READ), OS_SOCKET_READ);
    iovec riov[1] = {{buf, sizeof buf}};
    os_ipaddr_clear(&from);
    EXPECT_EQ(os_socket_urecvv(r, &from, riov, 1), 3);
    EXPECT_TRUE(os_ipaddr_is_equal(&from, &saddr));
    EXPECT_EQ(os_socket_urecv(r, &from, buf, sizeof buf), 0); // nothing pending

    // values that convert to no socket address give failures, not stops
    log_capture cap;
    os_ipaddr none;
    os_ipaddr_clear(&none);
    EXPECT_FALSE(os_socket_bind(s, &none));
    EXPECT_EQ(os_socket_connect(s, &none), -1);
    EXPECT_EQ(os_socket_usend(s, &none, "x", 1), -1);
    EXPECT_EQ(os_socket_usendv(s, &none, iov, 1), -1);
    os_ipaddr odd = addr_of("1.2.3.4", 9);
    os_ipaddr_ip_set(&odd, &none); // an address part of no family
    EXPECT_EQ(os_socket_connect(s, &odd), -1);
    EXPECT_EQ(os_socket_usend(s, &odd, "x", 1), -1);
    EXPECT_TRUE(cap.contains("!os_ipaddr_is_empty(addr)"));
    os_socket_exit(r);
    os_socket_exit(s);

    // a connected stream gives no sender address: the value is cleared
    uint16_t port = 0;
    os_socket l = listener("127.0.0.1", OS_IPADDR_FAMILY_IPV4, &port);
    os_socket c = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr to = addr_of("127.0.0.1", port);
    os_socket_connect(c, &to);
    ASSERT_EQ(wait_for(l, OS_SOCKET_READ), OS_SOCKET_READ);
    os_socket a = os_socket_accept(l, nullptr);
    ASSERT_NE(a, 0);
    EXPECT_TRUE(os_socket_send_all(c, "tcp", 3));
    ASSERT_EQ(wait_for(a, OS_SOCKET_READ), OS_SOCKET_READ);
    from = addr_of("9.9.9.9", 9);
    EXPECT_EQ(os_socket_urecv(a, &from, buf, sizeof buf), 3);
    EXPECT_EQ(os_ipaddr_family(&from), OS_IPADDR_FAMILY_NONE);
    EXPECT_TRUE(os_ipaddr_is_empty(&from));
    os_socket_exit(a);
    os_socket_exit(c);
    os_socket_exit(l);
}

TEST(socket, unix_paths_and_abstract_names)
{
    net_test::temp_dir dir;
    std::string base = dir.path() + "/";
    if (base.size() > 100) GTEST_SKIP() << "temp dir path too long";
    std::string p107 = base + std::string(107 - base.size(), 'u');
    std::string p108 = p107 + "u";
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_FALSE(os_ipaddr_unix_set_cstr(&a, p108.c_str(), false));
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, p107.c_str(), false));

    for (int abstract = 0; abstract < 2; ++abstract) {
        SCOPED_TRACE(abstract);
        if (abstract) {
            std::string name = "yxd_net_test_" + std::to_string(getpid());
            ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, name.c_str(), true));
        }
        os_socket l = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_UNIX);
        ASSERT_TRUE(os_socket_bind(l, &a));
        ASSERT_TRUE(os_socket_listen(l, 2));
        os_ipaddr local, peer;
        ASSERT_TRUE(os_socket_local(l, &local));
        EXPECT_TRUE(os_ipaddr_is_equal(&local, &a)) << socket_text(local);
        EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&local)), abstract == 1);

        os_socket c = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_UNIX);
        int32_t rc = os_socket_connect(c, &a);
        EXPECT_TRUE(rc == 0 || rc == 1);
        ASSERT_EQ(wait_for(l, OS_SOCKET_READ), OS_SOCKET_READ);
        peer = addr_of("1.2.3.4", 5);
        os_socket s = os_socket_accept(l, &peer);
        ASSERT_NE(s, 0);
        // the client is unnamed: an empty unix value, not an abstract one
        EXPECT_EQ(os_ipaddr_family(&peer), OS_IPADDR_FAMILY_UNIX);
        EXPECT_FALSE(os_unixaddr_is_abstract(os_ipaddr_unix(&peer)));
        EXPECT_EQ(socket_text(peer), "");
        ASSERT_TRUE(os_socket_peer(c, &peer));
        EXPECT_TRUE(os_ipaddr_is_equal(&peer, &a));
        os_socket_exit(s);
        os_socket_exit(c);
        os_socket_exit(l);
    }
}

TEST(socket, controls)
{
    os_socket h = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    bool blocking = true;
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<intptr_t>(&blocking)));
    EXPECT_FALSE(blocking);
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_BLOCK, true));
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<intptr_t>(&blocking)));
    EXPECT_TRUE(blocking);
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_BLOCK, false));
    EXPECT_TRUE(net_test::is_nonblock(socket_fd(h)));

    int size = 0;
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 1 << 16));
    EXPECT_TRUE(
        os_socket_ctrl(h, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<intptr_t>(&size)));
    EXPECT_GE(size, 1 << 16);
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 1 << 16));
    EXPECT_TRUE(
        os_socket_ctrl(h, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, reinterpret_cast<intptr_t>(&size)));
    EXPECT_GE(size, 1 << 16);
    bool nd = false;
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1));
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&nd)));
    EXPECT_TRUE(nd);
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_KEEPALIVE, 1));
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE, 30));
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL, 5));
    EXPECT_TRUE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_KEEPALIVE_CNT, 3));
    EXPECT_FALSE(os_socket_ctrl(h, OS_SOCKET_CTRL_SET_NOSIGPIPE, 1)); // no such option here
    os_socket_reuse_addr_port(h);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(socket_fd(h), SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);

    log_capture cap;
    EXPECT_FALSE(os_socket_ctrl(h, 14, 0));
    EXPECT_TRUE(cap.contains("unknown socket ctrl: 14\n"));
    EXPECT_FALSE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_BLOCK, 0));
    EXPECT_FALSE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, 0));
    EXPECT_FALSE(os_socket_ctrl(h, OS_SOCKET_CTRL_GET_TCP_NODELAY, 0));
    EXPECT_FALSE(os_socket_ctrl(0, OS_SOCKET_CTRL_SET_BLOCK, 0));
    EXPECT_TRUE(cap.contains("expr[pis_block]"));
    EXPECT_TRUE(cap.contains("expr[pbuff_size]"));
    EXPECT_TRUE(cap.contains("expr[penable]"));
    EXPECT_TRUE(cap.contains("expr[sock]"));
    EXPECT_FALSE(os_socket_ctrl(h, OS_SOCKET_CTRL_ADD_MEMBERSHIP, 0));
    os_socket_exit(h);

    // zero handles and missing buffers are refused
    char b[4];
    EXPECT_EQ(os_socket_recv(0, b, 4), -1);
    EXPECT_EQ(os_socket_send(h, nullptr, 4), -1);
    EXPECT_EQ(os_socket_wait(0, 1, 0), -1);
    EXPECT_FALSE(os_socket_bind(0, nullptr));
    EXPECT_EQ(os_socket_accept(0, nullptr), 0);
    EXPECT_FALSE(os_socket_exit(0));
    EXPECT_FALSE(os_socket_kill(0, 2));
    EXPECT_FALSE(os_socket_recv_all(0, b, 4));
    EXPECT_EQ(os_socket_recvv(h, nullptr, 1), -1);
}

TEST(socket, multicast_membership_in_own_namespace)
{
    ASSERT_TRUE(installed("ip"));
    int rc = net_test::in_netns([] {
        if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0) return 77;
        os_socket h = os_socket_init(OS_SOCKET_UDP, OS_IPADDR_FAMILY_IPV4);
        if (!h) return 1;
        int bad = 0;
        if (!os_socket_ctrl(h, OS_SOCKET_CTRL_ADD_MEMBERSHIP,
                            reinterpret_cast<intptr_t>("239.1.2.3")))
            bad |= 2;
        if (os_socket_ctrl(h, OS_SOCKET_CTRL_ADD_MEMBERSHIP,
                           reinterpret_cast<intptr_t>("not.an.ip")))
            bad |= 4;
        if (os_socket_ctrl(h, OS_SOCKET_CTRL_ADD_MEMBERSHIP,
                           reinterpret_cast<intptr_t>("10.0.0.1")))
            bad |= 8; // not a multicast group
        os_socket_exit(h);
        return bad;
    });
    if (rc == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(rc, 0);
}

TEST(socket, unresolvable_udp_host_in_own_namespace)
{
    int rc = net_test::in_netns([] {
        log_capture cap;
        log2_set_level(nullptr, LOG_LV_VERB);
        os_socket h = os_udp_open("no-such-host.invalid", 514);
        if (h != 0) return 1;
        if (!cap.contains("failed to resolve name no-such-host.invalid port 514 error: ")) return 2;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(rc, 0);
}

namespace
{

// The socket moved to a descriptor at or above want.
os_socket move_high(os_socket h, int want)
{
    int hi = fcntl(socket_fd(h), F_DUPFD_CLOEXEC, want);
    EXPECT_GE(hi, want);
    close(socket_fd(h));
    return static_cast<os_socket>(hi) + 1;
}

struct socket_seen_event {
    int fd;
    uint32_t events;
};

int32_t record_events(os_poller *p, os_poller_object *obj, uint32_t events, void *arg)
{
    static_cast<std::vector<socket_seen_event> *>(arg)->push_back({socket_fd(obj->sock), events});
    return 0;
}

} // namespace

TEST(socket, high_descriptors_in_wait_and_poller)
{
    if (!net_test::raise_nofile(4200)) GTEST_SKIP() << "descriptor limit below 4200";
    uint16_t port = 0;
    os_socket l = move_high(listener("127.0.0.1", OS_IPADDR_FAMILY_IPV4, &port), 1500);
    os_socket c = move_high(os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4), 4000);
    os_ipaddr to = addr_of("127.0.0.1", port);
    os_socket_connect(c, &to);
    EXPECT_EQ(wait_for(c, OS_SOCKET_WRITE), OS_SOCKET_WRITE);
    EXPECT_EQ(wait_for(l, OS_SOCKET_READ), OS_SOCKET_READ);
    os_socket a = move_high(os_socket_accept(l, nullptr), 3000);
    EXPECT_EQ(os_socket_wait(a, OS_SOCKET_READ, 0), 0);

    os_socket r = move_high(os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4), 4100);
    os_ipaddr dead = addr_of("127.0.0.1", closed_port());
    if (os_socket_connect(r, &dead) == 0) {
        errno = 0;
        EXPECT_EQ(wait_for(r, OS_SOCKET_WRITE), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }

    // the poller: readable, writable and a pending error, in descriptor order
    os_poller *p = os_poller_init(nullptr);
    ASSERT_NE(p, nullptr);
    std::vector<socket_seen_event> seen;
    os_socket r2 = move_high(os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4), 4150);
    os_socket_connect(r2, &dead);
    os_poller_object ol = {OS_POLLER_OBJECT_SOCK, l}, oa = {OS_POLLER_OBJECT_SOCK, a},
                     oc = {OS_POLLER_OBJECT_SOCK, c}, or2 = {OS_POLLER_OBJECT_SOCK, r2};
    ASSERT_TRUE(os_poller_insert(p, &or2, OS_POLLER_WRITE, &seen));
    ASSERT_TRUE(os_poller_insert(p, &oc, OS_POLLER_WRITE, &seen));
    ASSERT_TRUE(os_poller_insert(p, &oa, OS_POLLER_READ, &seen));
    ASSERT_TRUE(os_poller_insert(p, &ol, OS_POLLER_READ, &seen));
    EXPECT_TRUE(os_socket_send_all(c, "hi", 2));
    // all three ready ones come in one pass once the refusal is pending
    for (int i = 0; i < 100 && seen.size() < 3; ++i) {
        seen.clear();
        os_poller_wait(p, record_events, 200);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].fd, socket_fd(a));
    EXPECT_EQ(seen[0].events, OS_POLLER_READ);
    EXPECT_EQ(seen[1].fd, socket_fd(c));
    EXPECT_EQ(seen[1].events, OS_POLLER_WRITE);
    EXPECT_EQ(seen[2].fd, socket_fd(r2));
    EXPECT_TRUE(seen[2].events & OS_POLLER_ERROR);
    os_poller_exit(p);
    for (os_socket h : {l, c, a, r, r2})
        os_socket_exit(h);
}

TEST(socket, no_socket_reaches_a_child)
{
    std::set<int> inherited = net_test::inheritable_fds(); // not ours
    uint16_t port = 0;
    os_socket l = listener("127.0.0.1", OS_IPADDR_FAMILY_IPV4, &port);
    os_socket c = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr to = addr_of("127.0.0.1", port);
    os_socket_connect(c, &to);
    ASSERT_EQ(wait_for(l, OS_SOCKET_READ), OS_SOCKET_READ);
    os_socket a = os_socket_accept(l, nullptr);
    ASSERT_NE(a, 0);
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(0x101, pair));
    os_socket u = os_udp_open("127.0.0.1", port);
    ASSERT_NE(u, 0);

    // the child shell's descriptors, listed by ls while the shell waits
    std::string out = net_test::run("sh -c 'ls -l /proc/$$/fd'");
    std::set<int> listed;
    for (const auto &line : net_test::split_lines(out)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t sp = line.rfind(' ', arrow - 1);
        int fd = std::atoi(line.c_str() + sp + 1);
        listed.insert(fd);
        if (!inherited.count(fd)) {
            EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
        }
    }
    std::set<int> want = inherited;
    want.insert({0, 1, 2});
    EXPECT_EQ(listed, want) << out;
    for (os_socket h : {l, c, a, pair[0], pair[1]})
        os_socket_exit(h);
    os_udp_close(u);
}
