// A flood of short connections from one address, for the fair-share test
// (tests/opt/yxd/yxd_fairshare.py): threads that each, as fast as they can,
// connect, send the given bytes and close.
//   yxd_connect_flooder <source address> <port> <threads> <seconds> <hex bytes>
// The connections go to 127.0.0.1:<port> from <source address>. It runs for
// <seconds> or until its input ends, whichever comes first, then prints
//   connects=N failed=M seconds=S
// N: connections that were made and sent their bytes; M: tries that failed
// (a refused or timed-out connect, no free local port, a failed send).
//
// The local port is chosen at the connect, not at the bind
// (IP_BIND_ADDRESS_NO_PORT), so that a port whose last connection is still
// in TIME_WAIT can be taken again: one address then keeps up thousands of
// connects a second. Each connect and send gives up after 200 ms, so that
// a listener that stopped accepting never holds the end of the flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

} // namespace

int main(int argc, char **argv)
{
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
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd in{0, POLLIN, 0};
        int r = poll(&in, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            char sink[256];
            if (read(0, sink, sizeof(sink)) <= 0) break;
        }
    }
    g_stop = true;
    for (auto &t : pool)
        t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    printf("connects=%llu failed=%llu seconds=%.2f\n", (unsigned long long)g_connects.load(),
           (unsigned long long)g_failed.load(), took.count());
    return 0;
}
