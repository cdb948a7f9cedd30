// Connections for the fair-share test (tests/opt/yxd/yxd_fairshare.py), in
// one of two ways.
//
// A flood of short connections from one address: threads that each, as
// fast as they can, connect, send the given bytes and close.
//   yxd_connect_flooder <source address> <port> <threads> <seconds> <hex bytes>
// The connections go to 127.0.0.1:<port> from <source address>. It runs for
// <seconds> or until its input ends, whichever comes first, then prints
//   connects=N failed=M seconds=S
// N: connections that were made and sent their bytes; M: tries that failed
// (a refused or timed-out connect, no free local port, a failed send).
//
// Holders of silent connections from many addresses, each connecting again
// at once when the server closes its connection, all on one thread:
//   yxd_connect_flooder hold <first source> <sources> <ports> <holders> <seconds>
// Holder k connects from the (k mod <sources>)-th loopback address counted
// from <first source> (those ending in .0 or .255 left out) to 127.0.0.1 at
// the (k mod n)-th of the n comma-separated <ports>, sends nothing and reads
// what comes until the server closes. It prints "ready" once every holder
// has connected (or after 5 s at most, as a full accept queue leaves some
// waiting for the kernel to try again), and at its end
//   connects=N failed=M closed=C told=T held=H seconds=S
// N: connections made; M: tries that failed; C: connections the server
// closed (or reset); T: of those, the ones that got bytes before the close;
// H: connections open at the end.
//
// The local port is chosen at the connect, not at the bind
// (IP_BIND_ADDRESS_NO_PORT), so that a port whose last connection is still
// in TIME_WAIT can be taken again: one address then keeps up thousands of
// connects a second. Each connect and send gives up after 200 ms, so that
// a listener that stopped accepting never holds the end of the flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/unique.h"

