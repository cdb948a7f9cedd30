// Helpers of the TLS tests: certificates made with openssl, a TLS listener
// built on this library, and hashing of files and buffers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libnet/net_env.h"
#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpal/basic/clock.h"
#include "libpal/hash/sha256.h"
#include "libssl/ssl_wrap.h"

namespace tls_test
{
using namespace net_test;

// 2025-06-01 12:00:00 UTC: certificates made through the clock seam are
// valid from 2025 to the end of 2035.
inline int64_t clock_2025()
{
    return 1748779200;
}

inline bool sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, and leaf certificates it signs, made by openssl in dir.
struct test_ca {
    std::string dir, name;
    test_ca(const std::string &d, const std::string &n) : dir(d), name(n)
    {
        EXPECT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + n +
                       " -keyout " + key() + " -out " + crt() +
                       " -addext basicConstraints=critical,CA:TRUE"));
    }
    std::string key() const { return dir + "/" + name + ".key"; }
    std::string crt() const { return dir + "/" + name + ".crt"; }
    // A leaf for cn with the subjectAltName san ("DNS:localhost,IP:127.0.0.1").
    std::string leaf(const std::string &leaf_name, const std::string &cn, const std::string &san,
                     const test_ca *issuer = nullptr) const
    {
        const test_ca &ca = issuer ? *issuer : *this;
        std::string base = dir + "/" + leaf_name;
        write_file(base + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
        EXPECT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + base +
                       ".key -out " + base + ".csr"));
        EXPECT_TRUE(sh("openssl x509 -req -in " + base + ".csr -CA " + ca.crt() + " -CAkey " +
                       ca.key() + " -CAcreateserial -days 30 -extfile " + base + ".ext -out " +
                       base + ".crt"));
        return base;
    }
};

inline std::string sha256_hex(const void *p, size_t n)
{
    uint8_t d[32];
    pl_sha256(p, static_cast<uint32_t>(n), d);
    char out[65];
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

inline std::string file_sha256(const std::string &path)
{
    std::string s = child::slurp(path);
    return sha256_hex(s.data(), s.size());
}

// A TLS listener of this library: per connection a thread runs the server
// handshake and then the session procedure.
class tls_server
{
  public:
    using session_fn = std::function<void(net_conn *nc)>;

    tls_server(const std::string &crt, const std::string &key, session_fn fn,
               int32_t timeout = 5000)
        : fn_(std::move(fn)), timeout_(timeout)
    {
        conf_ = ssl_srv_conf_new(crt.c_str(), key.c_str());
        if (!conf_) return;
        sc_.name = "tls";
        sc_.accept_cb = on_accept;
        sc_.user = this;
        sc_.err = &err_;
        srv_ = sock_server_bind_tcp("127.0.0.1", 0, &sc_);
        port = sc_.port;
    }
    ~tls_server()
    {
        sock_server_close(srv_);
        std::vector<std::thread> ts;
        {
            std::lock_guard<std::mutex> g(mu_);
            ts.swap(threads_);
        }
        for (auto &t : ts)
            t.join();
        ssl_srv_conf_free(conf_);
    }
    bool ok() const { return conf_ && srv_; }
    ssl_srv_conf *conf() { return conf_; }
    int port = 0;
    std::atomic<int> handshakes{0}, failures{0};
    std::atomic<uint64_t> handshake_ms{0};

  private:
    static int32_t on_accept(os_socket s, const os_ipaddr *, void *user)
    {
        auto *self = static_cast<tls_server *>(user);
        std::lock_guard<std::mutex> g(self->mu_);
        self->threads_.emplace_back([self, s] { self->serve(s); });
        return 0;
    }
    void serve(os_socket s)
    {
        auto nc = std::make_unique<net_conn>();
        nc->type = NET_SOCK_TYPE;
        nc->handle = s;
        nc->timeout = timeout_;
        uint64_t t0 = os_clock_ms();
        ssl_session *ses = ssl_srv_new(conf_, nc.get());
        handshake_ms = os_clock_ms() - t0;
        if (!ses) {
            failures++;
            net_close(nc.get());
            return;
        }
        nc->ssl = ses;
        handshakes++;
        if (fn_) fn_(nc.get());
        net_close(nc.get());
    }

    session_fn fn_;
    int32_t timeout_;
    ssl_srv_conf *conf_ = nullptr;
    sock_server_conf sc_{};
    errp err_{};
    sock_server *srv_ = nullptr;
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

} // namespace tls_test
