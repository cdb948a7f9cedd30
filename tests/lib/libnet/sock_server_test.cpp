#include "libnet/sock_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/sock_tcp.h"
#include "libpal/basic/thread_name.h"
#include "libpal/network/poller.h"
#include "net_env.h"

using namespace net_test;

namespace
{

// What the accept callback saw.
struct seen {
    std::mutex mu;
    std::vector<std::string> threads;
    std::vector<std::string> peers;

    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return threads.size();
    }
    bool wait(size_t n, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (count() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count() >= n;
    }
};

int32_t on_accept(os_socket s, const os_ipaddr *peer, void *user)
{
    auto *sn = static_cast<seen *>(user);
    char name[64], addr[OS_IPADDR_CSTR_MAXN];
    os_thread_name_get(name, sizeof(name));
    os_ipaddr_cstr(peer, addr, sizeof(addr));
    {
        std::lock_guard<std::mutex> g(sn->mu);
        sn->threads.push_back(name);
        sn->peers.push_back(addr);
    }
    os_socket_exit(s);
    return 0;
}

struct server_listener {
    sock_server_conf conf{};
    errp err{};
    seen sn;
    sock_server *srv = nullptr;
    server_listener()
    {
        conf.name = "t";
        conf.log_bind = 1;
        conf.reuse = 1;
        conf.accept_cb = on_accept;
        conf.err = &err;
        conf.user = &sn;
    }
    ~server_listener() { sock_server_close(srv); }
    sock_server *bind(const char *addrs, int port)
    {
        srv = sock_server_bind_tcp(addrs, port, &conf);
        return srv;
    }
};

// python3 opens n connections to host:port at once and holds them briefly.
bool py_connect(const std::string &host, int port, int n = 1)
{
    std::string cmd = "python3 -c \"import socket,time\n"
                      "cs=[socket.create_connection(('" +
                      host + "'," + std::to_string(port) + "),timeout=5) for _ in range(" +
                      std::to_string(n) + ")]\ntime.sleep(0.3)\nprint('ok')\"";
    return run(cmd) == "ok\n";
}

} // namespace

TEST(sock_server, v4_and_v6_on_one_system_port)
{
    log_capture cap;
    bool v6 = can_bind_ipv6_loopback();
    server_listener l;
    ASSERT_NE(l.bind(v6 ? "127.0.0.1;::1" : "127.0.0.1", 0), nullptr) << errp_str(&l.err);
    int port = l.conf.port;
    ASSERT_GT(port, 0);
    EXPECT_EQ(l.srv->count, v6 ? 2 : 1);
    os_ipaddr a;
    for (int i = 0; i < l.srv->count; i++) {
        ASSERT_TRUE(os_socket_local(l.srv->socks[i], &a));
        EXPECT_EQ(os_ipaddr_port(&a), port);
    }
    EXPECT_TRUE(py_connect("127.0.0.1", port));
    if (v6) {
        EXPECT_TRUE(py_connect("::1", port));
    } else {
        GTEST_LOG_(INFO) << "::1 cannot be bound here: IPv6 case skipped";
    }
    ASSERT_TRUE(l.sn.wait(v6 ? 2 : 1));
    EXPECT_TRUE(cap.contains("name=[t] bind=tcp://127.0.0.1:" + std::to_string(port)));
    if (v6) {
        EXPECT_TRUE(cap.contains("name=[t] bind=tcp6://::1:" + std::to_string(port)));
    }
}

TEST(sock_server, two_connections_together_on_the_listen_thread)
{
    server_listener l;
    ASSERT_NE(l.bind("127.0.0.1", 0), nullptr);
    EXPECT_TRUE(py_connect("127.0.0.1", l.conf.port, 2));
    ASSERT_TRUE(l.sn.wait(2));
    std::lock_guard<std::mutex> g(l.sn.mu);
    for (const auto &t : l.sn.threads)
        EXPECT_EQ(t.compare(0, 7, "listen_"), 0) << t;
    for (const auto &p : l.sn.peers)
        EXPECT_EQ(p.compare(0, 10, "127.0.0.1:"), 0) << p;
}

namespace
{

// Two listeners: the first one's callback takes a while, the second's
// notes how many the first had accepted when its own connection came.
struct turns {
    std::atomic<int> first{0};
    std::atomic<int> first_at_second{-1};
};

int32_t slow_accept(os_socket s, const os_ipaddr *, void *user)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    static_cast<turns *>(user)->first++;
    os_socket_exit(s);
    return 0;
}

