// Throughput on loopback beside real peers in the same run:
//  - plain: 4 GiB through net_write/net_read in 1 MiB pieces, against
//    iperf3 -c 127.0.0.1 -l 1M with one stream;
//  - TLS: 1 GiB from the wrapper's client (net_open3 of "tcps://") to the
//    wrapper's server, against openssl s_client to openssl s_server, both
//    on TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256.
// Rates are taken at the receiver from the first to the last byte.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/shell_out.h"
#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libnet/sock_tcp.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/pl_init.h"
#include "libssl/ssl_wrap.h"

namespace
{

using clk = std::chrono::steady_clock;
constexpr size_t MiB = size_t(1) << 20;
constexpr size_t PLAIN_BYTES = size_t(4) << 30;
constexpr size_t TLS_BYTES = size_t(1) << 30;
constexpr const char *SUITE_OPENSSL = "ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char *SUITE_IANA = "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256";

double secs(clk::time_point a, clk::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A program in a child process, stopped by its pid; optional pipes to its
// standard input and from its standard output.
struct proc {
    pid_t pid = -1;
    int in = -1, out = -1;
    proc(const std::vector<std::string> &argv, bool pipe_in, bool pipe_out)
    {
        int pi[2] = {-1, -1}, po[2] = {-1, -1};
        if (pipe_in && pipe(pi) != 0) return;
        if (pipe_out && pipe(po) != 0) return;
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(pipe_in ? pi[0] : null, 0);
            dup2(pipe_out ? po[1] : null, 1);
            dup2(null, 2);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            std::vector<char *> av;
            for (const auto &a : argv)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        if (pipe_in) {
            close(pi[0]);
            in = pi[1];
        }
        if (pipe_out) {
            close(po[1]);
            out = po[0];
        }
    }
    ~proc()
    {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

int free_port()
{
    int port = 0;
    os_socket s = sock_server2("127.0.0.1", 0, &port, 0, 0, 1);
    if (s) os_socket_exit(s);
    return port;
}

bool wait_listen(int port)
{
    for (int i = 0; i < 500; i++) {
        os_socket s = sock_tcp_connect("127.0.0.1", port, nullptr, nullptr);
        if (s) {
            sock_close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::vector<char> &piece()
{
    static std::vector<char> b = [] {
        std::vector<char> v(MiB);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = static_cast<char>(i * 2654435761u >> 13);
        return v;
    }();
    return b;
}

// Reads total bytes from nc; the seconds from the first to the last byte.
double receive(net_conn *nc, size_t total)
{
    std::vector<char> buf(MiB);
    size_t done = 0;
    clk::time_point first{};
    while (done < total) {
        size_t want = std::min(MiB, total - done);
        int32_t r = net_read(nc, buf.data(), want);
        if (r <= 0) return -1;
        if (done == 0) first = clk::now();
        done += static_cast<size_t>(r);
    }
    return secs(first, clk::now());
}

// ---- plain ----

double ours_plain()
{
    int port = 0;
    os_socket ls = sock_server2("127.0.0.1", 0, &port, 0, 0, 1);
    if (!ls) return -1;
    double t = -1;
    std::thread rx([&] {
        os_socket s = 0;
        for (int i = 0; i < 5000 && !s; i++) {
            s = os_socket_accept(ls, nullptr);
            if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!s) return;
        auto nc = std::make_unique<net_conn>();
        nc->type = NET_SOCK_TYPE;
        nc->handle = s;
        nc->timeout = 10000;
        t = receive(nc.get(), PLAIN_BYTES);
        net_close(nc.get());
    });
    auto nc = std::make_unique<net_conn>();
    nc->timeout = 10000;
    errp e{};
    if (net_open3(nc.get(), ("tcp://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr,
                  &e) == 0) {
        for (size_t done = 0; done < PLAIN_BYTES; done += MiB)
            if (net_write(nc.get(), piece().data(), MiB) != static_cast<int32_t>(MiB)) break;
    }
    rx.join();
    net_close(nc.get());
    os_socket_exit(ls);
    return t < 0 ? -1 : double(PLAIN_BYTES) / t;
}

double iperf_plain()
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int port = free_port();
        proc srv({"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)}, false,
                 false);
        // No probe connection: the one-off server would take it as its client.
        std::string j;
        for (int i = 0; i < 50; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            j = shell_out("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -l 1M -P 1 -n " +
                          std::to_string(PLAIN_BYTES) + " -J 2>/dev/null");
            if (j.find("\"sum_received\"") != std::string::npos) break;
        }
        size_t at = j.find("\"sum_received\"");
        if (at == std::string::npos) continue;
        at = j.find("\"bits_per_second\"", at);
        if (at == std::string::npos) continue;
        return atof(j.c_str() + j.find(':', at) + 1) / 8;
    }
    return -1;
}

void BM_plain_pair(benchmark::State &state)
{
    double ours = 0, peer = 0;
    int n = 0;
    for (auto _ : state) {
        double a = ours_plain(), b = iperf_plain();
        if (a <= 0 || b <= 0) {
            state.SkipWithError(a <= 0 ? "the net_conn transfer failed"
                                       : "the iperf3 transfer failed (is iperf3 installed?)");
            return;
        }
        ours += a;
        peer += b;
        n++;
    }
    state.counters["net_MBps"] = ours / n / 1e6;
    state.counters["iperf3_MBps"] = peer / n / 1e6;
    state.counters["ratio"] = ours / peer;
}

// ---- TLS ----

struct tls_files {
    std::string dir, key, crt;
    tls_files()
    {
        char tmpl[] = "/tmp/yxd_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        key = dir + "/srv.key";
        crt = dir + "/srv.crt";
        static const pl_clock_source y2025 = {nullptr, [] { return int64_t(1748779200); },
                                              nullptr};
        pl_clock_set_source(&y2025); // certificates valid from 2025
        ssl_create_key_x509_file(key.c_str(), crt.c_str());
        pl_clock_set_source(nullptr);
        // openssl s_server wants the key as PEM.
        shell_out("openssl rsa -inform DER -in " + key + " -out " + dir + "/srv.pem 2>/dev/null");
    }
    ~tls_files()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

tls_files &files()
{
    static tls_files f;
    return f;
}

struct srv_ctx {
    ssl_srv_conf *conf;
    std::atomic<os_socket> sock{0};
};

int32_t tls_accept(os_socket s, const os_ipaddr *, void *user)
{
    auto *c = static_cast<srv_ctx *>(user);
    os_socket none = 0;
    if (!c->sock.compare_exchange_strong(none, s)) os_socket_exit(s);
    return 0;
}

double ours_tls()
{
    srv_ctx ctx;
    ctx.conf = ssl_srv_conf_new(files().crt.c_str(), files().key.c_str());
    if (!ctx.conf || ssl_srv_conf_set_ciphersuite(ctx.conf, SUITE_IANA) < 0) return -1;
    sock_server_conf sc{};
    sc.name = "bench";
    sc.accept_cb = tls_accept;
    sc.user = &ctx;
    sock_server *srv = sock_server_bind_tcp("127.0.0.1", 0, &sc);
    if (!srv) return -1;
    double t = -1;
    std::thread rx([&] {
        os_socket s = 0;
        for (int i = 0; i < 10000 && !(s = ctx.sock.load()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!s) return;
        auto nc = std::make_unique<net_conn>();
        nc->type = NET_SOCK_TYPE;
        nc->handle = s;
        nc->timeout = 10000;
        nc->ssl = ssl_srv_new(ctx.conf, nc.get());
        if (nc->ssl) t = receive(nc.get(), TLS_BYTES);
        net_close(nc.get());
    });
    ssl_cli_set_trust_file(files().crt.c_str());
    auto nc = std::make_unique<net_conn>();
    nc->timeout = 10000;
    errp e{};
    if (net_open3(nc.get(), ("tcps://localhost:" + std::to_string(sc.port) + "/").c_str(), nullptr,
                  &e) == 0) {
        for (size_t done = 0; done < TLS_BYTES; done += MiB)
            if (net_write(nc.get(), piece().data(), MiB) != static_cast<int32_t>(MiB)) break;
    }
    rx.join();
    net_close(nc.get());
    sock_server_close(srv);
    ssl_srv_conf_free(ctx.conf);
    return t <= 0 ? -1 : double(TLS_BYTES) / t;
}

double openssl_tls()
{
    int port = free_port();
    proc srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
              files().crt, "-key", files().dir + "/srv.pem", "-tls1_2", "-cipher", SUITE_OPENSSL,
              "-quiet"},
             true, true); // an open, silent standard input: at its end s_server stops
    if (!wait_listen(port)) return -1;
    proc cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
              "-cipher", SUITE_OPENSSL, "-quiet"},
             true, false);
    std::thread tx([&] {
        for (size_t done = 0; done < TLS_BYTES; done += MiB) {
            const char *p = piece().data();
            size_t left = MiB;
            while (left) {
                ssize_t n = write(cli.in, p, left);
                if (n <= 0) return;
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
    });
    std::vector<char> buf(MiB);
    size_t done = 0;
    clk::time_point first{};
    while (done < TLS_BYTES) {
        pollfd pf = {srv.out, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) break;
        ssize_t n = read(srv.out, buf.data(), buf.size());
        if (n <= 0) break;
        if (done == 0) first = clk::now();
        done += static_cast<size_t>(n);
    }
    double t = secs(first, clk::now());
    if (done < TLS_BYTES) kill(cli.pid, SIGKILL); // ends a writer that is stuck
    tx.join();
    return done < TLS_BYTES ? -1 : double(TLS_BYTES) / t;
}

void BM_tls_pair(benchmark::State &state)
{
    double ours = 0, peer = 0;
    int n = 0;
    for (auto _ : state) {
        double a = ours_tls(), b = openssl_tls();
        if (a <= 0 || b <= 0) {
            state.SkipWithError(a <= 0 ? "the wrapper's transfer failed"
                                       : "the openssl transfer failed");
            return;
        }
        ours += a;
        peer += b;
        n++;
    }
    state.counters["wrapper_MBps"] = ours / n / 1e6;
    state.counters["openssl_MBps"] = peer / n / 1e6;
    state.counters["ratio"] = ours / peer;
}

BENCHMARK(BM_plain_pair)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tls_pair)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    os_socket_init_env();
    libnet_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    libnet_exit();
    return 0;
}
