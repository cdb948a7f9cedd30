// The rules of the wait before login on their own, times in ms as numbers:
// who gives way at the cap, the order of the loop's and the workers' work
// by address, and when a wait ends.
#include "libyxd/server/qd_prelogin_policy.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace
{

// A book of named connections, each added at its accept and brought to a
// stage.
struct book {
    wait_book b;
    std::deque<wait_conn> conns;
    std::map<const wait_conn *, std::string> names;

    explicit book(uint32_t cap) { b.cap = cap; }
    // A connection from ip accepted at accept_ms, at stage s since moved_ms,
    // waiting for its client (idle) or for the server.
    wait_conn *add(const std::string &name, const std::string &ip, uint64_t accept_ms,
                   wait_stage s = wait_stage::silent, uint64_t moved_ms = 0, bool idle = true)
    {
        wait_conn *c = &conns.emplace_back();
        names[c] = name;
        wait_add(b, c, ip.c_str(), accept_ms);
        if (s != wait_stage::silent) wait_moved(b, c, s, moved_ms);
        wait_set_idle(b, c, idle);
        return c;
    }
    // The name of the one that gives way at now for a newcomer from
    // newcomer_ip ("" for none).
    std::string gives_way(uint64_t now, const char *newcomer_ip = nullptr)
    {
        wait_conn *c = wait_give_way(b, now, newcomer_ip);
        return c ? names[c] : "";
    }
};

constexpr wait_stage SILENT = wait_stage::silent;
constexpr wait_stage HALF = wait_stage::half;
constexpr wait_stage UNDER_WAY = wait_stage::under_way;

} // namespace

// At the cap the earliest stage gives way first (and while all of it waits
// for the server, none), then within it the address whose idle connections
// weigh the most (many of them, long without progress), of it the longest
// idle; one that waits for the server never.
TEST(qd_prelogin_policy, who_gives_way_at_the_cap)
{
    struct conn {
        const char *name, *ip;
        uint64_t accept_ms;
        wait_stage stage;
        uint64_t moved_ms;
        bool idle;
    };
    struct row {
        const char *what;
        std::vector<conn> conns;
        uint64_t now;
        const char *gives_way;
        const char *newcomer = nullptr;
    } rows[] = {
        {"a silent connection before a stalled half handshake and a login under way",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 10, true},
          {"half", "10.0.0.2", 0, HALF, 5, true},
          {"silent", "10.0.0.3", 990, SILENT, 0, true}},
         1000, "silent"},
        {"a half handshake before a login under way idle for longer",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 1, true}, {"half", "10.0.0.2", 900, HALF, 999, true}},
         1000, "half"},
        {"of logins under way, the one longest without progress, not the oldest",
         {{"old", "10.0.0.1", 0, UNDER_WAY, 990, true}, {"stuck", "10.0.0.2", 500, UNDER_WAY, 600, true}},
         1000, "stuck"},
        {"one waiting for the server's step is never chosen",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false}, {"silent", "10.0.0.2", 900, SILENT, 0, true}},
         1000, "silent"},
        {"no login gives way while an earlier stage waits for the server",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false}, {"half", "10.0.0.2", 10, HALF, 20, true},
          {"under", "10.0.0.3", 10, UNDER_WAY, 30, true}},
         1000, ""},
        {"none when every connection waits for the server",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false}, {"worker", "10.0.0.2", 0, UNDER_WAY, 5, false}},
         1000, ""},
        {"a flood from one address before an older prompt client of another",
         {{"prompt", "10.0.0.9", 900, SILENT, 0, true},
          {"flood1", "10.0.0.1", 950, SILENT, 0, true},
          {"flood2", "10.0.0.1", 960, SILENT, 0, true},
          {"flood3", "10.0.0.1", 999, SILENT, 0, true}},
         1000, "flood1"},
        {"a holder of one before a shared address's logins under way, however many",
         {{"good1", "10.0.0.1", 0, UNDER_WAY, 100, true},
          {"good2", "10.0.0.1", 50, UNDER_WAY, 120, true},
          {"good3", "10.0.0.1", 60, HALF, 200, true},
          {"holder", "10.0.1.1", 998, SILENT, 0, true}},
         1000, "holder"},
        {"a staller sharing good clients' address before their logins",
         {{"good", "10.0.0.1", 0, UNDER_WAY, 1, true},
          {"staller", "10.0.0.1", 400, SILENT, 0, true},
          {"holder", "10.0.1.1", 999, SILENT, 0, true}},
         1000, "staller"},
        {"one silent connection each: the longest idle",
         {{"mine", "10.0.0.1", 990, SILENT, 0, true}, {"other", "10.0.0.2", 980, SILENT, 0, true}},
         1000, "other"},
        {"a newcomer counts with its address, which gives way first",
         {{"mine", "10.0.0.1", 990, SILENT, 0, true}, {"other", "10.0.0.2", 980, SILENT, 0, true}},
         1000, "mine", "10.0.0.1"},
        {"a newcomer's address with nothing idle of the stage gives none",
         {{"mine", "10.0.0.1", 0, UNDER_WAY, 990, true}, {"other", "10.0.0.2", 980, SILENT, 0, true}},
         1000, "other", "10.0.0.1"},
    };
    for (const auto &r : rows) {
        book bk(64);
        for (const auto &c : r.conns)
            bk.add(c.name, c.ip, c.accept_ms, c.stage, c.moved_ms, c.idle);
        EXPECT_EQ(bk.gives_way(r.now, r.newcomer), r.gives_way) << r.what;
    }
}