int32_t second_accept(os_socket s, const os_ipaddr *, void *user)
{
    auto *t = static_cast<turns *>(user);
    t->first_at_second = t->first.load();
    os_socket_exit(s);
    return 0;
}

// A connection to 127.0.0.1:port, its connect under way.
int connect_nb(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

} // namespace

// A listener whose queue holds hundreds of connections takes them a batch
// at a time: another listener's connection is accepted before that queue
// is drained.
TEST(sock_server, a_long_queue_does_not_keep_another_listener_waiting)
{
    turns t;
    sock_server_conf a{}, b{};
    a.name = "first";
    a.backlog = 1024;
    a.accept_cb = slow_accept;
    a.user = &t;
    b.name = "second";
    b.accept_cb = second_accept;
    b.user = &t;
    sock_server *sa = sock_server_bind_tcp("127.0.0.1", 0, &a);
    sock_server *sb = sock_server_bind_tcp("127.0.0.1", 0, &b);
    ASSERT_TRUE(sa && sb);
    const int queued = 300;
    std::vector<int> fds;
    for (int i = 0; i < queued; i++)
        fds.push_back(connect_nb(a.port));
    auto until = [](auto cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cond();
    };
    ASSERT_TRUE(until([&] { return t.first.load() > 0; }));
    // Counted from the second connect, not from the first accept: a loaded
    // machine may keep this thread away for many of the first's accepts.
    const int before = t.first.load();
    fds.push_back(connect_nb(b.port));
    ASSERT_TRUE(until([&] { return t.first_at_second.load() >= 0; }));
    EXPECT_LE(t.first_at_second.load() - before, 3 * SOCK_ACCEPT_BATCH)
        << before << " accepted before the second connect";
    EXPECT_TRUE(until([&] { return t.first.load() == queued; })) << t.first.load();
    sock_server_close(sa);
    sock_server_close(sb);
    for (int fd : fds)
        close(fd);
}

