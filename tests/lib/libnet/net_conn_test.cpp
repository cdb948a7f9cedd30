#include "libnet/net_conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/sock_tcp.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/unique.h"
#include "net_env.h"

using namespace net_test;

namespace
{

struct conn {
    std::unique_ptr<net_conn> nc{new net_conn()};
    std::unique_ptr<errp> e{new errp()};
    ~conn() { net_close(nc.get()); }
    int open(const std::string &url) { return net_open3(nc.get(), url.c_str(), nullptr, e.get()); }
};

uint64_t ms_since(uint64_t t0)
{
    return os_clock_ms() - t0;
}

// The socket's two ways of waiting: its own waits between non-blocking
// calls, or calls that wait in the kernel (net_sock_wait_in_kernel).
const bool kWaits[] = {false, true};

// Opens c to a local peer's port with the given timeout, waiting one way.
::testing::AssertionResult open_waiting(conn &c, int port, int32_t timeout_ms, bool in_kernel)
{
    c.nc->timeout = timeout_ms;
    if (c.open("tcp://127.0.0.1:" + std::to_string(port) + "/") != 0)
        return ::testing::AssertionFailure() << "open: " << errp_str(c.e.get());
    if (!in_kernel) return ::testing::AssertionSuccess();
    if (net_sock_wait_in_kernel(c.nc.get()) != 0)
        return ::testing::AssertionFailure() << "kernel waits: " << errp_str(&c.nc->err);
    if (c.nc->kernel_waits != 1) return ::testing::AssertionFailure() << "kernel_waits unset";
    return ::testing::AssertionSuccess();
}

// A listener on a free port of 127.0.0.1 (its address in *a), or -1.
int loopback_listener(int backlog, sockaddr_in *a)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(*a);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(a), sizeof(*a)) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(a), &al) != 0 || listen(ls, backlog) != 0) {
        if (ls >= 0) close(ls);
        return -1;
    }
    return ls;
}

} // namespace

// ---- opening by URL ----

