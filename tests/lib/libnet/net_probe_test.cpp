// The free-port finder against a real bind, and the block size from round
// trips on the test's own clock source (nothing sleeps).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "common/clock_scope.h"
#include "libnet/net_probe.h"

TEST(net_probe, free_port_takes_a_following_bind)
{
    int32_t port = net_find_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);

    for (const char *bad : {"127.0.0.300", "::1", "", "localhost", "1.2.3"})
        EXPECT_EQ(net_find_free_port(bad), -1) << bad;
}

namespace
{
uint64_t g_now_us;
std::vector<uint32_t> g_sleeps;
std::vector<int32_t> g_probe_ms; // the duration of each call; a negative value fails it
size_t g_calls;

uint64_t fake_clock()
{
    return g_now_us;
}

void fake_sleep(uint64_t us)
{
    g_sleeps.push_back(uint32_t(us / 1000));
    g_now_us += us;
}

int32_t fake_probe(void *)
{
    int32_t ms = g_probe_ms[g_calls++];
    if (ms < 0) return -1;
    g_now_us += uint64_t(ms) * 1000;
    return 0;
}

struct seam {
    clock_scope clock{pl_clock_source{fake_clock, nullptr, fake_sleep}};
    seam()
    {
        g_now_us = 1000000;
        g_sleeps.clear();
        g_calls = 0;
    }
};
} // namespace

TEST(net_probe, block_size_from_round_trips)
{
    struct row {
        std::vector<int32_t> probes;
        int32_t bs;
        double avg;
        size_t calls;
    };
    const row rows[] = {
        {{1, 1, 1}, 0x200000, 1.0, 3},
        {{0, 0, 5}, 0x200000, 5.0 / 3, 3},
        {{2, 2, 2}, 0x10000, 2.0, 3},
        {{100, 100, 100}, 0x10000, 100.0, 3},
        {{101, 101, 101}, 0x4000, 101.0, 3},
        {{150, 150, 150}, 0x4000, 150.0, 3},
        {{0, 0, 301}, 0x4000, 100.33333333333333, 3},
        {{-1, 1, 1}, -1, -7, 1},
        {{1, -1, 1}, -1, -7, 2},
        {{1, 1, -1}, -1, -7, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.probes));
        seam s;
        g_probe_ms = r.probes;
        double avg = -7;
        EXPECT_EQ(net_measure_rtt_bs(fake_probe, nullptr, &avg), r.bs);
        EXPECT_DOUBLE_EQ(avg, r.avg);
        EXPECT_EQ(g_calls, r.calls);
        // Pauses only between rounds.
        EXPECT_EQ(g_sleeps, std::vector<uint32_t>(r.calls - 1, 100));
    }
    seam s;
    g_probe_ms = {1, 1, 1};
    EXPECT_EQ(net_measure_rtt_bs(fake_probe, nullptr, nullptr), 0x200000);
}