// A silent TLS connection has its first flight's time before it may give
// way (only after a handshake can it be told why); a plain one is told at
// once, so it may give way at once.
TEST(qd_prelogin_policy, a_tls_client_has_time_for_its_first_flight)
{
    struct row {
        const char *what;
        uint64_t tls_accept, plain_accept, now;
        const char *gives_way;
    } rows[] = {
        {"the TLS one in its first flight's time, the plain one younger", 950, 990, 1000, "plain"},
        {"the TLS one past its time, waiting longer", 800, 990, 1000, "tls"},
        {"both in their time: none", 950, 0, 1000, ""},
    };
    for (const auto &r : rows) {
        book bk(2);
        wait_conn *t = &bk.conns.emplace_back();
        bk.names[t] = "tls";
        wait_add(bk.b, t, "10.0.0.1", r.tls_accept, true);
        wait_set_idle(bk.b, t, true); // nothing came at the first look
        if (r.plain_accept) bk.add("plain", "10.0.0.2", r.plain_accept);
        else bk.add("busy", "10.0.0.2", 0, SILENT, 0, false);
        EXPECT_EQ(wait_has_room(bk.b, r.now), *r.gives_way != 0) << r.what;
        EXPECT_EQ(bk.gives_way(r.now), r.gives_way) << r.what;
    }
}

// The attack of a crowd that keeps one silent connection per address and
// opens it again as soon as it is closed, against good clients that share
// one address, their logins under way or begun: every newcomer at the cap
// makes a holder give way, never a good client.
TEST(qd_prelogin_policy, holders_renewed_at_once_give_way_before_a_shared_address)
{
    const uint32_t cap = 128;
    book bk(cap);
    uint64_t now = 1000;
    std::vector<wait_conn *> good;
    for (int i = 0; i < 34; i++)
        good.push_back(bk.add("good", "10.0.0.1", now - 500, i % 3 ? UNDER_WAY : HALF,
                              now - 400 + (uint64_t)i, true));
    int next = 0;
    for (; bk.b.count < cap; next++)
        bk.add("holder", "10.1." + std::to_string(next / 250) + "." + std::to_string(next % 250),
               now);
    for (int round = 0; round < 5000; round++) {
        if (round % 7 == 0) now++;
        ASSERT_TRUE(wait_has_room(bk.b, now)) << round;
        wait_conn *c = wait_give_way(bk.b, now);
        ASSERT_NE(c, nullptr) << round;
        ASSERT_EQ(bk.names[c], "holder") << round;
        wait_leave(bk.b, c);
        // Its holder connects again at once, from its own address.
        bk.add("holder", "10.2." + std::to_string(next / 250) + "." + std::to_string(next % 250),
               now);
        next = (next + 1) % 1000;
        // A good client's login moves on meanwhile and waits for its next
        // flight again.
        wait_conn *g = good[(size_t)round % good.size()];
        wait_set_idle(bk.b, g, false);
        wait_moved(bk.b, g, UNDER_WAY, now);
        wait_set_idle(bk.b, g, true);
    }
    EXPECT_EQ(bk.b.count, cap);
}

