// The TLS client of this library against openssl s_server and python3
// listeners that read its ClientHello.
#include <openssl/ssl.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/sock_tcp.h"
#include "libpal/log/log2.h"
#include "libssl/ssl_wrap.h"
#include "tls_env.h"

using namespace tls_test;

namespace
{

// OpenSSL's name of a suite number; "" for one it does not know.
std::string suite_name(unsigned id)
{
    static SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    static SSL *ssl = SSL_new(ctx);
    const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const SSL_CIPHER *c = SSL_CIPHER_find(ssl, b);
    return c ? SSL_CIPHER_get_name(c) : "";
}

struct pki {
    temp_dir dir;
    test_ca ca{dir.path(), "ca"};
    test_ca other{dir.path(), "other"};
    std::string local = ca.leaf("local", "localhost", "DNS:localhost,IP:127.0.0.1");
    std::string noip = ca.leaf("noip", "localhost", "DNS:localhost");
    std::string elsewhere = ca.leaf("elsewhere", "elsewhere.test", "DNS:elsewhere.test");
};

pki &certs()
{
    static pki p;
    return p;
}

// openssl s_server -rev on a free port with a leaf's certificate and key.
struct s_server {
    temp_dir dir;
    std::unique_ptr<child> proc;
    int port = 0;
    explicit s_server(const std::string &leaf)
    {
        for (int attempt = 0; attempt < 3 && !port; attempt++) {
            int p = free_port();
            proc = std::make_unique<child>(
                std::vector<std::string>{"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(p), "-cert", leaf + ".crt",
                                         "-key", leaf + ".key", "-tls1_2", "-rev"},
                dir.path());
            if (wait_listen(p, 5000))
                port = p;
            else
                proc.reset();
        }
    }
};

struct conn {
    std::unique_ptr<net_conn> nc{new net_conn()};
    std::unique_ptr<errp> e{new errp()};
    conn() { nc->timeout = 5000; }
    ~conn() { net_close(nc.get()); }
    int open(const std::string &url) { return net_open3(nc.get(), url.c_str(), nullptr, e.get()); }
};

struct trust {
    explicit trust(const std::string &f)
    {
        ssl_cli_set_trust_file(f.empty() ? nullptr : f.c_str());
    }
    ~trust() { ssl_cli_set_trust_file(nullptr); }
};

std::vector<unsigned> suites_of(const std::string &line)
{
    std::vector<unsigned> v;
    std::istringstream in(line.substr(7));
    std::string h;
    while (in >> h)
        v.push_back(std::stoul(h, nullptr, 16));
    return v;
}

} // namespace

TEST(ssl_cli, verified_connections_to_s_server)
{
    s_server srv(certs().local);
    ASSERT_GT(srv.port, 0);
    trust t(certs().ca.crt());
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        conn c;
        ASSERT_EQ(c.open(std::string("tcps://") + host + ":" + std::to_string(srv.port) + "/"), 0)
            << errp_str(c.e.get());
        EXPECT_STREQ(ssl_session_version(c.nc->ssl), "TLSv1.2");
        EXPECT_EQ(net_write(c.nc.get(), "abcdef\n", 7), 7);
        char buf[8] = {0};
        EXPECT_EQ(net_read(c.nc.get(), buf, 7), 7);
        EXPECT_STREQ(buf, "fedcba\n");
    }
}

TEST(ssl_cli, unverified_servers_fail_the_handshake)
{
    s_server local(certs().local), noip(certs().noip), elsewhere(certs().elsewhere);
    ASSERT_TRUE(local.port && noip.port && elsewhere.port);
    struct row {
        const char *what;
        std::string trust_file;
        std::string url;
    } rows[] = {
        {"no trust file", "", "tcps://localhost:" + std::to_string(local.port) + "/"},
        {"another CA", certs().other.crt(), "tcps://localhost:" + std::to_string(local.port) + "/"},
        {"another host name", certs().ca.crt(),
         "tcps://localhost:" + std::to_string(elsewhere.port) + "/"},
        {"address not in the certificate", certs().ca.crt(),
         "https://127.0.0.1:" + std::to_string(noip.port) + "/"},
    };
    int fds = count_fds();
    int32_t level = log2_default_level.exchange(LOG_LV_DBG);
    log_capture cap;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        trust t(r.trust_file);
        conn c;
        cap.clear();
        EXPECT_EQ(c.open(r.url), -1);
        // One line names the call that failed, its code and the reason.
        bool named = false;
        for (const auto &l : cap.lines()) {
            named = named || (l.text.find("SSL_connect eno=") != std::string::npos &&
                              l.text.find(" err=[") != std::string::npos);
            EXPECT_EQ(l.text.find("mbedtls"), std::string::npos) << l.text;
        }
        EXPECT_TRUE(named);
        EXPECT_EQ(c.e->code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(errp_str(c.e.get()), "ssl connection failed");
        EXPECT_EQ(c.nc->ssl, nullptr);
        EXPECT_EQ(c.nc->handle, 0);
    }
    log2_default_level = level;
    EXPECT_EQ(count_fds(), fds);
}

TEST(ssl_cli, handshake_cut_by_the_peer_is_retried_once)
{
    peer hello({"hello"});
    ASSERT_GT(hello.port, 0);
    trust t(certs().ca.crt());
    conn c;
    EXPECT_EQ(c.open("yxps://localhost:" + std::to_string(hello.port) + "/"), -1);
    EXPECT_STREQ(errp_str(c.e.get()), "ssl connection failed");
    EXPECT_EQ(hello.count("conn "), 2);
}

