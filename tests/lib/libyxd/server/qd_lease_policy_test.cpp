// The rules of a read lease's break, by table: when a pass gives a lease up,
// and how often it asks the socket table.
#include "libyxd/server/qd_lease_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{

// A loopback connection from the server's port to a client port.
net_sock_ends drain_rule_conn(uint16_t client_port)
{
    net_sock_ends e{};
    auto *l = reinterpret_cast<sockaddr_in *>(&e.local);
    auto *p = reinterpret_cast<sockaddr_in *>(&e.peer);
    l->sin_family = p->sin_family = AF_INET;
    l->sin_addr.s_addr = p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l->sin_port = htons(3000);
    p->sin_port = htons(client_port);
    e.known = true;
    return e;
}

constexpr uint64_t DRAIN_RULE_LIMIT_US = QD_LEASE_DRAIN_MAX_MS * 1000ull;

// What the table says of a connection in one row.
struct drain_rule_stream {
    int32_t answer;     // 0, or -1: the table cannot be asked
    net_sock_stream st;
};

} // namespace

// One pass over leases under break, at "now" 10 s; each row its own pass.
TEST(qd_lease_policy, drain_rules)
{
    using v = qd_drain_verdict;
    const uint64_t now = 10000000;
    // Streams: a peer on this host that has read up to 500 of 1000
    // received; one that has read all; a remote peer whose host acknowledged
    // all; one with 300 bytes unacknowledged; a connection gone from the
    // table.
    net_sock_stream half_read{};
    half_read.own = half_read.peer = true;
    half_read.received = 1000, half_read.read = 500, half_read.unread = 500;
    net_sock_stream all_read = half_read;
    all_read.read = 1000, all_read.unread = 0;
    net_sock_stream remote_acked{};
    remote_acked.own = true, remote_acked.acked = 1000;
    net_sock_stream remote_unacked = remote_acked;
    remote_unacked.unacked = 300;
    const net_sock_stream gone{};
    struct row {
        const char *name;
        uint64_t since_us;
        int32_t sending;
        bool unread;
        drain_rule_stream stream;
        v want;
        size_t lookups;
    } rows[] = {
        {"limit passed, bytes unread: given up without a look", now - DRAIN_RULE_LIMIT_US, 0,
         true, {0, half_read}, v::late, 0},
        {"limit passed while a reply goes out", now - DRAIN_RULE_LIMIT_US - 1, 1, true,
         {0, half_read}, v::late, 0},
        {"nothing sent under it", now - 1000, 0, false, {0, half_read}, v::read, 0},
        {"a reply still going out waits, no look", now - 1000, 1, true, {0, all_read}, v::wait, 0},
        {"peer's program read it all", now - 1000, 0, true, {0, all_read}, v::read, 1},
        {"peer's program has not read it", now - 1000, 0, true, {0, half_read}, v::wait, 1},
        {"remote host acknowledged it all", now - 1000, 0, true, {0, remote_acked}, v::read, 1},
        {"remote host has bytes on their way", now - 1000, 0, true, {0, remote_unacked}, v::wait,
         1},
        {"connection gone from the table", now - 1000, 0, true, {0, gone}, v::read, 1},
        {"table cannot be asked", now - 1000, 0, true, {-1, all_read}, v::wait, 1},
        {"table cannot be asked, limit passed", now - DRAIN_RULE_LIMIT_US, 0, true,
         {-1, all_read}, v::late, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<qd_drain_item> items(1);
        items[0].since_us = r.since_us;
        items[0].sending = r.sending;
        items[0].unread = r.unread;
        items[0].ends = drain_rule_conn(40000);
        std::vector<qd_drain_verdict> got;
        size_t asked = 0;
        const size_t lookups = qd_drain_pass(
            items, now,
            [&](const net_sock_ends &, net_sock_stream *st) {
                asked++;
                *st = r.stream.st;
                return r.stream.answer;
            },
            &got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], r.want);
        EXPECT_EQ(lookups, r.lookups);
        EXPECT_EQ(asked, r.lookups);
    }
}

// Many leases of few connections: the table is asked once per connection
// in a pass, whatever the number of leases; each lease keeps the target its
// first look set, so that bytes sent to a connection after it do not hold
// its break. Leases past their limit cost no look at all.
TEST(qd_lease_policy, one_look_per_connection_and_pass)
{
    const uint64_t now = 10000000;
    std::vector<qd_drain_item> items;
    for (int i = 0; i < 3000; i++) {
        qd_drain_item it;
        it.since_us = i % 3 == 2 ? now - DRAIN_RULE_LIMIT_US - 5 : now - 100;
        it.unread = true;
        it.ends = drain_rule_conn(static_cast<uint16_t>(40000 + i % 4));
        items.push_back(it);
    }
    std::map<uint16_t, net_sock_stream> streams;
    for (uint16_t p = 40000; p < 40004; p++) {
        net_sock_stream st{};
        st.own = st.peer = true;
        st.received = 1000, st.read = 400, st.unread = 600;
        streams[p] = st;
    }
    std::map<uint16_t, int> asked;
    auto lookup = [&](const net_sock_ends &e, net_sock_stream *st) {
        const uint16_t p = ntohs(reinterpret_cast<const sockaddr_in &>(e.peer).sin_port);
        asked[p]++;
        *st = streams[p];
        return 0;
    };
    std::vector<qd_drain_verdict> got;
    EXPECT_EQ(qd_drain_pass(items, now, lookup, &got), 4u);
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(got[i], i % 3 == 2 ? qd_drain_verdict::late : qd_drain_verdict::wait) << i;
        if (i % 3 != 2) EXPECT_EQ(items[i].target.read_at, 1000u) << i;
    }
    for (const auto &a : asked)
        EXPECT_EQ(a.second, 1) << a.first;
    // The client of port 40001 reads on past the target while more is sent;
    // the others read no further.
    streams[40001].received = 5000, streams[40001].read = 1200, streams[40001].unread = 3800;
    asked.clear();
    EXPECT_EQ(qd_drain_pass(items, now, lookup, &got), 4u);
    for (size_t i = 0; i < items.size(); i++) {
        if (i % 3 == 2) continue;
        EXPECT_EQ(got[i], i % 4 == 1 ? qd_drain_verdict::read : qd_drain_verdict::wait) << i;
    }
}