// The room a newcomer finds: below the cap; at it, while one may give way
// and the loop is not behind with those chosen. Those told why wait for
// their client's end apart, up to a bound of their own.
TEST(qd_prelogin_policy, room_at_the_cap)
{
    const uint32_t cap = 64, most = wait_giving_way_most(cap), linger = wait_lingering_most(cap);
    EXPECT_EQ(wait_held_most(cap), cap + most + linger);
    book bk(cap);
    for (uint32_t i = 0; i < cap; i++) {
        EXPECT_TRUE(wait_has_room(bk.b, 100)) << i;
        bk.add("busy", "10.0.0." + std::to_string(i), 0, SILENT, 0, false);
    }
    EXPECT_FALSE(wait_has_room(bk.b, 100)) << "no one may give way";
    for (auto &c : bk.conns)
        wait_set_idle(bk.b, &c, true);
    std::vector<wait_conn *> chosen;
    for (int round = 0; round < 3; round++) {
        std::vector<wait_conn *> now;
        for (wait_conn *c; (c = wait_give_way(bk.b, 100));)
            now.push_back(c);
        EXPECT_EQ(now.size(), most) << round;
        // Newcomers fill the cap again: the loop is behind with those chosen.
        for (int i = 0; bk.b.count < cap; i++)
            bk.add("new", "10.0." + std::to_string(round + 1) + "." + std::to_string(i), 100);
        EXPECT_FALSE(wait_has_room(bk.b, 100)) << round;
        // Told why, they make room for as many again, while they may linger.
        for (wait_conn *c : now) {
            if (wait_linger(bk.b, c))
                chosen.push_back(c);
            else
                wait_leave(bk.b, c);
        }
        EXPECT_TRUE(wait_has_room(bk.b, 100)) << round;
    }
    EXPECT_EQ(chosen.size(), linger);
    EXPECT_EQ(bk.b.lingering, linger);
    for (wait_conn *c : chosen)
        wait_leave(bk.b, c);
    EXPECT_EQ(bk.b.giving_way + bk.b.lingering, 0u);
    EXPECT_EQ(bk.b.count, cap);
    for (auto &c : bk.conns)
        if (c.addr) wait_leave(bk.b, &c);
    EXPECT_EQ(bk.b.count, 0u);
    EXPECT_TRUE(bk.b.addrs.empty());
    for (const auto &r : bk.b.ranks)
        EXPECT_TRUE(r.empty());
}

namespace
{

// Addresses whose connections always have work of one kind: each served
// connection is queued again at once.
struct crowd {
    wait_turns t;
    std::deque<wait_conn> conns;
    std::map<const wait_conn *, std::string> ip_of;
    std::map<const wait_conn *, wait_queue> kind_of;

    void add(const std::string &ip, int n, wait_queue k)
    {
        for (int i = 0; i < n; i++) {
            wait_conn *c = &conns.emplace_back();
            ip_of[c] = ip;
            kind_of[c] = k;
            turns_take(t, c, ip.c_str());
            turns_queue(t, c, k);
        }
    }
    // The next work's address, its connection queued again.
    std::string next()
    {
        wait_conn *c = turns_next_work(t);
        if (!c) return "";
        turns_queue(t, c, kind_of[c]);
        return ip_of[c];
    }
};

} // namespace

