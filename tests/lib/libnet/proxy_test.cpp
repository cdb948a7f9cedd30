// Proxies against real peers (tinyproxy, microsocks, dante) and the python3
// proxy of peers.py, each tunnelling to a python3 echo peer.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "libnet/net_conn.h"
#include "libnet/sock_tcp.h"
#include "libpal/string/str_codec.h"
#include "net_env.h"

using namespace net_test;

namespace
{

std::string esc(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == ':' || c == '/' || c == '@' || c == '%' || c == '&' || c == '?') {
            char b[4];
            snprintf(b, sizeof(b), "%%%02x", static_cast<unsigned char>(c));
            o += b;
        } else {
            o += c;
        }
    }
    return o;
}

std::string via(const std::string &target, const std::string &proxy)
{
    return target + "?proxy_url=" + esc(proxy);
}

std::string hex_of(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

struct proxy_conn {
    std::unique_ptr<net_conn> nc{new net_conn()};
    std::unique_ptr<errp> e{new errp()};
    proxy_conn() { nc->timeout = 5000; }
    ~proxy_conn() { net_close(nc.get()); }
    int open(const std::string &url) { return net_open3(nc.get(), url.c_str(), nullptr, e.get()); }
    std::string err() const { return errp_str(e.get()); }
    // Random bytes both ways through the echo peer.
    bool echoes(size_t n = 16384)
    {
        std::vector<char> out(n), in(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        for (auto &c : out)
            c = static_cast<char>(rng());
        if (net_write(nc.get(), out.data(), n) != static_cast<int32_t>(n)) return false;
        if (net_read(nc.get(), in.data(), n) != static_cast<int32_t>(n)) return false;
        return in == out;
    }
};

std::string echo_url(const peer &echo, const std::string &host = "127.0.0.1")
{
    return "tcp://" + host + ":" + std::to_string(echo.port) + "/";
}

// A real proxy program run in the foreground from a private configuration.
struct real_proxy {
    temp_dir dir;
    std::unique_ptr<child> proc;
    int port = 0;
    // cmd gets "%PORT%" and "%DIR%" replaced; conf is written to DIR/conf.
    bool start(std::vector<std::string> cmd, const std::string &conf = "")
    {
        for (int attempt = 0; attempt < 3; attempt++) {
            port = free_port();
            auto subst = [&](std::string s) {
                for (auto [k, v] :
                     {std::pair<std::string, std::string>{"%PORT%", std::to_string(port)},
                      {"%DIR%", dir.path()}}) {
                    size_t at;
                    while ((at = s.find(k)) != std::string::npos)
                        s.replace(at, k.size(), v);
                }
                return s;
            };
            if (!conf.empty()) write_file(dir.file("conf"), subst(conf));
            std::vector<std::string> argv;
            for (const auto &a : cmd)
                argv.push_back(subst(a));
            proc = std::make_unique<child>(argv, dir.path());
            if (wait_listen(port, 5000)) return true;
            proc.reset();
        }
        return false;
    }
};

bool no_secret_in(const log_capture &cap, const std::vector<std::string> &secrets)
{
    for (const auto &l : cap.lines())
        for (const auto &s : secrets)
            if (l.text.find(s) != std::string::npos) {
                ADD_FAILURE() << "log line holds a secret: " << l.text;
                return false;
            }
    return true;
}

struct verbose_log {
    int32_t old = log2_get_level(nullptr);
    verbose_log() { log2_set_level(nullptr, LOG_LV_VERB); }
    ~verbose_log() { log2_set_level(nullptr, old); }
};

} // namespace

// ---- real peers ----

TEST(proxy_real, tinyproxy_http_connect_with_basic_auth)
{
    ASSERT_TRUE(installed("tinyproxy"));
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    std::string base = "Port %PORT%\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                       "Allow 127.0.0.1\nConnectPort " +
                       std::to_string(echo.port) + "\n";
    {
        real_proxy tp;
        ASSERT_TRUE(tp.start({"tinyproxy", "-d", "-c", "%DIR%/conf"}, base));
        proxy_conn c;
        ASSERT_EQ(c.open(via(echo_url(echo), "http://127.0.0.1:" + std::to_string(tp.port))), 0)
            << c.err();
        EXPECT_TRUE(c.echoes());
    }
    real_proxy tp;
    ASSERT_TRUE(
        tp.start({"tinyproxy", "-d", "-c", "%DIR%/conf"}, base + "BasicAuth usr s3cr3tPW\n"));
    std::string px = "127.0.0.1:" + std::to_string(tp.port);
    verbose_log vl;
    log_capture cap;
    {
        proxy_conn c;
        EXPECT_EQ(c.open(via(echo_url(echo), "http://" + px)), -1);
        EXPECT_EQ(c.err(), "proxy user or pwd error");
    }
    {
        proxy_conn c;
        EXPECT_EQ(c.open(via(echo_url(echo), "http://usr:wrong@" + px)), -1);
        EXPECT_EQ(c.err(), "proxy user or pwd error");
    }
    {
        proxy_conn c;
        ASSERT_EQ(c.open(via(echo_url(echo), "http://usr:s3cr3tPW@" + px)), 0) << c.err();
        EXPECT_TRUE(c.echoes());
    }
    char b64[64];
    str_base64_encode_str("usr:s3cr3tPW", b64, sizeof(b64));
    EXPECT_TRUE(no_secret_in(cap, {"s3cr3tPW", b64}));
}

TEST(proxy_real, microsocks_socks5_with_user_and_password)
{
    ASSERT_TRUE(installed("microsocks"));
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    real_proxy ms;
    ASSERT_TRUE(
        ms.start({"microsocks", "-i", "127.0.0.1", "-p", "%PORT%", "-u", "usr", "-P", "s3cr3tPW"}));
    std::string px = "127.0.0.1:" + std::to_string(ms.port);
    verbose_log vl;
    log_capture cap;
    {
        proxy_conn c;
        ASSERT_EQ(c.open(via(echo_url(echo), "socks5://usr:s3cr3tPW@" + px)), 0) << c.err();
        EXPECT_TRUE(c.echoes());
    }
    {
        proxy_conn c;
        EXPECT_EQ(c.open(via(echo_url(echo), "socks5://usr:wrongPW@" + px)), -1);
        EXPECT_EQ(c.e->code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(c.err(), "Proxy password or user name error");
    }
    {
        // No credentials: the proxy refuses every method.
        proxy_conn c;
        EXPECT_EQ(c.open(via(echo_url(echo), "socks5://" + px)), -1);
        EXPECT_EQ(c.err(), "Proxy read return error");
    }
    EXPECT_TRUE(no_secret_in(cap, {"s3cr3tPW", "wrongPW"}));
}

TEST(proxy_real, dante_socks4)
{
    ASSERT_TRUE(installed("danted"));
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    real_proxy d;
    ASSERT_TRUE(d.start({"danted", "-f", "%DIR%/conf", "-N", "1", "-p", "%DIR%/pid"},
                        "logoutput: stderr\ninternal: 127.0.0.1 port = %PORT%\n"
                        "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                        "user.unprivileged: nobody\n"
                        "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                        "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n protocol: tcp\n"
                        " command: connect\n}\n"));
    proxy_conn c;
    ASSERT_EQ(c.open(via(echo_url(echo), "socks4://me@127.0.0.1:" + std::to_string(d.port))), 0)
        << c.err();
    EXPECT_TRUE(c.echoes());
    // A closed target is refused by the proxy (reply 91).
    proxy_conn r;
    EXPECT_EQ(r.open(via("tcp://127.0.0.1:" + std::to_string(free_port()) + "/",
                         "socks4://127.0.0.1:" + std::to_string(d.port))),
              -1);
    EXPECT_EQ(r.err(), "proxy read return error");
}

// ---- the python3 proxy: exact requests ----

TEST(proxy_py, request_bytes)
{
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    std::string ep = std::to_string(echo.port);
    char port_hex[5];
    snprintf(port_hex, sizeof(port_hex), "%04x", echo.port);
    {
        peer px({"http", "--fake"});
        proxy_conn c;
        ASSERT_EQ(
            c.open(via("tcp://[::1]:" + ep + "/", "http://127.0.0.1:" + std::to_string(px.port))),
            0)
            << c.err();
        EXPECT_EQ(px.wait_line("req "),
                  "req " +
                      hex_of("CONNECT [::1]:" + ep + " HTTP/1.1\r\nHost: [::1]:" + ep + "\r\n\r\n"));
        EXPECT_TRUE(c.echoes());
    }
    struct row {
        std::string target;
        std::string req;
    } rows[] = {
        {"tcp://127.0.0.1:" + ep + "/", "050100017f000001" + std::string(port_hex)},
        {"tcp://echo.invalid:" + ep + "/", "050100030c" + hex_of("echo.invalid") + port_hex},
        {"tcp://[::1]:" + ep + "/", "05010004" + std::string(30, '0') + "01" + port_hex},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.target);
        peer px({"socks5", "--echo", ep});
        proxy_conn c;
        ASSERT_EQ(c.open(via(r.target, "socks5://127.0.0.1:" + std::to_string(px.port))), 0)
            << c.err();
        EXPECT_EQ(px.wait_line("greet "), "greet 050100");
        EXPECT_EQ(px.wait_line("req "), "req " + r.req);
        EXPECT_TRUE(c.echoes());
    }
    {
        peer px({"socks5", "--echo", ep, "--auth", "ab:cd"});
        proxy_conn c;
        ASSERT_EQ(
            c.open(via(echo_url(echo), "socks5://ab:cd@127.0.0.1:" + std::to_string(px.port))), 0)
            << c.err();
        EXPECT_EQ(px.wait_line("greet "), "greet 05020002");
        EXPECT_EQ(px.wait_line("auth "), "auth 0102" + hex_of("ab") + "02" + hex_of("cd"));
        EXPECT_TRUE(c.echoes());
    }
    {
        peer px({"socks4", "--echo", ep});
        proxy_conn c;
        ASSERT_EQ(c.open(via(echo_url(echo), "socks4://usr@127.0.0.1:" + std::to_string(px.port))),
                  0)
            << c.err();
        EXPECT_EQ(px.wait_line("req "),
                  "req 0401" + std::string(port_hex) + "7f000001" + hex_of("usr") + "00");
        EXPECT_TRUE(c.echoes());
        proxy_conn v6;
        EXPECT_EQ(v6.open(via("tcp://[::1]:" + ep + "/",
                              "socks4://127.0.0.1:" + std::to_string(px.port))),
                  -1);
        EXPECT_EQ(v6.err(), "SOCK4 does not support IPv6");
    }
}

TEST(proxy_py, socks4a_for_names_the_proxy_resolves)
{
    int st = run_test_in_netns("netns_child.socks4a_request");
    if (st == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(st, 0);
}

TEST(netns_child, socks4a_request)
{
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    std::string ep = std::to_string(echo.port);
    char port_hex[5];
    snprintf(port_hex, sizeof(port_hex), "%04x", echo.port);
    peer px({"socks4", "--echo", ep});
    proxy_conn c;
    ASSERT_EQ(c.open(via("tcp://echo.invalid:" + ep + "/",
                         "socks4://usr@127.0.0.1:" + std::to_string(px.port))),
              0)
        << c.err();
    EXPECT_EQ(px.wait_line("req "), "req 0401" + std::string(port_hex) + "00000001" + hex_of("usr") +
                                        "00" + hex_of("echo.invalid") + "00");
    EXPECT_TRUE(c.echoes());
}

// ---- the python3 proxy: replies ----

TEST(proxy_py, replies_end_with_their_code_and_text)
{
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    std::string ep = std::to_string(echo.port);
    struct row {
        std::vector<std::string> args;
        std::string scheme;
        int32_t code;
        std::string text;
    };
    std::vector<row> rows = {
        {{"socks5", "--greet", "05ff"},
         "socks5",
         VERR_INVALID_PARAMETER,
         "Proxy read return error"},
        {{"socks5", "--greet", "0402"},
         "socks5",
         VERR_INVALID_PARAMETER,
         "Proxy read return error"},
        {{"socks5", "--atyp", "9", "--tail", "000000000000"},
         "socks5",
         VERR_GENERAL_FAILURE,
         "Address type not supported!"},
        {{"socks5", "--atyp", "1", "--tail", "7f00"},
         "socks5",
         VERR_GENERAL_FAILURE,
         "proxy read return error"},
        {{"socks5", "--atyp", "3", "--tail", "0a6162"},
         "socks5",
         VERR_GENERAL_FAILURE,
         "proxy read return error"},
        {{"http", "--status", "500"}, "http", VERR_GENERAL_FAILURE, "proxy read return error"},
        {{"http", "--status", "407"}, "http", VERR_GENERAL_FAILURE, "proxy user or pwd error"},
        {{"send", "--data", "485454", "--close"},
         "http",
         VERR_GENERAL_FAILURE,
         "proxy recv len error"},
        {{"send", "--data", "485454502f312e3120323030204f4b0d0a", "--close"},
         "http",
         VERR_GENERAL_FAILURE,
         "proxy read return error"},
        {{"send", "--data", "0000", "--close"},
         "socks4",
         VERR_GENERAL_FAILURE,
         "proxy read return error"},
        {{"send", "--data", "005b000000000000"},
         "socks4",
         VERR_GENERAL_FAILURE,
         "proxy read return error"},
        {{"send", "--data", "05", "--close"},
         "socks5",
         VERR_INVALID_PARAMETER,
         "Proxy read return error"},
    };
    const char *texts[] = {"General SOCKS server failure!", "Connection not allowed by ruleset!",
                           "Network unreachable!",          "Host unreachable!",
                           "Connection refused!",           "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!",  "Address type not supported!",
                           "proxy unkown error: 9"};
    for (int r = 1; r <= 9; r++)
        rows.push_back({{"socks5", "--reply", std::to_string(r)},
                        "socks5",
                        VERR_GENERAL_FAILURE,
                        texts[r - 1]});
    int fds = count_fds();
    for (auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 2 ? r.args[2] : "") + " -> " + r.text);
        r.args.push_back("--echo");
        r.args.push_back(ep);
        peer px(r.args);
        ASSERT_GT(px.port, 0);
        proxy_conn c;
        c.nc->timeout = 1000;
        EXPECT_EQ(c.open(via(echo_url(echo), r.scheme + "://127.0.0.1:" + std::to_string(px.port))),
                  -1);
        EXPECT_EQ(c.e->code, r.code);
        EXPECT_EQ(c.err(), r.text);
    }
    EXPECT_EQ(count_fds(), fds);
}

