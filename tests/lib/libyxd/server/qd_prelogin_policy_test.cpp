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
    // A connection from ip accepted at accept_ms, at stage s since its last
    // progress at moved_ms, waiting for its client (idle) or for the server.
    wait_conn *add(const std::string &name, const std::string &ip, uint64_t accept_ms,
                   wait_stage s = wait_stage::silent, uint64_t moved_ms = 0, bool idle = true)
    {
        wait_conn *c = &conns.emplace_back();
        names[c] = name;
        wait_add(b, c, ip.c_str(), accept_ms);
        if (s != wait_stage::silent) wait_moved(b, c, s, moved_ms);
        wait_set_idle(b, c, idle, accept_ms);
        return c;
    }
    // The name of the one that gives way at now ("" for none), and of the
    // one cut short for it.
    std::string gives_way(uint64_t now, std::string *cut_name = nullptr)
    {
        wait_conn *cut = nullptr;
        wait_conn *c = wait_give_way(b, now, &cut);
        if (cut_name) *cut_name = cut ? names[cut] : "";
        return c ? names[c] : "";
    }
};

constexpr wait_stage SILENT = wait_stage::silent;
constexpr wait_stage HALF = wait_stage::half;
constexpr wait_stage UNDER_WAY = wait_stage::under_way;

} // namespace

// At the cap the connection longest without progress gives way, whatever
// stage it or the others reached; the stage only breaks a tie. One that
// moved within the moment, or waits for the server, never.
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
    } rows[] = {
        {"INIT2 answered, then silent: before a TLS client's handshake that moved a moment ago",
         {{"attacker", "10.0.1.1", 0, UNDER_WAY, 400, true},
          {"good", "10.0.0.1", 990, HALF, 995, true}},
         1000, "attacker"},
        {"a login under way idle longer before a stalled half handshake",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 100, true}, {"half", "10.0.0.2", 0, HALF, 500, true}},
         1000, "under"},
        {"a login under way idle longer before a silent newcomer",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 100, true}, {"silent", "10.0.0.2", 900, SILENT, 0, true}},
         1000, "under"},
        {"of logins under way, the one longest without progress, not the oldest",
         {{"old", "10.0.0.1", 0, UNDER_WAY, 900, true}, {"stuck", "10.0.0.2", 500, UNDER_WAY, 600, true}},
         1000, "stuck"},
        {"of equal idle time, the earlier stage",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 500, true},
          {"half", "10.0.0.2", 0, HALF, 500, true},
          {"silent", "10.0.0.3", 500, SILENT, 0, true}},
         1000, "silent"},
        {"one waiting for the server's step is never chosen",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false}, {"silent", "10.0.0.2", 900, SILENT, 0, true}},
         1000, "silent"},
        {"none that moved within the moment",
         {{"good", "10.0.0.1", 0, HALF, 1000 - WAIT_MOMENT_MS + 1, true},
          {"silent", "10.0.0.2", 1000 - WAIT_MOMENT_MS + 1, SILENT, 0, true}},
         1000, ""},
        {"none when every connection waits for the server",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false}, {"worker", "10.0.0.2", 0, UNDER_WAY, 5, false}},
         1000, ""},
        {"200 attackers on a shared address: one of them, not its good clients that moved lately",
         {{"good1", "10.0.0.1", 900, UNDER_WAY, 990, true},
          {"good2", "10.0.0.1", 940, HALF, 980, true},
          {"attacker1", "10.0.0.1", 200, UNDER_WAY, 300, true},
          {"attacker2", "10.0.0.1", 100, UNDER_WAY, 350, true},
          {"fresh", "10.0.2.1", 950, HALF, 960, true}},
         1000, "attacker1"},
        {"one silent connection per address: the longest idle",
         {{"mine", "10.0.0.1", 900, SILENT, 0, true}, {"other", "10.0.0.2", 880, SILENT, 0, true}},
         1000, "other"},
    };
    for (const auto &r : rows) {
        book bk((uint32_t)r.conns.size()); // at the cap
        for (const auto &c : r.conns)
            bk.add(c.name, c.ip, c.accept_ms, c.stage, c.moved_ms, c.idle);
        EXPECT_EQ(wait_has_room(bk.b, r.now), *r.gives_way != 0) << r.what;
        EXPECT_EQ(bk.gives_way(r.now), r.gives_way) << r.what;
    }
}