TEST(net_open3, mem_connection_serves_one_exchange_at_a_time)
{
    conn c;
    ASSERT_EQ(c.open("net://mem"), 0);
    EXPECT_EQ(c.nc->type, NET_MEM_TYPE);
    EXPECT_EQ(net_write(c.nc.get(), "abc", 3), 3);
    char buf[8] = {0};
    EXPECT_EQ(net_read(c.nc.get(), buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(c.nc->peer_closed, 0);
    EXPECT_EQ(net_read(c.nc.get(), buf, 3), 0); // drained, no wait
    EXPECT_EQ(c.nc->peer_closed, 1);            // as a socket's end
    // A write after reading began starts the next exchange from empty.
    EXPECT_EQ(net_write(c.nc.get(), "xy", 2), 2);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(net_read(c.nc.get(), buf, 8), 2);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(net_write(c.nc.get(), "", 0), 0);
}

TEST(net_open3, split_mem_connection_never_reads_its_own_writes)
{
    conn c;
    ASSERT_EQ(c.open("net://mem"), 0);
    auto *m = reinterpret_cast<net_mem *>(c.nc->handle);
    const char req[] = "one\0two\0";
    ASSERT_EQ(net_mem_write(m, req, sizeof req - 1), int32_t(sizeof req - 1));
    net_mem_split(m);
    char line[16];
    // Each reply between the lines is sent and never read back.
    EXPECT_EQ(net_read_until_nul(c.nc.get(), line, sizeof line), 3);
    EXPECT_EQ(net_write(c.nc.get(), "r1\0", 3), 3);
    EXPECT_EQ(net_read_until_nul(c.nc.get(), line, sizeof line), 3);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(net_write(c.nc.get(), "r2\0", 3), 3);
    EXPECT_EQ(net_gets(c.nc.get(), line, sizeof line), 0);
    EXPECT_EQ(c.nc->peer_closed, 1);
}

TEST(net_open3, refusals_table)
{
    struct row {
        const char *url;
        int32_t code;
        const char *text;
    } rows[] = {
        {"tcp://127.0.0.1/", VERR_INVALID_PARAMETER, "needs to specify the port"},
        {"yxp://127.0.0.1", VERR_INVALID_PARAMETER, "needs to specify the port"},
        {"ftp://127.0.0.1:21/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        {"TCP://127.0.0.1:1/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        {"udp://127.0.0.1:1/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        {"tcp://127.0.0.1:99999/", VERR_INVALID_PARAMETER, "url syntax error"},
        {"tcp://127.0.0.1:12ab/", VERR_INVALID_PARAMETER, "url syntax error"},
        {"tcp://127.0.0.1:1/?proxy_url=http%3a%2f%2f127.0.0.1", VERR_INVALID_PARAMETER,
         "proxy port is empty"},
        {"tcp://127.0.0.1:1/?proxy_url=http%3a%2f%2f%3a8080", VERR_INVALID_PARAMETER,
         "proxy ip is empty"},
        {"tcp://127.0.0.1:1/?proxy_url=gopher%3a%2f%2fh%3a1", VERR_INVALID_PARAMETER,
         "proxy protocol [gopher] Unsupported"},
    };
    int fds = count_fds();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        conn c;
        EXPECT_EQ(c.open(r.url), -1);
        EXPECT_EQ(c.e->code, r.code);
        EXPECT_NE(std::string(errp_str(c.e.get())).find(r.text), std::string::npos)
            << errp_str(c.e.get());
    }
    EXPECT_EQ(count_fds(), fds);
}

TEST(net_open3, timeouts_from_the_query)
{
    log_capture cap;
    EXPECT_EQ(net_url_read_timeout("tcp://h:1/?read_timeout=1"), 15000);
    EXPECT_TRUE(cap.contains("[read_timeout]=1 < min=2 fix=15"));
    EXPECT_EQ(net_url_read_timeout("tcp://h:1/?read_timeout=600"), 600000);
    EXPECT_EQ(net_url_read_timeout("tcp://h:1/?read_timeout=601"), 15000);
    EXPECT_EQ(net_url_read_timeout("tcp://h:1/"), 15000);

    auto opts = std::make_unique<sock_tcp_opts>();
    net_abort_check ab{};
    net_url_tcp_opts("tcp://h:1/", opts.get(), &ab);
    EXPECT_EQ(opts->connect_timeout, 6000);
    EXPECT_EQ(opts->abort, &ab);
    EXPECT_EQ(opts->proxy.proto, 0);
    net_url_tcp_opts("tcp://h:1/?connect_timeout=0", opts.get(), nullptr);
    EXPECT_EQ(opts->connect_timeout, 6000);
    net_url_tcp_opts("tcp://h:1/?connect_timeout=600", opts.get(), nullptr);
    EXPECT_EQ(opts->connect_timeout, 600000);

    // A fresh connection takes the read timeout; a set one keeps its own.
    conn c;
    EXPECT_EQ(c.open("tcp://127.0.0.1/?read_timeout=1"), -1);
    EXPECT_EQ(c.nc->timeout, 15000);
    conn d;
    d.nc->timeout = 1234;
    EXPECT_EQ(d.open("tcp://127.0.0.1/?read_timeout=600"), -1);
    EXPECT_EQ(d.nc->timeout, 1234);
}

TEST(net_open3, http_without_port_goes_to_80_through_the_url_proxy)
{
    setenv("http_proxy", "http://127.0.0.1:1", 1); // the URL's proxy wins
    peer px({"http", "--fake"});
    ASSERT_GT(px.port, 0);
    conn c;
    std::string url = "http://www.example.invalid/x?proxy_url=http%3a%2f%2f127.0.0.1%3a" +
                      std::to_string(px.port);
    ASSERT_EQ(c.open(url), 0) << errp_str(c.e.get());
    unsetenv("http_proxy");
    EXPECT_EQ(px.wait_line("line "), "line CONNECT www.example.invalid:80 HTTP/1.1");
    EXPECT_EQ(net_write(c.nc.get(), "ping", 4), 4);
    char buf[5] = {0};
    EXPECT_EQ(net_read(c.nc.get(), buf, 4), 4);
    EXPECT_STREQ(buf, "ping");
}

// ---- timed socket I/O ----

TEST(net_sock_io, peer_that_sends_ten_bytes_and_closes)
{
    for (bool in_kernel : kWaits) {
        SCOPED_TRACE(in_kernel ? "waits in the kernel" : "own waits");
        peer p({"send", "--data", "30313233343536373839", "--close"});
        ASSERT_GT(p.port, 0);
        conn c;
        ASSERT_TRUE(open_waiting(c, p.port, 5000, in_kernel));
        char buf[20];
        EXPECT_EQ(net_read(c.nc.get(), buf, 20), 10);
        EXPECT_EQ(std::string(buf, 10), "0123456789");
        EXPECT_EQ(c.nc->peer_closed, 1);
        EXPECT_EQ(net_read(c.nc.get(), buf, 20), -1);
        EXPECT_EQ(c.nc->err.code, VERR_NET_CONNECTION_RESET);
        EXPECT_EQ(net_write(c.nc.get(), "x", 1), -1);
        EXPECT_EQ(c.nc->err.code, VERR_NET_CONNECTION_RESET);
        // net_clear_flags makes the object reusable.
        net_clear_flags(c.nc.get());
        EXPECT_EQ(c.nc->peer_closed, 0);
    }
}

TEST(net_sock_io, timeouts_give_the_count_so_far)
{
    struct row {
        const char *data;
        int expect;
    } rows[] = {{"", 0}, {"6162636465", 5}};
    for (bool in_kernel : kWaits)
        for (const auto &r : rows) {
            SCOPED_TRACE(r.expect);
            SCOPED_TRACE(in_kernel ? "waits in the kernel" : "own waits");
            std::vector<std::string> args = {"send", "--data", r.data};
            peer p(args);
            ASSERT_GT(p.port, 0);
            conn c;
            ASSERT_TRUE(open_waiting(c, p.port, 1000, in_kernel));
            char buf[20];
            uint64_t t0 = os_clock_ms();
            EXPECT_EQ(net_read(c.nc.get(), buf, 20), r.expect);
            uint64_t took = ms_since(t0);
            EXPECT_EQ(c.nc->err.code, VERR_TIMEOUT);
            EXPECT_GE(took, 1000u);
            EXPECT_LT(took, 4000u); // bounded, with room for a loaded machine
            EXPECT_EQ(c.nc->peer_closed, 0);
        }
}

// A peer that keeps reading, slowly, gets a write whole even when the
// write as a whole takes several times the timeout.
TEST(net_sock_io, write_timeout_counts_from_the_last_progress)
{
    for (bool in_kernel : kWaits) {
        SCOPED_TRACE(in_kernel ? "waits in the kernel" : "own waits");
        peer p({"slowread"});
        ASSERT_GT(p.port, 0);
        conn c;
        ASSERT_TRUE(open_waiting(c, p.port, 1500, in_kernel));
        std::vector<char> big(32 << 20, 'x');
        EXPECT_EQ(net_write(c.nc.get(), big.data(), big.size()), static_cast<int32_t>(big.size()));
        EXPECT_NE(c.nc->err.code, VERR_TIMEOUT);
    }
}

TEST(net_sock_io, stop_request_ends_blocked_read_and_write)
{
    peer p({"hold", "--rcvbuf", "4096"});
    ASSERT_GT(p.port, 0);
    for (bool in_kernel : kWaits)
        for (bool writing : {false, true}) {
            SCOPED_TRACE(writing ? "write" : "read");
            SCOPED_TRACE(in_kernel ? "waits in the kernel" : "own waits");
            conn c;
            ASSERT_TRUE(open_waiting(c, p.port, 120000, in_kernel));
            std::vector<char> big(writing ? 64 << 20 : 16);
            std::atomic<uint64_t> stop_at{0};
            std::thread t([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop_at = os_clock_ms();
                pl_atomic_store(c.nc->req_stop, 2u, std::memory_order_relaxed);
            });
            int32_t r = writing ? net_write(c.nc.get(), big.data(), big.size())
                                : net_read(c.nc.get(), big.data(), big.size());
            uint64_t end = os_clock_ms();
            t.join();
            EXPECT_EQ(r, -1);
            EXPECT_EQ(c.nc->err.code, VERR_OPERATION_CANCELLED);
            EXPECT_EQ(errno, ECANCELED);
            // Ended by the stop request, not by the time-out (bound generous for a
            // loaded machine: the point is that it ends long before 120 s).
            EXPECT_LT(end - stop_at, 60000u);
        }
}

TEST(net_sock_io, abort_check_ends_reads_and_connects)
{
    peer p({"hold"});
    ASSERT_GT(p.port, 0);
    // The cancelled flag, then the check procedure.
    for (int way = 0; way < 4; way++) {
        SCOPED_TRACE(way);
        net_abort_check ab{};
        std::atomic<int> calls{0};
        conn c;
        c.nc->abort = &ab;
        ASSERT_TRUE(open_waiting(c, p.port, 20000, way >= 2));
        if (way % 2 == 0) {
            ab.cancelled = 1;
        } else {
            ab.user = &calls;
            ab.check = [](void *u, int32_t) -> int32_t {
                return ++*static_cast<std::atomic<int> *>(u) >= 3;
            };
        }
        char buf[4];
        EXPECT_EQ(net_read(c.nc.get(), buf, 4), -1);
        EXPECT_EQ(c.nc->err.code, VERR_OPERATION_CANCELLED);
        if (way % 2 == 1) {
            EXPECT_EQ(calls.load(), 3);
        }
    }

    // A connect that stays in progress: a listener with backlog 0 whose
    // queue is full.
    sockaddr_in a;
    int ls = loopback_listener(0, &a);
    ASSERT_GE(ls, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net_abort_check ab{};
    ab.cancelled = 1;
    conn c;
    c.nc->abort = &ab;
    EXPECT_EQ(c.open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), -1);
    EXPECT_EQ(c.e->code, VERR_CANCELLED);
    EXPECT_STREQ(errp_str(c.e.get()), "connection aborted");
    close(filler);
    close(ls);
}

// Data from a file (sendfile) or from a pipe (splice) goes to the socket
// without passing through user memory; a source that ends before the count
// gives the bytes it had, and the connection's error says why (VERR_EOF)
// without a word in the log: no errno stands for it.
TEST(net_sock_io, file_and_pipe_sources_send_what_they_hold)
{
    temp_dir d;
    std::string data(40000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 23);
    const std::string path = d.file("src.bin");
    write_file(path, data);
    // Each row sends from offset 100: want bytes asked, the source holds
    // have of them.
    struct row {
        const char *name;
        bool pipe;
        size_t want, have;
        bool more;
    } rows[] = {
        {"file, whole", false, 30000, 30000, false},
        {"file that ends first", false, 50000, 39900, false},
        {"pipe, whole", true, 30000, 30000, false},
        {"pipe, whole, more to follow", true, 30000, 30000, true},
        {"pipe whose writer closed it first", true, 39900, 20000, false},
    };
    const int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    for (bool in_kernel : kWaits)
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (in_kernel ? ", waits in the kernel" : ""));
            peer p({"echo"});
            ASSERT_GT(p.port, 0);
            conn c;
            ASSERT_TRUE(open_waiting(c, p.port, 5000, in_kernel));
            ASSERT_TRUE(net_sock_can_sendfile(c.nc.get()));
            ASSERT_TRUE(net_sock_can_splice(c.nc.get()));
            os_unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC)), rd, wr;
            ASSERT_TRUE(file);
            if (r.pipe) {
                ASSERT_EQ(os_unique_pipe(rd, wr, O_CLOEXEC), 0);
                ASSERT_GT(fcntl(wr.get(), F_SETPIPE_SZ, 1 << 16), 0);
                loff_t at = 100;
                ASSERT_EQ(splice(file.get(), &at, wr.get(), nullptr, r.have, 0),
                          static_cast<ssize_t>(r.have));
                if (r.have < r.want) wr.reset();
            }
            log_capture cap;
            int32_t sent = r.pipe ? net_sock_splice(c.nc.get(), rd.get(), r.want, r.more)
                                  : net_sock_sendfile(c.nc.get(), file.get(), 100, r.want);
            EXPECT_EQ(sent, static_cast<int32_t>(r.have));
            if (r.have < r.want) {
                EXPECT_EQ(c.nc->err.code, VERR_EOF);
            }
            for (const auto &l : cap.lines())
                ADD_FAILURE() << "logged: " << l.text;
            if (r.more) EXPECT_EQ(net_write(c.nc.get(), "!", 1), 1);
            std::string back(r.have + (r.more ? 1 : 0), '\0');
            EXPECT_EQ(net_read(c.nc.get(), back.data(), back.size()),
                      static_cast<int32_t>(back.size()));
            EXPECT_TRUE(back == data.substr(100, r.have) + (r.more ? "!" : ""));
        }
    log2_default_level = level;
    // Only a plain socket takes a pipe's bytes.
    conn m;
    ASSERT_EQ(m.open("net://mem/"), 0);
    EXPECT_FALSE(net_sock_can_splice(m.nc.get()));
    EXPECT_EQ(net_sock_splice(m.nc.get(), 0, 1, false), -1);
    EXPECT_EQ(m.nc->err.code, VERR_NOT_SUPPORTED);
}