TEST(proxy_py, fields_too_long_are_refused_before_anything_is_sent)
{
    peer px({"socks5"});
    ASSERT_GT(px.port, 0);
    struct row {
        int32_t proto;
        size_t user, pwd, host;
        std::string text;
    } rows[] = {
        {PROXY_SOCKS5, 256, 1, 9, "socks5 user name too long"},
        {PROXY_SOCKS5, 1, 256, 9, "socks5 password too long"},
        {PROXY_SOCKS5, 0, 0, 256, "socks5 host name too long"},
        {PROXY_HTTP, 2000, 2000, 9, "proxy user and password too long"},
        {PROXY_HTTP, 0, 0, 2100, "proxy target host too long"},
        {PROXY_SOCKS4, 4088, 0, 0, "socks4 user id too long"},
    };
    int fds = count_fds();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        auto opts = std::make_unique<sock_tcp_opts>();
        opts->connect_timeout = 2000;
        opts->proxy.proto = r.proto;
        snprintf(opts->proxy.host, sizeof(opts->proxy.host), "127.0.0.1");
        opts->proxy.port = px.port;
        memset(opts->proxy.user, 'u', r.user);
        memset(opts->proxy.pwd, 'p', r.pwd);
        std::string host = r.host ? std::string(r.host, 'h') : "127.0.0.1";
        errp e{};
        EXPECT_EQ(sock_tcp_connect(host.c_str(), 80, opts.get(), &e), 0);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(errp_str(&e)), r.text);
        EXPECT_EQ(opts->proxy.proto, r.proto); // restored
    }
    EXPECT_EQ(px.count("conn "), 0);
    EXPECT_EQ(count_fds(), fds);
    // A host with a line break cannot add header lines.
    auto opts = std::make_unique<sock_tcp_opts>();
    opts->proxy.proto = PROXY_HTTP;
    snprintf(opts->proxy.host, sizeof(opts->proxy.host), "127.0.0.1");
    opts->proxy.port = px.port;
    errp e{};
    EXPECT_EQ(sock_tcp_connect("a\r\nX-Evil: 1", 80, opts.get(), &e), 0);
    EXPECT_EQ(std::string(errp_str(&e)), "proxy target host invalid");
}