// Only a step that moves the login forward is progress: a handshake flight
// answered, a login level reached for the first time. A challenge asked
// again, a wrong password, a lone byte are none: the attacker that does
// them gives way before a good client that moved lately.
TEST(qd_prelogin_policy, only_a_step_forward_is_progress)
{
    struct step {
        wait_stage stage;
        wait_login login; // after a request (none: no request)
        bool request;
        uint64_t at;
    };
    struct row {
        const char *what;
        std::vector<step> steps;
        uint64_t moved_ms; // its last progress
    } rows[] = {
        {"a TLS handshake's flights and a challenge answered",
         {{HALF, wait_login::none, false, 110}, {UNDER_WAY, wait_login::none, false, 120},
          {UNDER_WAY, wait_login::challenge, true, 130}},
         130},
        {"an answered INIT2 every 0.45 s: only the first",
         {{UNDER_WAY, wait_login::none, false, 120}, {UNDER_WAY, wait_login::challenge, true, 130},
          {UNDER_WAY, wait_login::challenge, true, 580}, {UNDER_WAY, wait_login::challenge, true, 1030}},
         130},
        {"a wrong password, then a challenge again",
         {{UNDER_WAY, wait_login::challenge, true, 130}, {UNDER_WAY, wait_login::none, true, 300},
          {UNDER_WAY, wait_login::challenge, true, 400}},
         130},
        {"a request answered that leaves the login where it was",
         {{UNDER_WAY, wait_login::none, true, 130}},
         100},
    };
    for (const auto &r : rows) {
        book bk(2);
        wait_conn *c = bk.add("attacker", "10.0.1.1", 100);
        for (const auto &s : r.steps) {
            wait_set_idle(bk.b, c, false, s.at);
            const bool progress = s.request ? wait_login_moved(c, s.login) : true;
            wait_moved(bk.b, c, s.stage, s.at, progress);
            wait_set_idle(bk.b, c, true, s.at);
        }
        EXPECT_EQ(c->moved_ms, r.moved_ms) << r.what;
        // A good client that moved a moment before: the attacker gives way.
        bk.add("good", "10.0.0.1", 1000, HALF, 1040);
        EXPECT_EQ(bk.gives_way(1100), "attacker") << r.what;
    }

    // A plain client's lone bytes give its stage, not progress.
    book bk(2);
    wait_conn *c = bk.add("drip", "10.0.1.1", 100);
    wait_moved(bk.b, c, HALF, 500, false);
    EXPECT_EQ(c->moved_ms, 100u);
    EXPECT_EQ(c->stage, HALF);
}

// A silent TLS connection has its first flight's time before it may give
// way (only after a handshake can it be told why); a plain one only the
// moment.
TEST(qd_prelogin_policy, a_tls_client_has_time_for_its_first_flight)
{
    struct row {
        const char *what;
        uint64_t tls_accept, plain_accept, now;
        const char *gives_way;
    } rows[] = {
        {"the TLS one in its first flight's time, the plain one younger", 900, 940, 1000, "plain"},
        {"the TLS one past its time, waiting longer", 800, 940, 1000, "tls"},
        {"both in their time: none", 900, 960, 1000, ""},
    };
    for (const auto &r : rows) {
        book bk(2);
        wait_conn *t = &bk.conns.emplace_back();
        bk.names[t] = "tls";
        wait_add(bk.b, t, "10.0.0.1", r.tls_accept, true);
        wait_set_idle(bk.b, t, true, r.tls_accept); // nothing came at the first look
        bk.add("plain", "10.0.0.2", r.plain_accept);
        EXPECT_EQ(wait_has_room(bk.b, r.now), *r.gives_way != 0) << r.what;
        EXPECT_EQ(bk.gives_way(r.now), r.gives_way) << r.what;
    }
}