// Only a plain socket waits in the kernel; other connections keep theirs.
TEST(net_sock_io, waits_in_the_kernel_only_on_a_plain_socket)
{
    conn c;
    ASSERT_EQ(c.open("net://mem/"), 0);
    EXPECT_EQ(net_sock_wait_in_kernel(c.nc.get()), -1);
    EXPECT_EQ(c.nc->err.code, VERR_NOT_SUPPORTED);
    EXPECT_EQ(c.nc->kernel_waits, 0);
    EXPECT_EQ(net_write(c.nc.get(), "ab", 2), 2);
    char buf[2];
    EXPECT_EQ(net_read(c.nc.get(), buf, 2), 2);
}

TEST(net_sock_io, read_some_takes_what_arrives_in_the_short_timeout)
{
    peer p({"send", "--data", "68656c6c6f"});
    ASSERT_GT(p.port, 0);
    conn c;
    c.nc->timeout = 5000;
    ASSERT_EQ(c.open("tcp://127.0.0.1:" + std::to_string(p.port) + "/"), 0);
    char buf[100] = {0};
    EXPECT_EQ(net_read_some(c.nc.get(), buf, sizeof(buf), 300), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(c.nc->timeout, 5000);
    EXPECT_EQ(net_read_some(c.nc.get(), buf, 0, 300), 0);
}

// ---- line readers ----

TEST(net_lines, gets_and_read_until_nul)
{
    conn c;
    ASSERT_EQ(c.open("net://mem"), 0);
    const char data[] = "ab\r\ncd\n\n0123456789\nnext\nlf\nkept\0tail";
    ASSERT_EQ(net_write(c.nc.get(), data, sizeof(data) - 1), int32_t(sizeof(data) - 1));
    char buf[10];
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 1); // lone LF
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), -1); // 10 bytes into 10
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 4);  // the following line
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(net_read_until_nul(c.nc.get(), buf, sizeof(buf)), 7); // LF kept
    EXPECT_STREQ(buf, "lf\nkept");
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 4); // ends with the data
    EXPECT_STREQ(buf, "tail");
    EXPECT_EQ(net_gets(c.nc.get(), buf, sizeof(buf)), 0); // nothing came
    int32_t got = 7;
    EXPECT_EQ(net_getc(c.nc.get(), &got), 0);
    EXPECT_EQ(got, 0);

    conn d;
    ASSERT_EQ(d.open("net://mem"), 0);
    ASSERT_EQ(net_write(d.nc.get(), "a, b, c, d", 10), 10);
    char nine[9];
    EXPECT_EQ(net_gets(d.nc.get(), nine, sizeof(nine)), -1);
}

