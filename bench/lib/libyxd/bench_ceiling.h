// The machine's ceiling for request/reply reads on loopback: a minimal
// sendfile server and its client, beside which the read benches judge yxd.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "common/piped_child.h"
#include "libnet/net_conn.h"

namespace yxd_bench
{

// The server answers each request (offset and length, 12 bytes) with the
// length (4 bytes) and the bytes straight from the page cache (sendfile),
// one thread per connection; the client receives as the yxd client does:
// the same connection object, the data hashed in the same cache-sized
// pieces. Both are as lean as a request/reply read can be, so their rate
// at a read size is what this machine's loopback gives that pattern, and
// yxd's share of it is what its own protocol and server cost.

struct ceiling_server {
    int lfd = -1;
    int port = 0;
    int file = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> conns;

    explicit ceiling_server(const std::string &path)
    {
        file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (file < 0 || lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(lfd, 16) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al) != 0)
            return;
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0 || stop) {
                    if (c >= 0) ::close(c);
                    return;
                }
                std::lock_guard<std::mutex> g(mu);
                conns.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~ceiling_server()
    {
        stop = true;
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        for (auto &t : conns)
            t.join();
        if (lfd >= 0) ::close(lfd);
        if (file >= 0) ::close(file);
    }
    static bool read_all(int fd, void *p, size_t n)
    {
        for (size_t got = 0; got < n;) {
            ssize_t r = ::recv(fd, static_cast<char *>(p) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    void serve(int c)
    {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t req[12];
        while (read_all(c, req, sizeof req)) {
            uint64_t off;
            uint32_t len;
            memcpy(&off, req, 8);
            memcpy(&len, req + 8, 4);
            if (::send(c, &len, 4, MSG_MORE | MSG_NOSIGNAL) != 4) break;
            off_t pos = off_t(off);
            bool ok = true;
            for (size_t left = len; ok && left;) {
                ssize_t w = sendfile(c, file, &pos, left);
                ok = w > 0;
                left -= ok ? size_t(w) : 0;
            }
            if (!ok) break;
        }
        ::close(c);
    }
};

// The ceiling server in a process of its own, so that its calls can be
// counted as yxd's are (bench_syscalls.h): a benchmark program that starts
// it calls ceiling_server_main first in its main, which serves when the
// program was started as "PROGRAM --ceiling-server FILE" (it prints its
// port, serves until its input closes and returns 0) and returns -1 else.
inline int ceiling_server_main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--ceiling-server") != 0) return -1;
    ceiling_server s(argv[2]);
    printf("%d\n", s.port);
    fflush(stdout);
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    return 0;
}

// Starts this program as a ceiling server over path (ceiling_server_main);
// its port, or 0.
struct ceiling_process {
    piped_child child;
    int port = 0;

    ceiling_process(const std::string &path, const std::string &out)
    {
        if (!child.start({"/proc/self/exe", "--ceiling-server", path}, out)) return;
        for (int i = 0; i < 500 && port == 0 && child.pid > 0; i++) {
            FILE *f = fopen(out.c_str(), "r");
            if (f) {
                if (fscanf(f, "%d", &port) != 1) port = 0;
                fclose(f);
            }
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// One ceiling client from its connect to the last byte of [from, from +
// len) in requests of req bytes; the XXH3 of what arrived into *hash.
inline bool ceiling_read_range(int port, uint64_t from, uint64_t len, int32_t req, uint64_t *hash)
{
    net_conn nc{};
    errp e;
    std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "/?read_timeout=60";
    if (net_open3(&nc, url.c_str(), nullptr, &e) != 0) {
        fprintf(stderr, "%s: %s\n", url.c_str(), errp_str(&e));
        return false;
    }
    std::vector<uint8_t> piece(1 << 18); // as the yxd client's pieces
    XXH3_state_t *st = XXH3_createState();
    XXH3_64bits_reset(st);
    bool ok = true;
    for (uint64_t off = from, end = from + len; ok && off < end;) {
        uint32_t want = uint32_t(std::min<uint64_t>(uint64_t(req), end - off));
        uint8_t q[12];
        memcpy(q, &off, 8);
        memcpy(q + 8, &want, 4);
        uint32_t n = 0;
        ok = net_write(&nc, q, 12) == 12 && net_read(&nc, &n, 4) == 4 && n == want;
        for (uint32_t left = n; ok && left;) {
            uint32_t k = std::min<uint32_t>(left, uint32_t(piece.size()));
            ok = net_read(&nc, piece.data(), k) == int32_t(k);
            if (ok) XXH3_64bits_update(st, piece.data(), k);
            left -= ok ? k : 0;
        }
        off += n;
    }
    *hash = XXH3_64bits_digest(st);
    XXH3_freeState(st);
    net_close(&nc);
    return ok;
}

// MiB/s of `clients` ceiling clients at once, each reading its own part;
// -1 on a failure or data that is not the file's.
inline double ceiling_read(int port, uint64_t size, int32_t req, int clients, const std::vector<uint64_t> &part_hashes)
{
    std::vector<std::thread> th;
    std::vector<uint64_t> got(static_cast<size_t>(clients));
    std::vector<char> ok(static_cast<size_t>(clients), 0);
    uint64_t part = size / uint64_t(clients);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; i++)
        th.emplace_back([&, i] {
            ok[size_t(i)] = ceiling_read_range(port, part * uint64_t(i), part, req, &got[size_t(i)]);
        });
    for (auto &x : th)
        x.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < clients; i++)
        if (!ok[size_t(i)] || got[size_t(i)] != part_hashes[size_t(i)]) return -1;
    return double(part * uint64_t(clients)) / (1 << 20) / secs;
}

} // namespace yxd_bench
