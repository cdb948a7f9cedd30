#include "libnet/sock_tcp_ctx.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/net_conn.h"
#include "libpal/network/socket.h"
#include "libpal/os/os_thread.h"

namespace
{

// A session record as a user of the pool keeps it.
struct session {
    sock_tcp_ctx base;
    std::atomic<int> *released;
    int32_t read_result;
    std::atomic<int> *stopped_reads;
};

std::atomic<int> g_released{0};
std::atomic<int> g_stopped{0};

// Reads one byte, blocking without a time limit, then ends.
void read_one(sock_tcp_ctx *ctx)
{
    ctx->conn.timeout = -1;
    char c;
    int32_t r = net_read(&ctx->conn, &c, 1);
    if (r < 0 && ctx->conn.err.code == NET_ERR_STOPPED) g_stopped++;
}

void count_release(sock_tcp_ctx *)
{
    g_released++;
}

sock_tcp_ctx_pool *new_pool(const char *name)
{
    sock_tcp_ctx_create c{name, sizeof(session), count_release, read_one};
    return sock_tcp_ctx_init(&c);
}

// Non-blocking, as accepted sockets are.
struct pair {
    os_socket ours = 0, theirs = 0;
    pair()
    {
        os_socket s[2];
        if (os_socket_pair(OS_SOCKET_KIND_STREAM, s)) {
            ours = s[0];
            theirs = s[1];
        }
    }
    ~pair()
    {
        if (ours) os_socket_exit(ours);
    }
    bool send_byte() const { return os_socket_send(ours, "x", 1) == 1; }
    // The other end was closed: end of stream is readable.
    bool other_end_closed() const
    {
        char c;
        return os_socket_wait(ours, OS_SOCKET_READ, 5000) > 0 && os_socket_recv(ours, &c, 1) == 0;
    }
};

bool wait_count(sock_tcp_ctx_pool *p, int32_t want)
{
    for (int i = 0; i < 5000 && sock_tcp_ctx_count(p) != want; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sock_tcp_ctx_count(p) == want;
}

} // namespace

// Sessions blocked in reads end through the stop request, not through the
// wait bound, and each context is released once.
TEST(sock_tcp_ctx, stop_ends_sessions_blocked_in_reads)
{
    g_released = 0;
    g_stopped = 0;
    sock_tcp_ctx_pool *p = new_pool("ctx_test");
    ASSERT_NE(p, nullptr);
    pair peers[3];
    for (auto &pr : peers) {
        ASSERT_NE(pr.ours, 0);
        ASSERT_NE(sock_tcp_ctx_open(p, pr.theirs), nullptr);
    }
    EXPECT_EQ(sock_tcp_ctx_count(p), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let them block
    log_capture cap;
    sock_tcp_ctx_exit(p);
    EXPECT_FALSE(cap.contains("did not end"));
    EXPECT_EQ(g_stopped.load(), 3);
    EXPECT_EQ(g_released.load(), 3);
    for (auto &pr : peers) // the pool closed its ends
        EXPECT_TRUE(pr.other_end_closed());
}

TEST(sock_tcp_ctx, a_session_that_ends_returns_its_context)
{
    g_released = 0;
    sock_tcp_ctx_pool *p = new_pool("ctx_test");
    pair a, b;
    ASSERT_NE(sock_tcp_ctx_open(p, a.theirs), nullptr);
    ASSERT_NE(sock_tcp_ctx_open(p, b.theirs), nullptr);
    EXPECT_EQ(sock_tcp_ctx_count(p), 2);
    ASSERT_TRUE(a.send_byte());
    EXPECT_TRUE(wait_count(p, 1));
    EXPECT_EQ(g_released.load(), 1);
    EXPECT_TRUE(a.other_end_closed());
    sock_tcp_ctx_exit(p);
    EXPECT_EQ(g_released.load(), 2);
}

TEST(sock_tcp_ctx, a_thread_that_cannot_start_leaves_the_pool_as_it_was)
{
    g_released = 0;
    sock_tcp_ctx_pool *p = new_pool("ctx_test");
    pair a, b;
    ASSERT_NE(sock_tcp_ctx_open(p, a.theirs), nullptr);
    log_capture cap;
    os_thread_test_fail_start(1);
    EXPECT_EQ(sock_tcp_ctx_open(p, b.theirs), nullptr);
    os_thread_test_fail_start(0);
    EXPECT_TRUE(cap.contains("os_thread_init error: "));
    EXPECT_EQ(sock_tcp_ctx_count(p), 1);
    // The caller still owns the socket: it is open.
    ASSERT_TRUE(b.send_byte());
    char c;
    EXPECT_GT(os_socket_wait(b.theirs, OS_SOCKET_READ, 5000), 0);
    EXPECT_EQ(os_socket_recv(b.theirs, &c, 1), 1);
    os_socket_exit(b.theirs);
    sock_tcp_ctx_exit(p);
    EXPECT_EQ(g_released.load(), 1);
}

// Stops race with sessions that end by themselves: every context is
// released exactly once, by its thread or by the stopper.
TEST(sock_tcp_ctx, stops_racing_with_ending_sessions)
{
    g_released = 0;
    int opened = 0;
    // What counts here is that every context is released once; a thread
    // the loaded machine starts late must not be taken for a stuck one.
    sock_tcp_ctx_test_stop_ms(60000);
    for (int round = 0; round < 100; round++) {
        sock_tcp_ctx_pool *p = new_pool("ctx_race");
        std::vector<pair> peers(3);
        for (auto &pr : peers)
            if (sock_tcp_ctx_open(p, pr.theirs)) opened++;
        // Some sessions end now, some only through the stop.
        for (size_t i = 0; i < peers.size(); i++)
            if ((round + int(i)) % 2 == 0) peers[i].send_byte();
        if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        sock_tcp_ctx_exit(p);
        EXPECT_EQ(g_released.load(), opened) << round;
        if (g_released.load() != opened) break;
    }
    sock_tcp_ctx_test_stop_ms(0);
    EXPECT_EQ(opened, 300);
}
