// TLS 1.3 and TLS 1.2 both ways: the server of this library against
// openssl s_client and python3's ssl, the client against openssl s_server
// and python3's ssl, each peer held to one version; the suites the server
// takes and refuses; the client's forced suite.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock_scope.h"
#include "libnet/sock_tcp.h"
#include "libssl/ssl_wrap.h"
#include "tls_env.h"

using namespace tls_test;

namespace
{

bool has_text(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// A generated key pair (the key also as PEM for python3) and a CA-signed
// leaf for the peers' servers, made once per process.
struct files {
    temp_dir dir;
    std::string key = dir.file("srv.key"), crt = dir.file("srv.crt"), pem = dir.file("srv.pem");
    test_ca ca{dir.path(), "ca"};
    std::string leaf = ca.leaf("leaf", "localhost", "DNS:localhost,IP:127.0.0.1");
    files()
    {
        clock_scope cs{{nullptr, clock_2025, nullptr}};
        EXPECT_EQ(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
        EXPECT_TRUE(sh("openssl rsa -inform DER -in " + key + " -out " + pem));
    }
};

files &f()
{
    static files x;
    return x;
}

std::string peer_py()
{
    return std::string(YXD_TEST_SRCDIR) + "/tests/lib/libssl/tls_peer.py";
}

// The value after "key " in the output lines of tls_peer.py.
std::string value(const std::string &out, const std::string &key)
{
    for (const auto &l : split_lines(out))
        if (l.compare(0, key.size() + 1, key + " ") == 0) return l.substr(key.size() + 1);
    return "";
}

// A server of this library that answers one line reversed, then closes.
struct reverse_server : tls_server {
    reverse_server()
        : tls_server(f().crt, f().key, [](net_conn *nc) {
              char line[256];
              int32_t n = net_gets(nc, line, sizeof line);
              if (n <= 0) return;
              std::string r(line, static_cast<size_t>(n));
              std::reverse(r.begin(), r.end());
              r += "\n";
              net_write(nc, r.data(), r.size());
          })
    {
    }
};

struct trust_file {
    explicit trust_file(const std::string &file) { ssl_cli_set_trust_file(file.c_str()); }
    ~trust_file() { ssl_cli_set_trust_file(nullptr); }
};

struct version_row {
    const char *s_flag;  // s_client / s_server
    const char *py_max;  // tls_peer.py --max
    const char *version; // what both ends agree on
    const char *suite;   // the suite this library's server picks
};
const version_row k_versions[] = {
    {"-tls1_3", "", "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    {"-tls1_2", "1.2", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
};

} // namespace

TEST(ssl_versions, own_server_against_s_client_and_python)
{
    reverse_server srv;
    ASSERT_TRUE(srv.ok());
    temp_dir d;
    write_file(d.file("in"), "hello tls\n");
    const std::string port = std::to_string(srv.port);
    for (const auto &v : k_versions) {
        SCOPED_TRACE(v.version);
        child s({"openssl", "s_client", "-connect", "127.0.0.1:" + port, v.s_flag, "-CAfile", f().crt,
                 "-verify_hostname", "localhost", "-verify_return_error", "-ign_eof"},
                d.path(), d.file("in"));
        EXPECT_EQ(s.wait(30000), 0);
        std::string out = s.out() + s.err();
        EXPECT_TRUE(has_text(out, "Verify return code: 0 (ok)")) << out;
        EXPECT_TRUE(has_text(out, std::string("New, ") + v.version + ", Cipher is " + v.suite)) << out;
        EXPECT_TRUE(has_text(out, "slt olleh\n")) << out;

        std::string py = run(python3() + " " + peer_py() + " client --port " + port + " --ca " +
                             f().crt + " --host localhost --data 'hello python'" +
                             (*v.py_max ? std::string(" --max ") + v.py_max : "") + " 2>&1");
        EXPECT_EQ(value(py, "version"), v.version) << py;
        EXPECT_EQ(value(py, "reply"), "nohtyp olleh") << py;
    }
}

TEST(ssl_versions, own_client_against_s_server_and_python)
{
    trust_file t(f().ca.crt());
    for (const auto &v : k_versions) {
        SCOPED_TRACE(v.version);
        // openssl s_server -rev answers every line reversed.
        temp_dir d;
        int port = 0;
        std::unique_ptr<child> proc;
        for (int attempt = 0; attempt < 3 && !port; attempt++) {
            int p = free_port();
            proc = std::make_unique<child>(
                std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p),
                                         "-cert", f().leaf + ".crt", "-key", f().leaf + ".key",
                                         v.s_flag, "-rev"},
                d.path());
            if (wait_listen(p, 5000))
                port = p;
            else
                proc.reset();
        }
        ASSERT_GT(port, 0);
        // python3's server, held to the same version.
        std::vector<std::string> argv = {python3(), peer_py(), "server", "--cert", f().leaf + ".crt",
                                         "--key", f().leaf + ".key"};
        if (*v.py_max) argv.insert(argv.end(), {"--max", v.py_max});
        child py(argv, d.path());
        std::string py_port;
        for (int i = 0; i < 500 && py_port.empty(); i++) {
            py_port = value(py.out(), "port");
            if (py_port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(py_port.empty()) << py.err();

        for (const std::string &p : {std::to_string(port), py_port}) {
            auto nc = std::make_unique<net_conn>();
            errp e{};
            nc->timeout = 10000;
            std::string url = "tcps://localhost:" + p + "/";
            ASSERT_EQ(net_open3(nc.get(), url.c_str(), nullptr, &e), 0) << errp_str(&e);
            EXPECT_STREQ(ssl_session_version(nc->ssl), v.version);
            EXPECT_EQ(net_write(nc.get(), "abcdef\n", 7), 7);
            char buf[8] = {0};
            EXPECT_EQ(net_read(nc.get(), buf, 7), 7) << errp_str(&nc->err);
            EXPECT_STREQ(buf, "fedcba\n");
            net_close(nc.get());
        }
        for (int i = 0; i < 500 && value(py.out(), "version").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(value(py.out(), "version"), v.version) << py.out();
    }
}

// TLS 1.2 clients get a suite with forward secrecy and AEAD when they offer
// one; of the suites without forward secrecy only AES256-SHA (0x35, which
// the forced-suite client offers alone) is taken, and only when nothing
// better is offered; RC4, NULL, export, DES and anonymous suites are
// refused even to a client that would take them.
TEST(ssl_versions, server_takes_forward_secret_aead_first_and_refuses_weak_suites)
{
    reverse_server srv;
    ASSERT_TRUE(srv.ok());
    temp_dir d;
    const std::string conn = "127.0.0.1:" + std::to_string(srv.port);
    struct row {
        std::string ciphers;
        const char *want; // NULL: refused
    } rows[] = {
        {"ALL:@SECLEVEL=0", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-CHACHA20-POLY1305",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {"AES256-SHA:ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
        {"AES256-SHA", "AES256-SHA"},
        {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
        {"DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384"},
        {"AES256-SHA:DHE-RSA-AES128-SHA", "DHE-RSA-AES128-SHA"},
        {"AES128-SHA", nullptr},
        {"AES256-GCM-SHA384", nullptr},
        {"AES128-GCM-SHA256", nullptr},
        {"AES128-SHA256:AES256-SHA256", nullptr},
        {"kRSA:!AES256-SHA:@SECLEVEL=0", nullptr},
        {"RC4:@SECLEVEL=0", nullptr},
        {"NULL:eNULL:@SECLEVEL=0", nullptr},
        {"EXP:@SECLEVEL=0", nullptr},
        {"DES:3DES:@SECLEVEL=0", nullptr},
        {"aNULL:@SECLEVEL=0", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ciphers);
        child s({"openssl", "s_client", "-connect", conn, "-tls1_2", "-cipher", r.ciphers}, d.path());
        int st = s.wait(30000);
        std::string out = s.out() + s.err();
        if (r.want) {
            EXPECT_TRUE(has_text(out, std::string("Cipher is ") + r.want)) << out;
        } else {
            EXPECT_NE(st, 0) << out;
            EXPECT_TRUE(has_text(out, "Cipher is (NONE)") || has_text(out, "no cipher")) << out;
        }
    }
}

// The forced-suite configuration ("aes_256_ecb") offers only
// TLS_RSA_WITH_AES_256_CBC_SHA at TLS 1.2, which this library's server
// still takes.
TEST(ssl_versions, forced_suite_client_against_own_server)
{
    reverse_server srv;
    ASSERT_TRUE(srv.ok());
    trust_file t(f().crt);
    for (const char *cipher : {"AES_256_ECB", "RC4-SHA"}) {
        SCOPED_TRACE(cipher);
        errp e{};
        auto nc = std::make_unique<net_conn>();
        nc->timeout = 5000;
        nc->type = NET_SOCK_TYPE;
        nc->handle = sock_tcp_connect("127.0.0.1", srv.port, nullptr, &e);
        ASSERT_NE(nc->handle, 0);
        int32_t err = 0;
        nc->ssl = ssl_cli_connect2(nullptr, nc.get(), cipher, "localhost", 5000, &err);
        ASSERT_NE(nc->ssl, nullptr) << err;
        bool forced = cipher[0] == 'A';
        EXPECT_STREQ(ssl_session_version(nc->ssl), forced ? "TLSv1.2" : "TLSv1.3");
        EXPECT_STREQ(ssl_session_ciphersuite(nc->ssl),
                     forced ? "TLS-RSA-WITH-AES-256-CBC-SHA" : "TLS-AES-128-GCM-SHA256");
        EXPECT_STREQ(ssl_session_cipher(nc->ssl), forced ? "aes-256-cbc" : "aes-128-gcm");
        EXPECT_EQ(net_write(nc.get(), "forced\n", 7), 7);
        char buf[8] = {0};
        EXPECT_EQ(net_read(nc.get(), buf, 7), 7);
        EXPECT_STREQ(buf, "decrof\n");
        net_close(nc.get());
    }
}