// Attackers renewed at once against good clients whose logins move every
// few ms, on a shared address and on fresh ones: every newcomer at the cap
// makes an attacker give way, never a good client, and the attackers win
// a place at most once a moment each.
TEST(qd_prelogin_policy, attackers_renewed_at_once_give_way_before_moving_clients)
{
    struct row {
        const char *what;
        wait_stage attacker_stage; // where an attacker stands once in
        bool shared;               // all attackers on the good clients' address
    } rows[] = {
        {"one silent connection per address", SILENT, false},
        {"INIT2 answered, then silent, one per address", UNDER_WAY, false},
        {"INIT2 answered, then silent, on the shared address", UNDER_WAY, true},
    };
    for (const auto &r : rows) {
        const uint32_t cap = 128;
        book bk(cap);
        uint64_t now = 1000;
        std::vector<wait_conn *> good;
        for (int i = 0; i < 34; i++)
            good.push_back(bk.add("good", i % 2 ? "10.0.0.1" : "10.3.0." + std::to_string(i), now,
                                  i % 3 ? UNDER_WAY : HALF, now));
        int next = 0;
        auto attacker = [&] {
            std::string ip = r.shared ? "10.0.0.1"
                                      : "10.1." + std::to_string(next / 250) + "." +
                                            std::to_string(next % 250);
            next = (next + 1) % 1000;
            bk.add("attacker", ip, now, r.attacker_stage, now);
        };
        while (bk.b.count < cap)
            attacker();
        uint32_t gave_way = 0;
        for (int ms = 0; ms < 2000; ms++, now++) {
            // A good client's login moves every 17 ms.
            for (size_t i = 0; i < good.size(); i++)
                if ((ms + (int)i) % 17 == 0) {
                    wait_set_idle(bk.b, good[i], false, now);
                    wait_moved(bk.b, good[i], UNDER_WAY, now);
                    wait_set_idle(bk.b, good[i], true, now);
                }
            // Newcomers wait at once: as many take a place as may.
            while (wait_has_room(bk.b, now)) {
                wait_conn *c = wait_give_way(bk.b, now);
                ASSERT_NE(c, nullptr) << r.what;
                ASSERT_EQ(bk.names[c], "attacker") << r.what << " at " << ms;
                wait_leave(bk.b, c);
                gave_way++;
                attacker();
            }
        }
        EXPECT_EQ(bk.b.count, cap) << r.what;
        EXPECT_GT(gave_way, 0u) << r.what;
        EXPECT_LE(gave_way, (cap - 34) * (2000 / WAIT_MOMENT_MS + 1)) << r.what;
    }
}