TEST(net_lines, whole_length_helpers_and_printf)
{
    conn c;
    ASSERT_EQ(c.open("net://mem"), 0);
    EXPECT_EQ(net_write_all(c.nc.get(), "abcdefgh", 8, 3), 8);
    char buf[9] = {0};
    EXPECT_EQ(net_read_all(c.nc.get(), buf, 8, 3), 8);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(net_read_all(c.nc.get(), buf, 1, 3), -1); // drained
    EXPECT_EQ(net_printf(c.nc.get(), "n=%d", 42), 4);
    EXPECT_EQ(net_put_nul(c.nc.get()), 1);
    char line[16];
    EXPECT_EQ(net_read_until_nul(c.nc.get(), line, sizeof(line)), 4);
    EXPECT_STREQ(line, "n=42");
}

TEST(net_conn, unknown_type_and_close_results)
{
    net_conn nc{};
    nc.type = 99;
    char b;
    EXPECT_EQ(net_read(&nc, &b, 1), -1);
    EXPECT_EQ(net_write(&nc, &b, 1), -1);
    EXPECT_EQ(net_close(&nc), -1);
    nc.type = NET_SOCK_TYPE;
    EXPECT_EQ(net_shutdown(&nc, 2), -1); // no socket
    EXPECT_EQ(net_close(&nc), 0);
    nc.type = NET_SERIAL_TYPE;
    nc.req_stop = 3;
    EXPECT_EQ(net_close(&nc), -1);
    EXPECT_EQ(nc.req_stop, 0u);
}

