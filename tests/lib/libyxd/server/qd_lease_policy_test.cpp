// The rules of a read lease, by table: when a pass gives a lease up, how
// often it asks the socket table, when a file takes one, who reads slowly.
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

// A file's breaks hold its leases back for a while that doubles with each
// break not long after the last (up to a cap), the leases of one moment
// counting once; a file changed lately takes none, for a quiet time that
// grows the same way; a long calm forgives.
TEST(qd_lease_policy, files_broken_or_changed_lately_take_no_lease)
{
    const uint64_t t0 = 1000000;
    constexpr uint64_t B = QD_LEASE_RETRY_AFTER_BREAK_MS, Q = QD_LEASE_QUIET_MS;
    const uint64_t old_file = 1ull << 40; // unchanged for ages
    qd_lease_strikes f;
    EXPECT_TRUE(qd_lease_file_may_take(f, t0, old_file));
    EXPECT_TRUE(qd_lease_file_may_take(f, t0, Q));
    EXPECT_FALSE(qd_lease_file_may_take(f, t0, Q - 1)) << "changed within the quiet time";
    EXPECT_FALSE(qd_lease_file_may_take(f, t0, 0)) << "a time ahead of the clock";
    struct step {
        uint64_t at;         // a break at t0 + at
        uint32_t count;      // breaks counted after it
        uint64_t held_until; // no lease before t0 + this
    } steps[] = {
        {0, 1, B},
        {50, 1, B},                     // the file's other leases, same moment
        {B, 2, B + 2 * B},              // broken again at once
        {3 * B, 3, 3 * B + 4 * B},
        {7 * B, 4, 7 * B + 8 * B},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.at);
        qd_lease_strike(&f, t0 + s.at, QD_LEASE_RETRY_AFTER_BREAK_MS);
        EXPECT_EQ(f.count, s.count);
        EXPECT_EQ(f.not_before_ms, t0 + s.held_until);
        EXPECT_FALSE(qd_lease_file_may_take(f, t0 + s.held_until - 1, old_file));
        EXPECT_TRUE(qd_lease_file_may_take(f, t0 + s.held_until, old_file));
        // The quiet time grows with the breaks: 2^count seconds.
        EXPECT_FALSE(qd_lease_file_may_take(f, t0 + s.held_until, (Q << s.count) - 1));
        EXPECT_TRUE(qd_lease_file_may_take(f, t0 + s.held_until, Q << s.count));
    }
    // The doubling stops at its cap.
    uint64_t at = t0 + 15 * B;
    for (int i = 0; i < 20; i++, at += 1000)
        qd_lease_strike(&f, at, QD_LEASE_RETRY_AFTER_BREAK_MS);
    EXPECT_EQ(f.not_before_ms, at - 1000 + (B << QD_LEASE_STRIKES_MAX));
    EXPECT_FALSE(qd_lease_strikes_spent(f, at));
    // A long calm forgives: the next break counts as the first.
    const uint64_t calm = f.last_ms + QD_LEASE_FORGIVE_MS + 1;
    EXPECT_TRUE(qd_lease_strikes_spent(f, calm));
    qd_lease_strike(&f, calm, QD_LEASE_RETRY_AFTER_BREAK_MS);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.not_before_ms, calm + B);
}

// A refusal holds the file's leases back for the retry time, or keeps a
// longer hold of its breaks; it is no break and counts none. Breaks count
// once within the window of one break, and anew from its end.
TEST(qd_lease_policy, refusals_and_breaks_of_one_moment)
{
    const uint64_t t0 = 1000000;
    constexpr uint64_t B = QD_LEASE_RETRY_AFTER_BREAK_MS, R = QD_LEASE_RETRY_MS;
    constexpr uint64_t W = QD_LEASE_ONE_BREAK_MS;
    struct step {
        const char *what;
        bool is_break;       // else a refusal
        uint64_t at;         // at t0 + at
        uint32_t count;      // breaks counted after it
        uint64_t held_until; // no lease before t0 + this
    };
    const struct {
        const char *name;
        std::vector<step> steps;
    } rows[] = {
        {"a refusal of a fresh file", {{"refused", false, 0, 0, R}}},
        {"refusals move the retry on",
         {{"refused", false, 0, 0, R}, {"refused again", false, 700, 0, 700 + R}}},
        {"a refusal keeps a break's longer hold",
         {{"break", true, 0, 1, B}, {"refused", false, 10, 1, B}}},
        {"a break after a refusal", {{"refused", false, 0, 0, R}, {"break", true, 10, 1, 10 + B}}},
        {"breaks within the window count once",
         {{"break", true, 0, 1, B}, {"its file's other leases", true, W - 1, 1, B}}},
        {"a break at the window's end counts again",
         {{"break", true, 0, 1, B}, {"another break", true, W, 2, W + 2 * B}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        qd_lease_strikes f;
        for (const step &s : r.steps) {
            SCOPED_TRACE(s.what);
            if (s.is_break)
                qd_lease_strike(&f, t0 + s.at, QD_LEASE_RETRY_AFTER_BREAK_MS);
            else
                qd_lease_refused(&f, t0 + s.at);
            EXPECT_EQ(f.count, s.count);
            EXPECT_EQ(f.not_before_ms, t0 + s.held_until);
            const uint64_t old_file = 1ull << 40;
            EXPECT_FALSE(qd_lease_file_may_take(f, t0 + s.held_until - 1, old_file));
            EXPECT_TRUE(qd_lease_file_may_take(f, t0 + s.held_until, old_file));
        }
    }
}

// Which drains mark their reader slow, and how long an account's reader
// then counts as slow.
TEST(qd_lease_policy, slow_readers)
{
    constexpr uint64_t S = QD_LEASE_SLOW_MS * 1000ull;
    const struct {
        const char *name;
        bool late, waited;
        uint64_t took_us;
        bool slow;
    } rows[] = {
        {"read at once", false, false, 10, false},
        {"waited, within the slow time", false, true, S, false},
        {"waited, past the slow time", false, true, S + 1, true},
        {"waited for no client, however long (a storm)", false, false, 10 * S, false},
        {"the drain limit passed", true, false, 0, true},
        {"the drain limit passed after waiting", true, true, QD_LEASE_DRAIN_MAX_MS * 1000ull, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qd_lease_drain_slow(r.late, r.waited, r.took_us), r.slow) << r.name;
    // A slow drain of an account's reader keeps its replies copied for the
    // break's hold, growing as a file's does.
    const uint64_t t0 = 1000000;
    qd_lease_strikes account;
    EXPECT_FALSE(qd_lease_reader_slow(account, t0));
    qd_lease_strike(&account, t0, QD_LEASE_RETRY_AFTER_BREAK_MS);
    EXPECT_TRUE(qd_lease_reader_slow(account, t0 + QD_LEASE_RETRY_AFTER_BREAK_MS - 1));
    EXPECT_FALSE(qd_lease_reader_slow(account, t0 + QD_LEASE_RETRY_AFTER_BREAK_MS));
    qd_lease_strike(&account, t0 + QD_LEASE_RETRY_AFTER_BREAK_MS, QD_LEASE_RETRY_AFTER_BREAK_MS);
    EXPECT_TRUE(qd_lease_reader_slow(account, t0 + 3 * QD_LEASE_RETRY_AFTER_BREAK_MS - 1));
    EXPECT_FALSE(qd_lease_reader_slow(account, t0 + 3 * QD_LEASE_RETRY_AFTER_BREAK_MS));
}