// The workers' order: each address as many turns as any other, and the
// work that finishes a login at least half of the turns, whatever crowd
// only starts handshakes.
TEST(qd_prelogin_policy, workers_take_addresses_in_turn)
{
    struct row {
        const char *what;
        int start_addrs, start_each; // a crowd whose work starts handshakes
        int fin_addrs, fin_each;     // and one whose work finishes logins
    } rows[] = {
        {"answer-waiting ClientHellos against a login's later steps", 200, 5, 0, 0},
        {"2,400 wrong-password loopers against a good login", 0, 0, 100, 24},
        {"both crowds against a good login", 200, 5, 100, 24},
    };
    for (const auto &r : rows) {
        crowd c;
        for (int a = 0; a < r.start_addrs; a++)
            c.add("10.1.0." + std::to_string(a), r.start_each, WQ_STARTING);
        for (int a = 0; a < r.fin_addrs; a++)
            c.add("10.2.0." + std::to_string(a), r.fin_each, WQ_FINISHING);
        c.add("10.0.0.1", 1, WQ_FINISHING);
        const int addrs = r.start_addrs + r.fin_addrs + 1;
        std::map<std::string, int> turns;
        int finishing = 0, since_good = 0, good_gap = 0;
        const int picks = addrs * 20;
        for (int i = 0; i < picks; i++) {
            std::string ip = c.next();
            ASSERT_FALSE(ip.empty()) << r.what;
            turns[ip]++;
            finishing += ip.rfind("10.1.", 0) != 0;
            since_good = ip == "10.0.0.1" ? 0 : since_good + 1;
            good_gap = std::max(good_gap, since_good);
        }
        EXPECT_GE(2 * finishing, picks) << r.what;
        // Within each round every address of it gets the same turns.
        for (bool starting : {true, false}) {
            int lo = picks, hi = 0;
            for (const auto &[ip, n] : turns)
                if ((ip.rfind("10.1.", 0) == 0) == starting) lo = std::min(lo, n), hi = std::max(hi, n);
            if (hi) EXPECT_LE(hi - lo, 1) << r.what << (starting ? ": starting" : ": finishing");
        }
        const int good = turns["10.0.0.1"];
        EXPECT_GE(good, picks / (2 * (r.fin_addrs + 1)) - 1) << r.what;
        if (r.fin_addrs == 0) EXPECT_LE(good_gap, 1) << r.what << ": the login waits one piece of work";
    }
}

