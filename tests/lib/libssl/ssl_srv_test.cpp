// The TLS server of this library against openssl s_client, and the client
// of this library against that server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "libssl/ssl_wrap.h"
#include "tls_env.h"

using namespace tls_test;

namespace
{

struct clock_seam {
    clock_scope cs{{nullptr, clock_2025, nullptr}};
};

// Generated pair, made once per process.
struct generated {
    temp_dir dir;
    std::string key = dir.file("srv.key"), crt = dir.file("srv.crt");
    generated()
    {
        clock_seam cs;
        EXPECT_EQ(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
    }
};

generated &gen()
{
    static generated g;
    return g;
}

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::vector<char> random_bytes(size_t n, unsigned seed)
{
    std::vector<char> v(n);
    std::mt19937 rng(seed);
    for (auto &c : v)
        c = static_cast<char>(rng());
    return v;
}

// s_client run to completion with stdin from a file; its output.
std::string s_client(const std::vector<std::string> &args, const std::string &in,
                     const std::string &dir, int *status = nullptr)
{
    std::vector<std::string> argv = {"openssl", "s_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    child c(argv, dir, in);
    int st = c.wait(30000);
    if (status) *status = st;
    return c.out() + c.err();
}

} // namespace

TEST(ssl_srv, generated_pair_against_s_client)
{
    const size_t MiB = 1 << 20;
    std::vector<char> reply = random_bytes(MiB, 7);
    std::atomic<bool> got_all{false};
    std::string got_hash;
    std::mutex mu;
    tls_server srv(gen().crt, gen().key, [&](net_conn *nc) {
        std::vector<char> in(MiB);
        int32_t n = net_read(nc, in.data(), in.size());
        if (n == static_cast<int32_t>(MiB)) {
            std::lock_guard<std::mutex> g(mu);
            got_hash = sha256_hex(in.data(), in.size());
            got_all = true;
            net_write(nc, reply.data(), reply.size());
        }
    });
    ASSERT_TRUE(srv.ok());
    temp_dir d;
    std::string conn = "127.0.0.1:" + std::to_string(srv.port);

    // Handshake facts.
    std::string info = s_client({"-connect", conn, "-tls1_2", "-CAfile", gen().crt,
                                 "-verify_hostname", "localhost", "-servername", "localhost"},
                                "/dev/null", d.path());
    EXPECT_TRUE(has(info, "Protocol  : TLSv1.2")) << info;
    EXPECT_TRUE(has(info, "Verify return code: 0 (ok)")) << info;

    // 1 MiB each way.
    std::vector<char> data = random_bytes(MiB, 9);
    write_file(d.file("in"), std::string(data.data(), data.size()));
    std::vector<std::string> args = {"-connect",  conn,
                                     "-tls1_2",   "-CAfile",
                                     gen().crt,   "-verify_hostname",
                                     "localhost", "-verify_return_error",
                                     "-quiet"};
    std::vector<std::string> argv = {"openssl", "s_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    child c(argv, d.path(), d.file("in"));
    EXPECT_EQ(c.wait(30000), 0);
    EXPECT_TRUE(got_all.load());
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(got_hash, sha256_hex(data.data(), data.size()));
    }
    std::string out = c.out();
    EXPECT_EQ(out.size(), MiB);
    EXPECT_EQ(sha256_hex(out.data(), out.size()), sha256_hex(reply.data(), reply.size()));

    // TLS 1.0 and 1.1 are refused by the server, also when the client allows
    // every cipher.
    int before = srv.failures;
    for (const char *v : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(v);
        int st = 0;
        std::string o = s_client({"-connect", conn, v, "-cipher", "DEFAULT:@SECLEVEL=0"},
                                 "/dev/null", d.path(), &st);
        EXPECT_NE(st, 0) << o;
        EXPECT_TRUE(has(o, "Cipher is (NONE)")) << o;
        EXPECT_TRUE(has(o, "alert protocol version")) << o;
    }
    for (int i = 0; i < 200 && srv.failures < before + 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv.failures.load(), before + 2);
}

TEST(ssl_srv, certificate_chain_file)
{
    temp_dir d;
    test_ca root(d.path(), "root");
    test_ca inter(d.path(), "inter");
    // inter signed by root: re-issue it as a CA certificate of root.
    write_file(d.file("ca.ext"), "basicConstraints=critical,CA:TRUE\n");
    ASSERT_TRUE(sh("openssl req -new -key " + inter.key() + " -subj /CN=inter -out " +
                   d.file("inter.csr")));
    ASSERT_TRUE(sh("openssl x509 -req -in " + d.file("inter.csr") + " -CA " + root.crt() +
                   " -CAkey " + root.key() + " -CAcreateserial -days 30 -extfile " +
                   d.file("ca.ext") + " -out " + inter.crt()));
    std::string leaf = inter.leaf("leaf", "localhost", "DNS:localhost");
    write_file(d.file("chain.crt"), child::slurp(leaf + ".crt") + child::slurp(inter.crt()));
    tls_server srv(d.file("chain.crt"), leaf + ".key", nullptr);
    ASSERT_TRUE(srv.ok());
    std::string o = s_client({"-connect", "127.0.0.1:" + std::to_string(srv.port), "-tls1_2",
                              "-showcerts", "-CAfile", root.crt(), "-verify_hostname", "localhost"},
                             "/dev/null", d.path());
    size_t n = 0;
    for (size_t at = 0; (at = o.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 2u) << o;
    EXPECT_TRUE(has(o, "Verify return code: 0 (ok)")) << o;
}

TEST(ssl_srv, configurations_that_are_refused)
{
    temp_dir d;
    log_capture cap;
    write_file(d.file("bad.key"), "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n"
                                  "-----END RSA PRIVATE KEY-----\n");
    EXPECT_EQ(ssl_srv_conf_new(gen().crt.c_str(), d.file("bad.key").c_str()), nullptr);
    EXPECT_TRUE(cap.contains("PEM_read_bio_PrivateKey " + d.file("bad.key") + " failed"));

    EXPECT_EQ(ssl_srv_conf_new(d.file("none.crt").c_str(), gen().key.c_str()), nullptr);
    EXPECT_TRUE(
        cap.contains("SSL_CTX_use_certificate_chain_file " + d.file("none.crt") + " failed"));

    // A key of another pair.
    std::string other = d.file("other.key");
    ASSERT_TRUE(sh("openssl genrsa -traditional -out " + other + " 2048"));
    cap.clear();
    EXPECT_EQ(ssl_srv_conf_new(gen().crt.c_str(), other.c_str()), nullptr);
    EXPECT_TRUE(cap.contains("certificate " + gen().crt + " and key " + other + " do not match"));

    ssl_srv_conf *ok = ssl_srv_conf_new(gen().crt.c_str(), gen().key.c_str());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ssl_srv_conf_set_ciphersuite(ok, "no-such-suite"), -1);
    EXPECT_EQ(ssl_srv_conf_set_ciphersuite(ok, "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256"), 0);
    ssl_srv_conf_free(ok);
}

TEST(ssl_srv, bad_peers_end_the_handshake_cleanly)
{
    tls_server srv(gen().crt, gen().key, nullptr, 1000);
    ASSERT_TRUE(srv.ok());
    int fds = count_fds();
    std::string port = std::to_string(srv.port);
    log_capture cap;
    struct row {
        const char *what;
        std::string py;
    } rows[] = {
        {"garbage", "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n' * 10); time.sleep(0.5)"},
        {"close mid-handshake", "s.sendall(b'\\x16\\x03\\x01\\x02\\x00\\x01\\x00'); s.close()"},
        {"silent", "time.sleep(2)"},
        // One byte of a record every 300 ms: the handshake has one deadline.
        {"trickle", "[ (s.send(b'\\x16\\x03\\x01\\x02\\x00\\x01'[i:i+1]), time.sleep(0.3)) "
                    "for i in range(6) ]; time.sleep(1)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        int before = srv.failures;
        run("python3 -c \"import socket,time\ns=socket.create_connection(('127.0.0.1'," + port +
            "))\n" + r.py + "\" 2>/dev/null");
        for (int i = 0; i < 300 && srv.failures == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(srv.failures.load(), before + 1);
        EXPECT_LT(srv.handshake_ms.load(), 2500u); // a trickler would hold it ~2.8 s
    }
    EXPECT_EQ(count_fds(), fds);
    // Each failure is one line naming the call that failed, its code and
    // the library's text: "SSL_accept eno=%d err=[%s]".
    int failed = 0;
    for (const auto &l : cap.lines()) {
        if (l.text.find("SSL_accept eno=") != std::string::npos) {
            failed++;
            EXPECT_NE(l.text.find(" err=["), std::string::npos) << l.text;
            EXPECT_NE(l.text.find(']'), std::string::npos) << l.text;
        }
        EXPECT_EQ(l.text.find("mbedtls"), std::string::npos) << l.text;
    }
    EXPECT_EQ(failed, 4);
}

TEST(ssl_srv, own_client_with_the_generated_certificate_as_trust)
{
    std::atomic<int> rounds{0};
    tls_server srv(gen().crt, gen().key, [&](net_conn *nc) {
        // An idle connection times out and then still carries data.
        nc->timeout = 400;
        char b[5];
        int32_t n = net_read(nc, b, 5);
        if (n != 0 || nc->err.code != VERR_TIMEOUT) return;
        rounds++;
        nc->timeout = 5000;
        n = net_read(nc, b, 5);
        if (n == 5) {
            rounds++;
            net_write(nc, b, 5);
        }
    });
    ASSERT_TRUE(srv.ok());
    ssl_cli_set_trust_file(gen().crt.c_str());
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        rounds = 0;
        auto nc = std::make_unique<net_conn>();
        errp e{};
        nc->timeout = 5000;
        std::string url = std::string("tcps://") + host + ":" + std::to_string(srv.port) + "/";
        ASSERT_EQ(net_open3(nc.get(), url.c_str(), nullptr, &e), 0) << errp_str(&e);
        EXPECT_STREQ(ssl_session_version(nc->ssl), "TLSv1.3");
        for (int i = 0; i < 200 && rounds < 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(rounds.load(), 1);
        EXPECT_EQ(net_write(nc.get(), "hello", 5), 5);
        char b[6] = {0};
        EXPECT_EQ(net_read(nc.get(), b, 5), 5);
        EXPECT_STREQ(b, "hello");
        net_close(nc.get());
    }
    ssl_cli_set_trust_file(nullptr);
}

// s_client sends its input and closes with a close notification: the
// server's longer read answers what came, and the connection is marked closed
// by the peer.
TEST(ssl_srv, read_past_the_close_of_s_client_answers_the_count)
{
    temp_dir d;
    for (size_t size : {size_t(1), size_t(16384), size_t(16385), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        std::vector<char> data = random_bytes(size, unsigned(size));
        write_file(d.file("in"), std::string(data.data(), data.size()));
        std::atomic<int32_t> got{-2};
        std::atomic<int> closed{0}, next{0};
        std::string hash;
        std::mutex mu;
        tls_server srv(gen().crt, gen().key, [&](net_conn *nc) {
            std::vector<char> in(size + 1000);
            int32_t n = net_read(nc, in.data(), in.size());
            {
                std::lock_guard<std::mutex> g(mu);
                if (n > 0) hash = sha256_hex(in.data(), size_t(n));
            }
            closed = nc->peer_closed;
            next = net_read(nc, in.data(), 1) == -1 && nc->err.code == NET_ERR_PEER_CLOSED;
            got = n;
        });
        ASSERT_TRUE(srv.ok());
        int st = 0;
        // -nocommands: a line of the input that starts with 'R' is data
        std::string o = s_client({"-connect", "127.0.0.1:" + std::to_string(srv.port), "-tls1_2",
                                  "-CAfile", gen().crt, "-verify_hostname", "localhost",
                                  "-nocommands"},
                                 d.file("in"), d.path(), &st);
        for (int i = 0; i < 1000 && got == -2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(got.load(), int32_t(size)) << o;
        EXPECT_EQ(closed.load(), 1);
        EXPECT_EQ(next.load(), 1);
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(hash, sha256_hex(data.data(), data.size()));
    }
}

// The records of one large write leave in a few socket writes, small and
// large writes arrive whole and in order, and turning the collection off
// (each record sent as it is made) gives the same bytes.
TEST(ssl_srv, records_of_a_write_are_collected)
{
    const std::vector<size_t> sizes = {1, 100, 16384, 16385, 300000, 16u << 20};
    std::vector<char> data = random_bytes(16u << 20, 7);
    for (bool collect : {true, false}) {
        SCOPED_TRACE(collect ? "collected" : "one write per record");
        bool was = ssl_set_collect_records(collect);
        std::atomic<bool> kernel_tls{false};
        std::vector<uint64_t> calls;
        std::mutex mu;
        {
            tls_server srv(gen().crt, gen().key, [&](net_conn *nc) {
                kernel_tls = ssl_session_ktls_send(nc->ssl);
                for (size_t n : sizes) {
                    uint64_t before = ssl_session_out_calls(nc->ssl);
                    if (net_write(nc, data.data(), n) != static_cast<int32_t>(n)) return;
                    std::lock_guard<std::mutex> g(mu);
                    calls.push_back(ssl_session_out_calls(nc->ssl) - before);
                }
            });
            ASSERT_TRUE(srv.ok());
            ssl_cli_set_trust_file(gen().crt.c_str());
            auto nc = std::make_unique<net_conn>();
            errp e{};
            nc->timeout = 20000;
            std::string url = "tcps://localhost:" + std::to_string(srv.port) + "/";
            ASSERT_EQ(net_open3(nc.get(), url.c_str(), nullptr, &e), 0) << errp_str(&e);
            std::vector<char> got(16u << 20);
            for (size_t n : sizes) {
                ASSERT_EQ(net_read(nc.get(), got.data(), n), static_cast<int32_t>(n)) << n;
                EXPECT_EQ(memcmp(got.data(), data.data(), n), 0) << n;
            }
            net_close(nc.get());
            ssl_cli_set_trust_file(nullptr);
        } // the server's threads have ended
        ssl_set_collect_records(was);
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(calls.size(), sizes.size());
        if (collect && kernel_tls) {
            // The kernel makes the records: nothing is collected.
            printf("the kernel made the records: no collection to count\n");
        } else if (collect) {
            EXPECT_EQ(calls[0], 1u);
            EXPECT_EQ(calls[2], 1u);
            // 16 MiB in records of 16 KiB: a write per full buffer, or two
            // where the socket took a buffer in parts; far fewer than the
            // 1024 records.
            const uint64_t buffers = (16u << 20) / SSL_OUT_BUF_SIZE;
            EXPECT_LE(calls.back(), 2 * buffers);
            EXPECT_GE(calls.back(), buffers);
        } else {
            for (uint64_t c : calls)
                EXPECT_EQ(c, 0u);
        }
    }
}

// Where the kernel has TLS the server's session hands it its records, and
// file data goes from the page cache to the socket; elsewhere the library
// makes the records and sending a file is refused, so the caller writes
// the bytes. Either way they arrive whole and in order.
TEST(ssl_srv, file_data_through_the_kernel_tls_where_it_has_one)
{
    temp_dir d;
    const size_t size = (3u << 20) + 12345, from = 100;
    std::vector<char> data = random_bytes(size, 11);
    std::string file = d.file("data.bin");
    write_file(file, std::string(data.data(), data.size()));
    std::atomic<int> ktls_send{-1}, can{-1};
    std::atomic<int32_t> sent{-2}, code{0};
    tls_server srv(gen().crt, gen().key, [&](net_conn *nc) {
        ktls_send = ssl_session_ktls_send(nc->ssl) ? 1 : 0;
        can = net_sock_can_sendfile(nc) ? 1 : 0;
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || net_write(nc, "head", 4) != 4) return;
        int32_t r = net_sock_sendfile(nc, fd, from, size - from);
        code = nc->err.code;
        sent = r;
        if (r < 0) net_write(nc, data.data() + from, size - from);
        net_write(nc, "tail", 4);
        close(fd);
    });
    ASSERT_TRUE(srv.ok());
    ssl_cli_set_trust_file(gen().crt.c_str());
    auto nc = std::make_unique<net_conn>();
    errp e{};
    nc->timeout = 20000;
    std::string url = "tcps://localhost:" + std::to_string(srv.port) + "/";
    ASSERT_EQ(net_open3(nc.get(), url.c_str(), nullptr, &e), 0) << errp_str(&e);
    std::string want = "head" + std::string(data.data() + from, size - from) + "tail";
    std::string got(want.size(), '\0');
    EXPECT_EQ(net_read(nc.get(), got.data(), got.size()), static_cast<int32_t>(want.size()))
        << errp_str(&nc->err);
    EXPECT_TRUE(got == want);
    net_close(nc.get());
    ssl_cli_set_trust_file(nullptr);

    std::string ulp = child::slurp("/proc/sys/net/ipv4/tcp_available_ulp");
    bool listed = ulp.find("tls") != std::string::npos;
    if (ktls_send == 1) {
        EXPECT_EQ(can.load(), 1);
        EXPECT_EQ(sent.load(), static_cast<int32_t>(size - from));
        printf("the kernel made the records; file data went by sendfile\n");
        return;
    }
    EXPECT_EQ(ktls_send.load(), 0);
    EXPECT_EQ(can.load(), 0);
    EXPECT_EQ(sent.load(), -1);
    EXPECT_EQ(code.load(), VERR_NOT_SUPPORTED);
    EXPECT_FALSE(listed) << "the kernel lists tls among its upper layers, yet the session did not use it";
    GTEST_SKIP() << "the kernel offers no TLS (\"tls\" is not in /proc/sys/net/ipv4/tcp_available_ulp: "
                 << ulp.substr(0, ulp.find('\n'))
                 << "): the library made the records, the file data went by writes";
}

// The handshake one step at a time on a non-blocking socket, as an event
// loop runs it: python3's client gets through and its data is read without
// a wait; a ClientHello cut by its peer fails the step, never blocking.
TEST(ssl_srv, stepwise_handshake_for_an_event_loop_and_a_moved_connection)
{
    ssl_srv_conf *conf = ssl_srv_conf_new(gen().crt.c_str(), gen().key.c_str());
    ASSERT_NE(conf, nullptr);
    temp_dir d;
    int32_t port = 0;
    os_socket l = sock_server2("127.0.0.1", 0, &port, 1, 0, 16);
    ASSERT_NE(l, 0);
    const int lfd = static_cast<int>(l - 1);
    struct row {
        const char *what;
        std::string py;
        bool done;
    } rows[] = {
        {"python3's client",
         "import socket,ssl\nc=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\nc.check_hostname=False\n"
         "c.verify_mode=ssl.CERT_NONE\ns=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
             std::to_string(port) + ")))\ns.sendall(b'hello')\nprint(s.recv(2).decode())\n",
         true},
        {"half a ClientHello, then the close",
         "import socket,time\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
             "))\ns.sendall(b'\\x16\\x03\\x01\\x02\\x00\\x01\\x00')\ntime.sleep(0.2)\ns.close()\n",
         false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        child c({"python3", "-c", r.py}, d.path());
        pollfd lp{lfd, POLLIN, 0};
        ASSERT_EQ(poll(&lp, 1, 10000), 1);
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto first = std::make_unique<net_conn>();
        net_conn &nc = *first;
        nc.type = NET_SOCK_TYPE;
        nc.handle = fd + 1;
        nc.ssl = ssl_srv_begin(conf, &nc);
        ASSERT_NE(nc.ssl, nullptr);
        int32_t s = SSL_STEP_WANT_READ;
        while (s == SSL_STEP_WANT_READ || s == SSL_STEP_WANT_WRITE) {
            s = ssl_srv_step(nc.ssl);
            if (s != SSL_STEP_WANT_READ && s != SSL_STEP_WANT_WRITE) break;
            pollfd p{fd, static_cast<short>(s == SSL_STEP_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
        }
        if (!r.done) {
            EXPECT_EQ(s, SSL_STEP_FAILED);
            net_close(&nc);
            c.wait(10000);
            continue;
        }
        ASSERT_EQ(s, SSL_STEP_DONE) << c.err();
        std::string got;
        char b[16];
        while (got.size() < 5) {
            int32_t n = ssl_session_read_now(nc.ssl, b, sizeof(b));
            ASSERT_GE(n, 0);
            if (n == 0) {
                pollfd p{fd, POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 10000), 1);
            }
            got.append(b, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "hello");
        // The session carries the connection's writes like one made at once,
        // and follows the connection into another record.
        auto moved = std::make_unique<net_conn>();
        moved->timeout = 1; // not the one it moves with
        net_conn_move(moved.get(), &nc);
        EXPECT_EQ(nc.handle, 0);
        EXPECT_EQ(nc.ssl, nullptr);
        first.reset(); // a session still on it would read freed memory
        moved->timeout = 5000;
        EXPECT_EQ(net_write(moved.get(), "hi", 2), 2);
        EXPECT_EQ(c.wait(10000), 0);
        EXPECT_EQ(c.out(), "hi\n");
        net_close(moved.get());
    }
    os_socket_exit(l);
    ssl_srv_conf_free(conf);
}