TEST(net_conn_death, programming_errors_stop_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    net_conn nc{};
    EXPECT_DEATH(net_open3(&nc, "net://mem", nullptr, nullptr), "errp!=NULL");
    char b[1];
    EXPECT_DEATH(net_ssl_read_proc(&nc, b, 1), "g_ssl_read_proc!=NULL");
    EXPECT_DEATH(net_ssl_write_proc(&nc, b, 1), "g_ssl_write_proc!=NULL");
}

// The stream of a loopback connection as the socket table tells it, seen
// from the sending end: what was written, what the receiving program has
// read, and nothing once both ends closed, although a listener still holds
// the receiving port (a lookup of the ends must not take it for the peer).
TEST(net_sock_io, stream_of_a_connection_from_its_ends)
{
    sockaddr_in a;
    int ls = loopback_listener(4, &a);
    ASSERT_GE(ls, 0);
    auto c = std::make_unique<conn>();
    ASSERT_EQ(c->open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), 0);
    int sv = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sv, 0);
    net_sock_ends ends;
    ASSERT_EQ(net_sock_ends_of(c->nc.get(), &ends), 0);
    net_sock_stream st;
    // Until the kernel's counts show what is wanted (a second at most).
    auto settle = [&](const std::function<bool()> &done) {
        for (int i = 0; i < 1000; i++) {
            if (net_sock_stream_of(&ends, &st) != 0) return false;
            if (done()) return true;
            usleep(1000);
        }
        return false;
    };
    ASSERT_TRUE(settle([&] { return st.own && st.peer && st.unacked == 0; }));
    const net_sock_stream start = st;
    std::string data(10000, 'x');
    ASSERT_EQ(net_write(c->nc.get(), data.data(), data.size()), 10000);
    ASSERT_TRUE(settle([&] { return st.received == start.received + 10000 && st.unacked == 0; }));
    EXPECT_EQ(st.acked, start.acked + 10000);
    EXPECT_EQ(st.read, start.read);
    EXPECT_EQ(st.unread, 10000u);
    std::string back(4000, '\0');
    ASSERT_EQ(recv(sv, back.data(), back.size(), MSG_WAITALL), 4000);
    ASSERT_TRUE(settle([&] { return true; }));
    EXPECT_EQ(st.read, start.read + 4000);
    EXPECT_EQ(st.unread, 6000u);
    back.resize(6000);
    ASSERT_EQ(recv(sv, back.data(), back.size(), MSG_WAITALL), 6000);
    // The sender's end is no byte left unread, though the receiver has not
    // read it yet.
    c.reset();
    ASSERT_TRUE(settle([&] { return st.own && st.peer && st.unacked == 0; }));
    EXPECT_EQ(st.unread, 0u);
    EXPECT_EQ(st.read, start.read + 10000);
    close(sv);
    EXPECT_TRUE(settle([&] { return !st.own && !st.peer; }))
        << "own " << st.own << " peer " << st.peer;
    close(ls);
}