// An address's finishing work and its own handshakes' first steps in turn;
// the loop's steps one address after another, a crowd's address no more
// often than a lone client's.
TEST(qd_prelogin_policy, an_address_and_the_loop_take_turns)
{
    crowd c;
    c.add("10.0.0.1", 3, WQ_FINISHING);
    c.add("10.0.0.1", 3, WQ_STARTING);
    std::vector<wait_queue> got;
    for (int i = 0; i < 6; i++) {
        wait_conn *w = turns_next_work(c.t);
        ASSERT_NE(w, nullptr);
        got.push_back(c.kind_of[w]);
    }
    EXPECT_EQ(got, (std::vector<wait_queue>{WQ_FINISHING, WQ_STARTING, WQ_FINISHING, WQ_STARTING,
                                           WQ_FINISHING, WQ_STARTING}));
    EXPECT_EQ(turns_next_work(c.t), nullptr);

    // A refused connection's handshake goes ahead of a crowd's work, the
    // refused of each address in turn, and leaves no turn behind.
    crowd r;
    r.add("10.1.0.1", 50, WQ_STARTING);
    r.add("10.2.0.1", 50, WQ_FINISHING);
    r.add("10.0.0.1", 2, WQ_TELLING);
    r.add("10.0.0.2", 1, WQ_TELLING);
    std::vector<std::string> told;
    for (int i = 0; i < 4; i++) {
        wait_conn *w = turns_next_work(r.t);
        ASSERT_NE(w, nullptr);
        told.push_back(r.ip_of[w] + (r.kind_of[w] == WQ_TELLING ? "" : " (not told)"));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.2.0.1 (not told)"}));
    EXPECT_FALSE(turns_waiting(r.t, WQ_TELLING));
    for (auto &w : r.conns)
        turns_release(r.t, &w);
    EXPECT_TRUE(r.t.turns.empty());

    crowd s;
    s.add("10.0.0.1", 100, WQ_READY);
    s.add("10.0.0.2", 1, WQ_READY);
    std::vector<std::string> order;
    for (wait_conn *w; order.size() < 4 && (w = turns_next_step(s.t));)
        order.push_back(s.ip_of[w]);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.1"}));
    for (auto &w : s.conns)
        turns_release(s.t, &w);
    EXPECT_EQ(turns_next_step(s.t), nullptr);
    EXPECT_TRUE(s.t.turns.empty());
    EXPECT_FALSE(turns_waiting(s.t, WQ_READY));
}

// When a wait ends: the login deadline from the accept, and whether a TLS
// connection that gives way is worth the rest of its handshake to be told.
TEST(qd_prelogin_policy, when_a_wait_ends)
{
    struct deadline {
        uint64_t accept_ms, now;
        int32_t read_timeout, left;
    } deadlines[] = {
        {1000, 1000, 10000, 10000}, {1000, 10999, 10000, 1}, {1000, 11000, 10000, 0},
        {1000, 50000, 10000, 0},    {1000, 1000, 0, 1},      {1000, 1001, 0, 0},
    };
    for (const auto &d : deadlines)
        EXPECT_EQ(wait_login_ms_left(d.accept_ms, d.now, d.read_timeout), d.left)
            << d.accept_ms << " " << d.now << " " << d.read_timeout;

    struct tell {
        const char *what;
        wait_stage stage;
        uint64_t moved_ms;
        bool first;
        bool worth;
    } tells[] = {
        {"its handshake ended", UNDER_WAY, 0, false, true},
        {"its ClientHello is there, unread", SILENT, 0, true, true},
        {"it sent nothing", SILENT, 0, false, false},
        {"its handshake moved a moment ago", HALF, 990, false, true},
        {"its handshake stalled", HALF, 100, false, false},
        {"its handshake's next flight is there, the server slow to it", HALF, 100, true, true},
    };
    for (const auto &t : tells) {
        wait_conn c;
        c.stage = t.stage;
        c.moved_ms = t.moved_ms;
        EXPECT_EQ(wait_tls_worth_telling(c, t.first, 1000), t.worth) << t.what;
    }

    // A refused client's time runs only while it owes the server its part,
    // and adds up over its flights.
    struct tell_end {
        const char *what;
        uint64_t owed_ms;
        bool owing;
        uint64_t owing_since, now;
        bool over;
    } tell_ends[] = {
        {"its client has had its time", 0, true, 1000, 1000 + WAIT_TELL_MS, true},
        {"its client is within its time", 0, true, 1000, 999 + WAIT_TELL_MS, false},
        {"the server owes it a step, however late", WAIT_TELL_MS - 1, false, 0, 60000, false},
        {"drips that add up to its time", WAIT_TELL_MS - 100, true, 5000, 5100, true},
        {"drips within it", WAIT_TELL_MS - 100, true, 5000, 5099, false},
    };
    for (const auto &t : tell_ends)
        EXPECT_EQ(wait_tell_over(t.owed_ms, t.owing, t.owing_since, t.now), t.over) << t.what;

    struct cap {
        uint64_t open_files;
        uint32_t cap;
    } caps[] = {{256, 64}, {1024, 128}, {20000, 2500}, {1u << 20, 8192}};
    for (const auto &c : caps)
        EXPECT_EQ(wait_cap_of(c.open_files), c.cap) << c.open_files;
}