namespace
{

constexpr int TRY_MS = 200;

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_connects{0}, g_failed{0};

bool parse_hex(const char *hex, std::string *out)
{
    std::string s(hex);
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char *end = nullptr;
        std::string pair = s.substr(i, 2);
        long v = strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// One connect, send and close; false when it failed.
bool connect_once(const sockaddr_in &src, const sockaddr_in &dst, const std::string &bytes)
{
    os_unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    int on = 1;
    setsockopt(s.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    timeval tv{0, TRY_MS * 1000};
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (bind(s.get(), reinterpret_cast<const sockaddr *>(&src), sizeof(src)) != 0) return false;
    if (connect(s.get(), reinterpret_cast<const sockaddr *>(&dst), sizeof(dst)) != 0) {
        // No local port free for the moment: a breath before the next try.
        if (errno == EADDRNOTAVAIL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    return bytes.empty() ||
           send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

void flood(sockaddr_in src, sockaddr_in dst, std::string bytes)
{
    while (!g_stop.load(std::memory_order_relaxed)) {
        if (connect_once(src, dst, bytes)) {
            g_connects.fetch_add(1, std::memory_order_relaxed);
        } else {
            g_failed.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Waits for input at most wait_ms: false once the time is over or the
// input has ended (or failed).
template <class time_point> bool input_open(time_point end, int wait_ms)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd in{0, POLLIN, 0};
    int r = poll(&in, 1, static_cast<int>(std::min<long long>(left, wait_ms)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) {
        char sink[256];
        if (read(0, sink, sizeof(sink)) <= 0) return false;
    }
    return true;
}

// The holders' state: each a socket (or none while it waits to try again)
// and whether its connect has completed.
struct holder {
    os_unique_fd fd;
    sockaddr_in src{}, dst{};
    bool connected = false, ever = false, got = false;
};

struct hold_run {
    int ep = -1;
    std::vector<holder> h;
    std::vector<size_t> retry;
    uint64_t connects = 0, failed = 0, closed = 0, told = 0;
    size_t ever = 0;

    // Starts holder i's connect; a try that fails at once waits for the
    // next round.
    void start(size_t i)
    {
        holder &x = h[i];
        x.connected = x.got = false;
        x.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int on = 1;
        if (x.fd) setsockopt(x.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = i;
        if (!x.fd || bind(x.fd.get(), reinterpret_cast<const sockaddr *>(&x.src), sizeof(x.src)) ||
            (connect(x.fd.get(), reinterpret_cast<const sockaddr *>(&x.dst), sizeof(x.dst)) &&
             errno != EINPROGRESS) ||
            epoll_ctl(ep, EPOLL_CTL_ADD, x.fd.get(), &ev)) {
            failed++;
            x.fd.reset();
            retry.push_back(i);
        }
    }

    void event(size_t i, uint32_t events)
    {
        holder &x = h[i];
        if (!x.connected) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(x.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                failed++;
                x.fd.reset();
                retry.push_back(i);
                return;
            }
            x.connected = true;
            connects++;
            if (!x.ever) ever++;
            x.ever = true;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_MOD, x.fd.get(), &ev);
        }
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
        char sink[4096];
        for (;;) {
            ssize_t n = read(x.fd.get(), sink, sizeof(sink));
            if (n > 0) {
                x.got = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            break;
        }
        closed++;
        told += x.got;
        x.fd.reset();
        start(i); // at once
    }
};

int hold(int argc, char **argv)
{
    in_addr first{};
    const long sources = argc == 7 ? atol(argv[3]) : 0;
    const long holders = argc == 7 ? atol(argv[5]) : 0;
    const double seconds = argc == 7 ? atof(argv[6]) : 0;
    std::vector<uint16_t> ports;
    for (const char *p = argc == 7 ? argv[4] : ""; *p;) {
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p || v <= 0 || v > 65535 || (*end && *end != ',')) {
            ports.clear();
            break;
        }
        ports.push_back(static_cast<uint16_t>(v));
        p = *end ? end + 1 : end;
    }
    if (argc != 7 || inet_pton(AF_INET, argv[2], &first) != 1 || sources <= 0 || holders <= 0 ||
        seconds <= 0 || ports.empty()) {
        fprintf(stderr, "usage: %s hold <first source> <sources> <ports> <holders> <seconds>\n",
                argv[0]);
        return 2;
    }
    // A descriptor for each holder, within this process's own hard limit.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rlim_t(holders) + 64) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, rlim_t(holders) + 64);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    hold_run run;
    os_unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return 3;
    run.ep = ep.get();
    run.h.resize(static_cast<size_t>(holders));
    std::vector<in_addr> addrs;
    for (uint32_t a = ntohl(first.s_addr); addrs.size() < size_t(sources); a++) {
        if ((a & 0xff) == 0 || (a & 0xff) == 0xff) continue;
        addrs.push_back(in_addr{htonl(a)});
    }
    for (size_t i = 0; i < run.h.size(); i++) {
        holder &x = run.h[i];
        x.src.sin_family = x.dst.sin_family = AF_INET;
        x.src.sin_addr = addrs[i % addrs.size()];
        x.dst.sin_port = htons(ports[i % ports.size()]);
        inet_pton(AF_INET, "127.0.0.1", &x.dst.sin_addr);
        run.start(i);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    auto ready_by = t0 + std::chrono::seconds(5);
    bool ready = false;
    std::vector<epoll_event> evs(1024);
    for (;;) {
        int n = epoll_wait(run.ep, evs.data(), int(evs.size()), 10);
        for (int k = 0; k < n; k++)
            run.event(evs[k].data.u64, evs[k].events);
        std::vector<size_t> again;
        again.swap(run.retry);
        for (size_t i : again)
            run.start(i);
        if (!ready && (run.ever == run.h.size() || std::chrono::steady_clock::now() > ready_by)) {
            ready = true;
            printf("ready\n");
            fflush(stdout);
        }
        if (!input_open(end, 0)) break;
    }
    size_t held = 0;
    for (const auto &x : run.h)
        held += x.fd && x.connected;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    printf("connects=%llu failed=%llu closed=%llu told=%llu held=%zu seconds=%.2f\n",
           (unsigned long long)run.connects, (unsigned long long)run.failed,
           (unsigned long long)run.closed, (unsigned long long)run.told, held, took.count());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "hold") == 0) return hold(argc, argv);
    if (argc != 6) {
        fprintf(stderr, "usage: %s <source address> <port> <threads> <seconds> <hex bytes>\n",
                argv[0]);
        return 2;
    }
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    std::string bytes;
    const int threads = atoi(argv[3]);
    const double seconds = atof(argv[4]);
    if (inet_pton(AF_INET, argv[1], &src.sin_addr) != 1 ||
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr) != 1 || threads <= 0 || seconds <= 0 ||
        !parse_hex(argv[5], &bytes)) {
        fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back(flood, src, dst, bytes);
    // Until the time is over or the input ends (or fails).
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (input_open(end, 1000)) {
    }
    g_stop = true;
    for (auto &t : pool)
        t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    printf("connects=%llu failed=%llu seconds=%.2f\n", (unsigned long long)g_connects.load(),
           (unsigned long long)g_failed.load(), took.count());
    return 0;
}