// ---- lookup order and the environment ----

TEST(proxy_lookup, url_then_store_then_environment)
{
    peer echo({"echo"});
    ASSERT_GT(echo.port, 0);
    std::string ep = std::to_string(echo.port);
    peer a({"http", "--echo", ep}), b({"http", "--echo", ep}), env({"http", "--echo", ep});
    ASSERT_TRUE(a.port && b.port && env.port);
    temp_dir dir;
    std::string store = dir.file("yx_proxy.ini");
    auto pc = std::make_unique<proxy_conf>();
    pc->proto = PROXY_HTTP;
    snprintf(pc->host, sizeof(pc->host), "127.0.0.1");
    pc->port = b.port;
    ASSERT_EQ(conf_proxy_save(store.c_str(), "st", pc.get()), 0);
    setenv("YX_PROXY_FILE", store.c_str(), 1);
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(env.port)).c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    std::string target = "tcp://echo.invalid:" + ep + "/";
    {
        proxy_conn c;
        ASSERT_EQ(c.open(target + "?proxy=st&proxy_url=" +
                         esc("http://127.0.0.1:" + std::to_string(a.port))),
                  0)
            << c.err();
        EXPECT_TRUE(c.echoes());
    }
    {
        proxy_conn c;
        ASSERT_EQ(c.open(target + "?proxy=st"), 0) << c.err();
        EXPECT_TRUE(c.echoes());
    }
    {
        proxy_conn c;
        ASSERT_EQ(c.open(target), 0) << c.err();
        EXPECT_TRUE(c.echoes());
    }
    EXPECT_EQ(a.count("conn "), 1);
    EXPECT_EQ(b.count("conn "), 1);
    EXPECT_EQ(env.count("conn "), 1);
    EXPECT_EQ(env.wait_line("line "), "line CONNECT echo.invalid:" + ep + " HTTP/1.1");

    // Loopback targets never go through the environment's proxy.
    std::vector<std::string> local = {"127.0.0.1", "localhost"};
    std::unique_ptr<peer> echo6;
    if (can_bind_ipv6_loopback()) {
        local.push_back("[::1]");
        echo6 = std::make_unique<peer>(std::vector<std::string>{"echo", "--host", "::1"});
    }
    for (const auto &h : local) {
        SCOPED_TRACE(h);
        proxy_conn c;
        int port = h == "[::1]" ? echo6->port : echo.port;
        ASSERT_EQ(c.open("tcp://" + h + ":" + std::to_string(port) + "/"), 0) << c.err();
        EXPECT_TRUE(c.echoes());
    }
    EXPECT_EQ(env.count("conn "), 1);
    // A proxy given by the URL still carries a loopback target.
    {
        proxy_conn c;
        ASSERT_EQ(c.open(via(echo_url(echo), "http://127.0.0.1:" + std::to_string(a.port))), 0);
        EXPECT_EQ(a.count("conn "), 2);
    }
    unsetenv("http_proxy");
    unsetenv("YX_PROXY_FILE");
    {
        proxy_conn c;
        EXPECT_EQ(c.open(target + "?proxy=st"), -1);
        EXPECT_EQ(c.err(), "%YX_ENV_PROXY_FILE% Is NULL");
    }
}