// The room a newcomer finds: below the cap; at it, while one may give way
// and a place among those giving way is free or one being told why may be
// cut short. Those told why wait for their client's end apart, up to a
// bound of their own.
TEST(qd_prelogin_policy, room_at_the_cap)
{
    const uint32_t cap = 64, most = wait_giving_way_most(cap), linger = wait_lingering_most(cap);
    EXPECT_EQ(wait_held_most(cap), cap + most + 1 + linger);
    book bk(cap);
    for (uint32_t i = 0; i < cap; i++) {
        EXPECT_TRUE(wait_has_room(bk.b, 100)) << i;
        bk.add("busy", "10.0.0." + std::to_string(i), 0, SILENT, 0, false);
    }
    EXPECT_FALSE(wait_has_room(bk.b, 100)) << "no one may give way";
    for (auto &c : bk.conns)
        wait_set_idle(bk.b, &c, true, 100);
    std::vector<wait_conn *> chosen;
    for (int round = 0; round < 3; round++) {
        std::vector<wait_conn *> now;
        for (wait_conn *c; (c = wait_give_way(bk.b, 100));)
            now.push_back(c);
        EXPECT_EQ(now.size(), most) << round;
        // Newcomers fill the cap again: the loop is behind with those chosen.
        for (int i = 0; bk.b.count < cap; i++)
            bk.add("new", "10.0." + std::to_string(round + 1) + "." + std::to_string(i), 0);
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
    EXPECT_TRUE(bk.b.idle.empty());
}

// Telling never holds a newcomer back: with the places of those giving way
// full of ones being told why, a newcomer cuts short one that drips, else
// the one whose client has owed the server bytes the longest once that is
// WAIT_PROMPT_MS in all; never a prompt one, nor one that waits for the
// server. The cut one holds its place until closed, one at a time.
TEST(qd_prelogin_policy, telling_never_holds_a_newcomer_back)
{
    struct teller {
        const char *name;
        uint64_t owed_ms;     // owed before, in all
        bool owing;           // owes now, since owing_since
        uint64_t owing_since;
        bool dripping;
    };
    struct row {
        const char *what;
        std::vector<teller> tellers;
        const char *cut;
    } rows[] = {
        {"one that drips, before a prompt one",
         {{"prompt", 0, true, 995, false}, {"dripper", 0, true, 990, true}}, "dripper"},
        {"of prompt ones, the one that owed past its time in all, drips that add up",
         {{"prompt", 0, true, 995, false}, {"slow", 400, true, 900, false}}, "slow"},
        {"of two owing past their time, the one that owed longer",
         {{"once", 0, true, 400, false}, {"drips", 250, true, 700, false}}, "once"},
        {"a prompt one owing a moment is told: none cut",
         {{"prompt", 0, true, 999, false}, {"served", 900, false, 0, false}}, ""},
        {"one waiting for the server's step is never cut",
         {{"served1", 900, false, 0, true}, {"served2", 900, false, 0, false}}, ""},
    };
    for (const auto &r : rows) {
        const uint32_t cap = 64, most = wait_giving_way_most(cap);
        book bk(cap);
        for (uint32_t i = 0; i < cap + most; i++)
            bk.add("idle", "10.1.0." + std::to_string(i), 0);
        // The places of those giving way fill with ones being told why;
        // past the row's, they wait for the server.
        for (uint32_t i = 0; i < most; i++) {
            wait_conn *c = wait_give_way(bk.b, 100);
            ASSERT_NE(c, nullptr);
            wait_telling(bk.b, c);
            if (i >= r.tellers.size()) {
                bk.names[c] = "other";
                continue;
            }
            const teller &t = r.tellers[i];
            bk.names[c] = t.name;
            if (t.dripping) wait_dripped(bk.b, c);
            if (t.owed_ms) {
                wait_set_idle(bk.b, c, true, 100);
                wait_set_idle(bk.b, c, false, 100 + t.owed_ms);
            }
            if (t.owing) wait_set_idle(bk.b, c, true, t.owing_since);
        }
        for (uint32_t i = 0; bk.b.count < cap; i++)
            bk.add("new", "10.2.0." + std::to_string(i), 0);
        EXPECT_EQ(wait_has_room(bk.b, 1000), *r.cut != 0) << r.what;
        std::string cut;
        EXPECT_EQ(bk.gives_way(1000, &cut), *r.cut ? "idle" : "") << r.what;
        EXPECT_EQ(cut, r.cut) << r.what;
        if (*r.cut) {
            EXPECT_EQ(bk.b.giving_way, most + 1) << r.what;
            EXPECT_EQ(bk.b.cutting, 1u) << r.what;
        }
    }

    // A handshake step that answered nothing drips when it took less than a
    // record's head: a lone byte, not a whole record of a flight that came
    // in two pieces.
    struct drip {
        uint64_t read;
        bool drips;
    } drips[] = {{0, false}, {1, true}, {4, true}, {5, false}, {6, false}, {300, false}};
    for (const auto &d : drips)
        EXPECT_EQ(wait_drips(d.read), d.drips) << d.read;

    // Drippers renewed at once: a newcomer cuts one short; the next waits
    // until the loop has closed it.
    const uint32_t cap = 64, most = wait_giving_way_most(cap);
    book bk(cap);
    for (uint32_t i = 0; i < cap * 4; i++)
        bk.add("idle", "10.1.0." + std::to_string(i), 0);
    auto tell = [&](wait_conn *c) {
        wait_telling(bk.b, c);
        wait_set_idle(bk.b, c, true, 1000);
        wait_dripped(bk.b, c);
    };
    for (uint32_t i = 0; i < most; i++) {
        wait_conn *cut = nullptr;
        wait_conn *c = wait_give_way(bk.b, 1000, &cut);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(cut, nullptr) << i;
        tell(c);
    }
    wait_conn *cut = nullptr;
    wait_conn *c = wait_give_way(bk.b, 1000, &cut);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(cut, nullptr);
    tell(c);
    EXPECT_EQ(bk.b.giving_way, most + 1);
    EXPECT_FALSE(wait_has_room(bk.b, 1000));
    wait_leave(bk.b, cut);
    EXPECT_TRUE(wait_has_room(bk.b, 1000));
    EXPECT_LE(bk.b.giving_way, wait_held_most(cap) - cap - wait_lingering_most(cap));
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

// A crowd that connects again as soon as its connections give way: its
// addresses are late for a while, their TLS newcomers' handshakes wait
// until no other work does and may give way meanwhile, untold.
TEST(qd_prelogin_policy, a_crowd_that_gives_way_waits_behind_newcomers)
{
    // How often an address's connections gave way, and how that fades.
    struct mark {
        const char *what;
        std::vector<uint64_t> gave_way; // ms of its give-ways
        uint64_t now;
        bool late;
    } marks[] = {
        {"never gave way", {}, 1000, false},
        {"gave way once", {1000}, 1000, true},
        {"once, within a half-life", {1000}, 999 + WAIT_LATELY_HALF_MS, true},
        {"once, a half-life ago", {1000}, 1001 + WAIT_LATELY_HALF_MS, false},
        {"twice, 1.5 half-lives ago", {1000, 1100}, 1100 + 3 * WAIT_LATELY_HALF_MS / 2, true},
        {"twice, two half-lives ago", {1000, 1100}, 1100 + 2 * WAIT_LATELY_HALF_MS, false},
        {"a hundred times, 21 s ago", std::vector<uint64_t>(100, 1000), 22000, false},
    };
    for (const auto &m : marks) {
        wait_lately l;
        for (uint64_t at : m.gave_way)
            wait_lately_note(l, "10.9.0.1", at);
        EXPECT_EQ(wait_is_late(l, "10.9.0.1", m.now), m.late) << m.what;
        EXPECT_FALSE(wait_is_late(l, "10.9.0.2", m.now)) << m.what;
    }
    // An address a client logged in from lately is never late, however
    // many of its connections gave way.
    {
        wait_lately l;
        for (uint64_t at : {1000, 1100, 1200})
            wait_lately_note(l, "10.9.0.1", at);
        wait_lately_logged_in(l, "10.9.0.1", 1150);
        EXPECT_FALSE(wait_is_late(l, "10.9.0.1", 1300));
        wait_lately_note(l, "10.9.0.1", 1149 + WAIT_LATELY_HALF_MS);
        EXPECT_FALSE(wait_is_late(l, "10.9.0.1", 1149 + WAIT_LATELY_HALF_MS));
        EXPECT_TRUE(wait_is_late(l, "10.9.0.1", 1150 + WAIT_LATELY_HALF_MS));
    }
    // The addresses remembered stay bounded: the faded go first, and a
    // flood of fresh ones forgets all rather than grow.
    wait_lately l;
    wait_lately_note(l, "10.9.0.1", 0);
    wait_lately_note(l, "10.9.0.1", 0);
    for (size_t i = 0; i <= WAIT_LATELY_MOST; i++)
        wait_lately_note(l, "10.8." + std::to_string(i), 100 * WAIT_LATELY_HALF_MS);
    EXPECT_LE(l.marks.size(), WAIT_LATELY_MOST);

    // In the book: an attacker's address whose connection gave way makes
    // its next TLS connection late; a fresh address's and a plain one are
    // not.
    book bk(2);
    bk.add("attacker 1", "10.1.0.1", 1000);
    bk.add("attacker 2", "10.1.0.1", 1001);
    bk.add("plain", "10.2.0.1", 900);
    EXPECT_EQ(bk.gives_way(2000), "plain");
    EXPECT_FALSE(wait_is_late(bk.b.lately, "10.2.0.1", 2000)) << "a plain one costs no handshake";
    wait_leave(bk.b, &bk.conns[2]);
    for (wait_conn &a : bk.conns)
        a.tls = true; // the attackers'
    EXPECT_FALSE(wait_is_late(bk.b.lately, "10.1.0.1", 2000));
    EXPECT_EQ(bk.gives_way(2000), "attacker 1");
    wait_conn *again = bk.add("attacker again", "10.1.0.1", 2000);
    EXPECT_EQ(bk.gives_way(3000), "attacker 2");
    wait_conn late, fresh, plain;
    bk.names[&late] = "late";
    wait_add(bk.b, &late, "10.1.0.1", 3000, true);
    EXPECT_TRUE(late.late);
    wait_add(bk.b, &fresh, "10.0.0.1", 3000, true);
    EXPECT_FALSE(fresh.late);
    wait_add(bk.b, &plain, "10.1.0.1", 3000, false);
    EXPECT_FALSE(plain.late);
    // The late one's handshake is put off: it waits idle, and gives way
    // before the fresh one that waits for the server; its handshake never
    // begun, it is not worth telling.
    wait_set_idle(bk.b, &late, true, 3000);
    wait_set_idle(bk.b, &fresh, false, 3000);
    wait_set_idle(bk.b, &plain, false, 3000);
    wait_leave(bk.b, again);
    EXPECT_EQ(bk.gives_way(3000 + WAIT_FIRST_FLIGHT_MS + WAIT_MOMENT_MS), "late");
    EXPECT_FALSE(wait_tls_worth_telling(late, true, 4000));
    // It gives way before one idle longer, and at once: a client that
    // paused between its steps keeps its place while a crowd's late ones
    // can go.
    for (wait_conn *gone : {&bk.conns[0], &bk.conns[1], &late})
        wait_leave(bk.b, gone);
    wait_conn pausing, later;
    bk.names[&pausing] = "pausing";
    bk.names[&later] = "late again";
    wait_add(bk.b, &pausing, "10.0.0.3", 4000, true);
    wait_moved(bk.b, &pausing, UNDER_WAY, 4000);
    wait_set_idle(bk.b, &pausing, true, 4000);
    wait_add(bk.b, &later, "10.1.0.1", 5000, true);
    wait_set_idle(bk.b, &later, true, 5000);
    EXPECT_EQ(bk.gives_way(5000), "late again") << "within its first moments";
    wait_leave(bk.b, &later);
    EXPECT_EQ(bk.gives_way(5000), "pausing");
    // Late ones let go for their lateness count no give-way: its marks (at
    // 2000 and 3000) fade as if they never went, and the address's
    // newcomers are served as any (had they counted, it would be late
    // still).
    static_assert(WAIT_LATELY_HALF_MS == 10000 && WAIT_LATELY_COUNT_MOST == 2);
    EXPECT_FALSE(wait_is_late(bk.b.lately, "10.1.0.1", 24000));

    // But a crowd still coming stays late: a late one let go before its
    // handshake, or closed untold at its accept, while others of its
    // address wait, keeps the address late a half-life from then. A lone
    // client's address fades from its last give-way as before.
    struct let_go {
        const char *what;
        bool at_accept, others, kept;
    } lets_go[] = {
        {"let go, others of its address waiting", false, true, true},
        {"let go, alone", false, false, false},
        {"closed at its accept, others of its address waiting", true, true, true},
        {"closed at its accept, none of its address waiting", true, false, false},
    };
    for (const auto &g : lets_go) {
        book lb(2);
        wait_lately_note(lb.b.lately, "10.6.0.1", 1000); // late until 11000
        wait_conn put_off, filler;
        lb.names[&put_off] = "put off";
        // The one put off holds a place: of the address, or, when one of
        // the address is closed at its accept, of another late one.
        const char *put_off_ip = g.at_accept ? "10.7.0.1" : "10.6.0.1";
        if (g.at_accept) wait_lately_note(lb.b.lately, put_off_ip, 1000);
        wait_add(lb.b, &put_off, put_off_ip, 2000, true);
        ASSERT_TRUE(put_off.late) << g.what;
        wait_set_idle(lb.b, &put_off, true, 2000);
        // The cap's other place: one of the address waiting for the server,
        // or one of a fresh address.
        wait_add(lb.b, &filler, g.others ? "10.6.0.1" : "10.0.0.1", 2000, true);
        if (g.at_accept)
            EXPECT_TRUE(wait_late_at_cap(lb.b, "10.6.0.1", true, 3000)) << g.what;
        else
            EXPECT_EQ(lb.gives_way(3000), "put off") << g.what;
        EXPECT_TRUE(wait_is_late(lb.b.lately, "10.6.0.1", 10999)) << g.what;
        EXPECT_EQ(wait_is_late(lb.b.lately, "10.6.0.1", 12999), g.kept) << g.what;
        EXPECT_FALSE(wait_is_late(lb.b.lately, "10.6.0.1", 13001)) << g.what;
    }

    // The workers: late handshakes only when no other work waits, the
    // late addresses in turn.
    crowd c;
    c.add("10.1.0.1", 3, WQ_LATE);
    c.add("10.1.0.2", 3, WQ_LATE);
    c.add("10.0.0.1", 1, WQ_STARTING);
    c.add("10.0.0.2", 1, WQ_FINISHING);
    std::vector<std::string> order;
    for (wait_conn *w; (w = turns_next_work(c.t));)
        order.push_back(c.ip_of[w]);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.1.0.1", "10.1.0.2",
                                              "10.1.0.1", "10.1.0.2", "10.1.0.1", "10.1.0.2"}));
    EXPECT_TRUE(c.t.rings[WQ_LATE].empty());

    // While newcomers press for places, late handshakes do not start: the
    // late ones put off give way for the newcomers at once, where one whose
    // handshake began would hold its place through its first moments.
    crowd p;
    p.add("10.1.0.1", 1, WQ_LATE);
    p.add("10.0.0.1", 1, WQ_STARTING);
    wait_conn *first = turns_next_work(p.t, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p.ip_of[first], "10.0.0.1") << "other work goes on";
    EXPECT_EQ(turns_next_work(p.t, false), nullptr);
    EXPECT_TRUE(turns_waiting(p.t, WQ_LATE));
    wait_conn *then = turns_next_work(p.t, true);
    ASSERT_NE(then, nullptr);
    EXPECT_EQ(p.ip_of[then], "10.1.0.1");

    book pb(2);
    EXPECT_EQ(wait_late_start_in(pb.b, 1000), 0u) << "never pressed";
    pb.add("a", "10.0.0.1", 1000);
    EXPECT_TRUE(wait_has_room(pb.b, 1000));
    EXPECT_EQ(wait_late_start_in(pb.b, 1000), 0u) << "below the cap: none pressed";
    pb.add("b", "10.0.0.2", 1000);
    EXPECT_FALSE(wait_has_room(pb.b, 1010)) << "within their moments";
    EXPECT_EQ(wait_late_start_in(pb.b, 1010), WAIT_CALM_MS);
    EXPECT_EQ(wait_late_start_in(pb.b, 1010 + WAIT_CALM_MS - 1), 1u);
    EXPECT_EQ(wait_late_start_in(pb.b, 1010 + WAIT_CALM_MS), 0u);
    EXPECT_EQ(pb.gives_way(1200), "a");
    EXPECT_EQ(wait_late_start_in(pb.b, 1200), WAIT_CALM_MS) << "a give-way is a press";

    // At the cap, while a late one put off holds a place, a late TLS
    // newcomer is closed untold at its accept: it could only take that
    // one's place. Else it takes a place as any newcomer (put off in
    // turn); a plain one and one of another address are taken as always.
    book ab(2);
    ab.add("attacker", "10.1.0.1", 1000);
    for (wait_conn &a : ab.conns)
        a.tls = true;
    EXPECT_EQ(ab.gives_way(2000), "attacker");
    wait_leave(ab.b, &ab.conns[0]);
    struct at_cap {
        const char *what;
        const char *ip;
        bool tls, full, put_off, untold;
    } newcomers[] = {
        {"late, at the cap, one put off there", "10.1.0.1", true, true, true, true},
        {"late, at the cap, none put off", "10.1.0.1", true, true, false, false},
        {"late, below the cap", "10.1.0.1", true, false, true, false},
        {"plain, of the late address", "10.1.0.1", false, true, true, false},
        {"of another address", "10.0.0.9", true, true, true, false},
    };
    for (const auto &n : newcomers) {
        wait_book &b = ab.b;
        wait_conn put_off, other;
        if (n.put_off) {
            wait_add(b, &put_off, "10.1.0.1", 2000, true);
            ASSERT_TRUE(put_off.late);
            wait_set_idle(b, &put_off, true, 2000);
        }
        if (n.full) wait_add(b, &other, "10.0.0.1", 2000, true);
        if (n.full && !n.put_off) wait_add(b, &put_off, "10.0.0.2", 2000, true);
        EXPECT_EQ(wait_late_at_cap(b, n.ip, n.tls, 2100), n.untold) << n.what;
        if (n.full) wait_leave(b, &other);
        if (n.full || n.put_off) wait_leave(b, &put_off);
    }

    // A TLS connection that held its place until its login deadline marks
    // its address as one that gave way, a late one put off too (its crowd
    // is still there); a plain one does not.
    struct timeout {
        const char *what;
        bool tls, late;
        wait_stage stage;
        bool marks;
    } timeouts[] = {
        {"TLS, its handshake ended", true, false, UNDER_WAY, true},
        {"TLS, silent", true, false, SILENT, true},
        {"plain", false, false, UNDER_WAY, false},
        {"late, put off", true, true, SILENT, true},
        {"late, its handshake begun", true, true, HALF, true},
    };
    for (const auto &t : timeouts) {
        book tb(4);
        if (t.late) wait_lately_note(tb.b.lately, "10.5.0.1", 500);
        wait_conn c;
        wait_add(tb.b, &c, "10.5.0.1", 1000, t.tls);
        ASSERT_EQ(c.late, t.late) << t.what;
        if (t.stage != SILENT) wait_moved(tb.b, &c, t.stage, 1500);
        const bool before = wait_is_late(tb.b.lately, "10.5.0.1", 2000 + WAIT_LATELY_HALF_MS);
        wait_timed_out(tb.b, &c, 2000);
        EXPECT_EQ(wait_is_late(tb.b.lately, "10.5.0.1", 2000 + WAIT_LATELY_HALF_MS),
                  before || t.marks)
            << t.what;
        wait_leave(tb.b, &c);
    }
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
        // A late one is worth it as any other once its handshake began.
        c.late = true;
        EXPECT_EQ(wait_tls_worth_telling(c, t.first, 1000), t.worth && t.stage != SILENT)
            << t.what << ", late";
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

    // Which deadline a connection's wait has: its client's end once told,
    // its client's part while being told why, else its login's.
    struct over {
        const char *what;
        bool telling, told;
        uint64_t since; // owing since, or told at
        uint64_t now;
        bool over;
    } overs[] = {
        {"waiting to log in, within read_timeout", false, false, 0, 10999, false},
        {"waiting to log in, past read_timeout", false, false, 0, 11000, true},
        {"being told, its client owing within its time", true, false, 1000, 1999, false},
        {"being told, its client owing past its time", true, false, 1000, 2000, true},
        {"told, within its time for its end", false, true, 5000, 5999, false},
        {"told, past it", false, true, 5000, 6000, true},
    };
    for (const auto &o : overs) {
        wait_conn c;
        c.telling = o.telling;
        c.owing = o.telling;
        c.owing_since = o.since;
        c.told = o.told;
        c.told_ms = o.since;
        EXPECT_EQ(wait_over(c, 1000, o.now, 10000), o.over) << o.what;
    }

    // The queue a connection joins.
    struct queue {
        bool work, refused, starts, late;
        wait_queue k;
    } queues[] = {
        {false, false, false, false, WQ_READY},  {false, true, true, false, WQ_READY},
        {true, true, true, false, WQ_TELLING},   {true, true, false, false, WQ_TELLING},
        {true, false, true, false, WQ_STARTING}, {true, false, false, false, WQ_FINISHING},
        {true, false, true, true, WQ_LATE},      {true, false, false, true, WQ_FINISHING},
        {true, true, true, true, WQ_TELLING},    {false, false, true, true, WQ_READY},
    };
    for (const auto &q : queues)
        EXPECT_EQ(wait_queue_of(q.work, q.refused, q.starts, q.late), q.k)
            << q.work << q.refused << q.starts << q.late;

    struct cap {
        uint64_t open_files;
        uint32_t cap;
    } caps[] = {{256, 64}, {1024, 128}, {20000, 2500}, {1u << 20, 8192}};
    for (const auto &c : caps)
        EXPECT_EQ(wait_cap_of(c.open_files), c.cap) << c.open_files;
}