// A listener whose server has no room accepts nothing: its connections
// wait in the kernel's queue, and are accepted once there is room again.
TEST(sock_server, without_room_connections_wait_in_the_kernel)
{
    struct gate {
        std::atomic<bool> open{false};
        seen sn;
    } g;
    server_listener l;
    l.conf.user = &g;
    l.conf.room_cb = [](void *user) { return static_cast<gate *>(user)->open.load(); };
    l.conf.accept_cb = [](os_socket s, const os_ipaddr *peer, void *user) {
        return on_accept(s, peer, &static_cast<gate *>(user)->sn);
    };
    ASSERT_NE(l.bind("127.0.0.1", 0), nullptr);
    std::vector<int> fds;
    for (int i = 0; i < 5; i++)
        fds.push_back(connect_nb(l.conf.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g.sn.count(), 0u);
    g.open = true;
    EXPECT_TRUE(g.sn.wait(5));
    for (int fd : fds)
        close(fd);
}

TEST(sock_server, address_lists_and_ports)
{
    {
        // 40 addresses: the first 32 are bound, all on the first one's port.
        // (Addresses no other test's client binds, so that none holds the
        // port the system chose for the first on another.)
        std::string list;
        for (int i = 1; i <= 40; i++)
            list += "127.77.0." + std::to_string(i) + (i % 2 ? ";" : ",");
        server_listener l;
        ASSERT_NE(l.bind(list.c_str(), 0), nullptr);
        EXPECT_EQ(l.srv->count, 32);
        os_ipaddr a;
        ASSERT_TRUE(os_socket_local(l.srv->socks[31], &a));
        char text[OS_IPADDR_CSTR_MAXN];
        EXPECT_EQ(std::string(os_ipaddr_cstr(&a, text, sizeof(text))),
                  "127.77.0.32:" + std::to_string(l.conf.port));
    }
    {
        // Port 1 is a system-chosen port; empty items are skipped.
        server_listener l;
        ASSERT_NE(l.bind(";;127.0.0.1;", 1), nullptr);
        EXPECT_EQ(l.srv->count, 1);
        EXPECT_GT(l.conf.port, 1);
    }
    {
        // A bad text fails that address only.
        log_capture cap;
        server_listener l;
        ASSERT_NE(l.bind("x;127.0.0.1", 0), nullptr);
        EXPECT_EQ(l.srv->count, 1);
        EXPECT_TRUE(cap.contains("addr [x]:0 error"));
    }
    {
        server_listener l;
        int port = free_port();
        EXPECT_EQ(l.bind("x", port), nullptr);
        EXPECT_EQ(l.err.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(errp_str(&l.err)), "addr [x]:" + std::to_string(port) + " error");
    }
    for (int bad : {-1, 65536}) {
        server_listener l;
        EXPECT_EQ(l.bind("127.0.0.1", bad), nullptr);
        EXPECT_EQ(l.err.code, VERR_INVALID_PARAMETER);
    }
}

TEST(sock_server, port_65535_is_a_valid_port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(65535);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    if (!free) GTEST_SKIP() << "port 65535 is in use on this machine";
    server_listener l;
    ASSERT_NE(l.bind("127.0.0.1", 65535), nullptr) << errp_str(&l.err);
    EXPECT_EQ(l.conf.port, 65535);
}

TEST(sock_server, busy_port_and_rebinding_after_close)
{
    server_listener first;
    ASSERT_NE(first.bind("127.0.0.1", 0), nullptr);
    int port = first.conf.port;
    {
        server_listener second;
        second.conf.reuse = 0;
        EXPECT_EQ(second.bind("127.0.0.1", port), nullptr);
        EXPECT_EQ(second.err.code, VERR_NET_ADDRESS_IN_USE) << errp_str(&second.err);
    }
    EXPECT_TRUE(py_connect("127.0.0.1", port));
    ASSERT_TRUE(first.sn.wait(1));
    sock_server_close(first.srv);
    first.srv = nullptr;
    server_listener again;
    ASSERT_NE(again.bind("127.0.0.1", port), nullptr) << errp_str(&again.err);
    EXPECT_EQ(again.conf.port, port);
}

TEST(sock_server, empty_list_binds_both_wildcards_in_a_namespace)
{
    int st = run_test_in_netns("netns_child.sock_server_empty_list");
    if (st == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(st, 0);
}

TEST(netns_child, sock_server_empty_list)
{
    log_capture cap;
    server_listener l;
    ASSERT_NE(l.bind("", 0), nullptr) << errp_str(&l.err);
    ASSERT_GE(l.srv->count, 1);
    int port = l.conf.port;
    os_ipaddr a;
    char text[OS_IPADDR_CSTR_MAXN];
    os_socket_local(l.srv->socks[0], &a);
    EXPECT_EQ(std::string(os_ipaddr_host_cstr(&a, text, sizeof(text))), "0.0.0.0");
    EXPECT_TRUE(cap.contains("name=[t] bind=tcp://0.0.0.0:" + std::to_string(port)));
    if (l.srv->count == 2) {
        os_socket_local(l.srv->socks[1], &a);
        EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
        EXPECT_EQ(os_ipaddr_port(&a), port);
        EXPECT_TRUE(cap.contains("name=[t] bind=tcp6://:::" + std::to_string(port)));
        EXPECT_TRUE(py_connect("::1", port));
    }
    EXPECT_TRUE(py_connect("127.0.0.1", port));
    EXPECT_TRUE(l.sn.wait(l.srv->count));
}

TEST(sock_server, a_full_poller_fails_addresses_without_ending_the_process)
{
    ASSERT_TRUE(raise_nofile(4096));
    log_capture cap;
    std::string list;
    for (int i = 1; i <= 32; i++)
        list += "127.77.0." + std::to_string(i) + ";"; // as in address_lists_and_ports
    std::vector<std::unique_ptr<server_listener>> ls;
    int bound = 0;
    sock_server *last = nullptr;
    for (int i = 0; i < 33; i++) {
        ls.push_back(std::make_unique<server_listener>());
        last = ls.back()->bind(list.c_str(), 0);
        if (last) bound += last->count;
    }
    EXPECT_LT(bound, 33 * 32);
    EXPECT_GT(bound, 32 * 31);
    EXPECT_TRUE(cap.contains("os_poller_insert_sock failed"));
    ls.clear();
    server_listener l; // room again once the others closed
    EXPECT_NE(l.bind("127.0.0.1", 0), nullptr);
}

namespace
{
std::atomic<int> g_work_calls{0};
std::string g_work_thread;
std::mutex g_work_mu;

void *work(void *arg)
{
    auto s = reinterpret_cast<os_socket>(arg);
    char name[64];
    os_thread_name_get(name, sizeof(name));
    {
        std::lock_guard<std::mutex> g(g_work_mu);
        g_work_thread = name;
    }
    os_socket_exit(s);
    g_work_calls++;
    return nullptr;
}
} // namespace

TEST(sock_server, work_procedure_runs_on_a_thread_per_connection)
{
    server_listener l;
    l.conf.accept_cb = nullptr;
    l.conf.work_proc = work;
    l.conf.name = "wk";
    ASSERT_NE(l.bind("127.0.0.1", 0), nullptr);
    EXPECT_TRUE(py_connect("127.0.0.1", l.conf.port, 2));
    for (int i = 0; i < 500 && g_work_calls < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_work_calls.load(), 2);
    std::lock_guard<std::mutex> g(g_work_mu);
    EXPECT_EQ(g_work_thread.compare(0, 8, "wk_work_"), 0) << g_work_thread;
}

namespace
{
std::atomic<int> g_udp{0};
int32_t on_udp(os_socket s, void *, void *)
{
    char buf[64];
    os_ipaddr from;
    if (os_socket_urecv(s, &from, buf, sizeof(buf)) > 0) g_udp++;
    return 0;
}
} // namespace

TEST(sock_server, udp_form_calls_back_per_datagram)
{
    sock_server_conf c{};
    c.name = "u";
    c.recv_cb = on_udp;
    sock_server *srv = sock_server_bind_udp("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    close(fd);
    for (int i = 0; i < 300 && !g_udp; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_udp.load(), 1);
    sock_server_close(srv);
}

namespace
{
std::atomic<int> g_ev{0};
int32_t on_event(os_socket s, uint32_t events, void *)
{
    char buf[16];
    int n = os_socket_recv(s, buf, sizeof(buf));
    g_ev++;
    return n > 0 && buf[0] == 'q' ? -1 : 0;
}
} // namespace

TEST(sock_server, event_sockets_and_their_deletion)
{
    ASSERT_EQ(sock_env_init(), 0); // the poller's own descriptors first
    int fds = count_fds();
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    sock_event_ctx *ctx = sock_add_event(pair[0], OS_POLLER_READ, on_event, nullptr);
    ASSERT_NE(ctx, nullptr);
    os_socket_send(pair[1], "a", 1);
    for (int i = 0; i < 300 && g_ev < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_ev.load(), 1);
    // A negative callback result deletes the context and closes its socket.
    os_socket_send(pair[1], "q", 1);
    for (int i = 0; i < 300 && count_fds() != fds + 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_fds(), fds + 1);
    os_socket_exit(pair[1]);

    // The first-receive timeout kills a silent socket.
    sock_event_timeouts to{};
    to.first_recv_timeout = 100;
    sock_event_set_timeouts(&to);
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    ASSERT_NE(sock_add_event(pair[0], OS_POLLER_READ, on_event, nullptr), nullptr);
    for (int i = 0; i < 500 && count_fds() != fds + 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_fds(), fds + 1);
    os_socket_exit(pair[1]);
    to.first_recv_timeout = 0;
    sock_event_set_timeouts(&to);
}

TEST(sock_server, one_shot_listener_keeps_the_first_connection)
{
    sock_server_conf c{};
    c.name = "once";
    sock_once *o = sock_server_once("127.0.0.1", 0, &c);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(sock_server_wait_accept(o, 5));
    errp e{};
    os_socket s = sock_tcp_connect("127.0.0.1", c.port, nullptr, &e);
    ASSERT_NE(s, 0) << errp_str(&e);
    EXPECT_TRUE(sock_server_wait_accept(o, 3000));
    os_socket got = sock_server_first_sock(o);
    EXPECT_NE(got, 0);
    EXPECT_EQ(sock_server_first_sock(o), 0);
    os_socket_exit(got);
    sock_close(s);
    sock_server_once_free(o);
}

TEST(sock_server, plain_listening_socket)
{
    int port = 0;
    os_socket s = sock_server2("127.0.0.1", 0, &port, 1, 65536, 0);
    ASSERT_NE(s, 0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(sock_server2("127.0.0.1", port, nullptr, 0, 0, 0), 0);
    os_socket_exit(s);
    EXPECT_EQ(sock_server2("nope", 0, nullptr, 0, 0, 0), 0);
}