TEST(ssl_cli, offered_suites)
{
    peer hello({"hello"});
    ASSERT_GT(hello.port, 0);
    // The shared configurations are made lazily by the first handshakes,
    // here two at once.
    libssl_exit();
    auto connect = [&](const char *cipher) {
        errp e{};
        auto nc = std::make_unique<net_conn>();
        nc->timeout = 3000;
        nc->type = NET_SOCK_TYPE;
        nc->handle = sock_tcp_connect("127.0.0.1", hello.port, nullptr, &e);
        if (!nc->handle) return;
        int32_t err = 0;
        ssl_session *s = ssl_cli_connect2(nullptr, nc.get(), cipher, "localhost", 3000, &err);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, VERR_TRY_AGAIN);
        net_close(nc.get());
    };
    std::thread a(connect, "AES_256_ECB"), b(connect, "RC4-SHA");
    a.join();
    b.join();
    std::vector<std::string> lines;
    for (const auto &l : hello.lines())
        if (l.compare(0, 7, "suites ") == 0) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    int forced = 0, full = 0;
    for (const auto &l : lines) {
        std::vector<unsigned> s = suites_of(l);
        std::vector<unsigned> real;
        for (unsigned id : s)
            if (id != 0x00ff) real.push_back(id);
        if (real.size() == 1) {
            EXPECT_EQ(real[0], 0x0035u);
            forced++;
            continue;
        }
        full++;
        EXPECT_GT(real.size(), 10u);
        for (unsigned id : real) {
            std::string n = suite_name(id);
            EXPECT_FALSE(n.empty()) << std::hex << id;
            EXPECT_EQ(n.find("RC4"), std::string::npos) << n;
            EXPECT_EQ(n.find("3DES"), std::string::npos) << n;
            EXPECT_EQ(n.find("NULL"), std::string::npos) << n;
            EXPECT_NE(id, 0u);
        }
    }
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(full, 1);
    libssl_init();
}

TEST(ssl_cli, garbage_from_the_server_ends_cleanly)
{
    trust t(certs().ca.crt());
    int fds = count_fds();
    for (const char *data : {"485454502f312e3120323030204f4b0d0a0d0a", "1603030005020000"}) {
        SCOPED_TRACE(data);
        peer g({"send", "--data", data});
        ASSERT_GT(g.port, 0);
        conn c;
        c.nc->timeout = 1000;
        EXPECT_EQ(c.open("tcps://localhost:" + std::to_string(g.port) + "/"), -1);
        EXPECT_STREQ(errp_str(c.e.get()), "ssl connection failed");
        EXPECT_EQ(c.nc->handle, 0);
    }
    EXPECT_EQ(count_fds(), fds);
}

// A read that the peer's close notification ends answers the bytes read so
// far and marks the connection closed by the peer, as a plain socket does.
TEST(ssl_cli, close_notify_of_s_server_ends_a_read_with_its_count)
{
    temp_dir www;
    std::string body(3000000, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    write_file(www.file("big.bin"), body);
    int port = 0;
    std::unique_ptr<child> proc;
    for (int attempt = 0; attempt < 3 && !port; attempt++) {
        int p = free_port();
        // -WWW serves files of its working directory
        proc = std::make_unique<child>(
            std::vector<std::string>{"sh", "-c",
                                     "cd " + www.path() + " && exec openssl s_server -accept "
                                     "127.0.0.1:" + std::to_string(p) + " -cert " +
                                         certs().local + ".crt -key " + certs().local +
                                         ".key -tls1_2 -WWW"},
            www.path());
        if (wait_listen(p, 5000))
            port = p;
        else
            proc.reset();
    }
    ASSERT_GT(port, 0);
    trust t(certs().ca.crt());
    conn c;
    ASSERT_EQ(c.open("tcps://localhost:" + std::to_string(port) + "/"), 0) << errp_str(c.e.get());
    const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(net_write(c.nc.get(), req.data(), req.size()), int32_t(req.size()));
    std::string got(body.size() + 100000, '\0');
    int32_t n = net_read(c.nc.get(), got.data(), got.size());
    ASSERT_GT(n, 0) << errp_str(&c.nc->err);
    got.resize(static_cast<size_t>(n));
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.0 200 ok"), 0) << got.substr(0, 40);
    EXPECT_TRUE(got.substr(head + 4) == body) << "body of " << got.size() - head - 4 << " bytes";
    EXPECT_EQ(c.nc->peer_closed, 1);
    char more[16];
    EXPECT_EQ(net_read(c.nc.get(), more, sizeof more), -1);
    EXPECT_EQ(c.nc->err.code, NET_ERR_PEER_CLOSED);
}

TEST(ssl_cli, own_server_that_sends_and_closes)
{
    pki &p = certs();
    for (size_t size : {size_t(0), size_t(1), size_t(16384), size_t(16385), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++)
            data[i] = static_cast<char>(i * 13 + 5);
        tls_server srv(p.local + ".crt", p.local + ".key", [&](net_conn *nc) {
            if (!data.empty()) net_write(nc, data.data(), data.size());
            // net_close of the server thread sends the close notification
        });
        ASSERT_TRUE(srv.ok());
        trust t(p.ca.crt());
        conn c;
        ASSERT_EQ(c.open("tcps://localhost:" + std::to_string(srv.port) + "/"), 0)
            << errp_str(c.e.get());
        std::string got(size + 1000, '\0');
        int32_t n = net_read(c.nc.get(), got.data(), got.size());
        ASSERT_EQ(n, int32_t(size)) << errp_str(&c.nc->err);
        EXPECT_TRUE(got.substr(0, size) == data);
        EXPECT_EQ(c.nc->peer_closed, 1);
        EXPECT_EQ(net_read(c.nc.get(), got.data(), 1), -1);
        EXPECT_EQ(c.nc->err.code, NET_ERR_PEER_CLOSED);
    }
}