TEST(proxy_lookup, environment_bypass_rules)
{
    unsetenv("NO_PROXY");
    setenv("no_proxy", " .corp.test, host.test ,10.1.2.3,[fd00::1], *.star.test", 1);
    struct row {
        const char *host;
        bool bypass;
    } rows[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"127.0.0.1", true},
        {"127.9.9.9", true},
        {"::1", true},
        {"[::1]", true},
        {"::ffff:127.0.0.1", true},
        {"a.corp.test", true},
        {"corp.test", true},
        {"host.test", true},
        {"www.host.test", true},
        {"xhost.test", false},
        {"10.1.2.3", true},
        {"10.1.2.4", false},
        {"fd00::1", true},
        {"a.star.test", true},
        {"example.org", false},
        {"128.0.0.1", false},
        {"", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(conf_proxy_env_bypass(r.host), r.bypass) << r.host;
    setenv("no_proxy", "*", 1);
    EXPECT_TRUE(conf_proxy_env_bypass("example.org"));
    unsetenv("no_proxy");
    setenv("NO_PROXY", "example.org", 1);
    EXPECT_TRUE(conf_proxy_env_bypass("example.org"));
    unsetenv("NO_PROXY");
    EXPECT_FALSE(conf_proxy_env_bypass("example.org"));

    // conf_proxy_get without a target keeps the environment's proxy.
    setenv("http_proxy", "http://u:pw@127.0.0.1:3128", 1);
    auto pc = std::make_unique<proxy_conf>();
    errp e{};
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, pc.get(), &e), 0);
    EXPECT_EQ(pc->proto, PROXY_HTTP);
    EXPECT_EQ(pc->port, 3128);
    EXPECT_STREQ(pc->user, "u");
    EXPECT_STREQ(pc->pwd, "pw");
    EXPECT_EQ(conf_proxy_get2(nullptr, nullptr, "localhost", pc.get(), &e), 1);
    setenv("http_proxy", "http://127.0.0.1", 1);
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, pc.get(), &e), -1);
    EXPECT_STREQ(errp_str(&e), "proxy port is empty");
    unsetenv("http_proxy");
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, pc.get(), &e), 1);
    EXPECT_EQ(conf_proxy_get("http//x", nullptr, pc.get(), &e), -1);
}
