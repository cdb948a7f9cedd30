// The rules of the wait before login on their own, times in ms as numbers,
// one test per rule of qd_prelogin_policy.h: the fates, the cap and who
// gives way at it, the server's time that never counts as the client's,
// the late addresses, telling and cutting short, the admission of a
// newcomer and the draw that gives a late one its chance, the lane of late
// handshakes, the turns of the loop's and the workers' work, and when a
// wait ends.
#include "libyxd/server/qd_prelogin_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// The connections whose client's bytes the loop has not looked at yet
// (wait_book::unread).
std::set<const wait_conn *> g_policy_unread;
bool policy_unread(const wait_conn *c)
{
    return g_policy_unread.count(c) != 0;
}

// A book of named connections, each added at its accept and brought to a
// stage.
struct book {
    wait_book b;
    std::deque<wait_conn> conns;
    std::map<const wait_conn *, std::string> names;

    explicit book(uint32_t cap)
    {
        b.cap = cap;
        b.unread = policy_unread;
        g_policy_unread.clear();
    }
    // A connection from ip accepted at accept_ms (below the cap), at stage s
    // since its last progress at moved_ms, its client's turn since then
    // (idle) or the server's.
    wait_conn *add(const std::string &name, const std::string &ip, uint64_t accept_ms,
                   wait_stage s = wait_stage::silent, uint64_t moved_ms = 0, bool idle = true,
                   bool tls = false)
    {
        wait_conn *c = &conns.emplace_back();
        names[c] = name;
        const uint32_t cap = b.cap;
        b.cap = UINT32_MAX; // added whatever the cap
        EXPECT_EQ(wait_admit(b, c, ip.c_str(), tls, accept_ms).admission, wait_admission::waits);
        b.cap = cap;
        const uint64_t since = s != wait_stage::silent ? moved_ms : accept_ms;
        if (s != wait_stage::silent) wait_moved(b, c, s, moved_ms);
        if (idle) wait_clients_turn(b, c, true, since);
        return c;
    }
    // The newcomer's admission at now: the name of the one that gave way
    // ("" for none), and of the one cut short for it.
    std::string gives_way(uint64_t now, std::string *cut_name = nullptr,
                          const char *ip = "10.99.0.1", bool tls = false)
    {
        wait_conn *c = &conns.emplace_back();
        names[c] = "newcomer";
        const wait_admit_result r = wait_admit(b, c, ip, tls, now);
        if (cut_name) *cut_name = r.cut ? names[r.cut] : "";
        return r.gave_way ? names[r.gave_way] : "";
    }
};

constexpr wait_stage SILENT = wait_stage::silent;
constexpr wait_stage HALF = wait_stage::half;
constexpr wait_stage UNDER_WAY = wait_stage::under_way;

} // namespace

// A connection's fate moves only as the table allows, and the book counts
// each fate: those waiting, those giving way, those lingering.
TEST(qd_prelogin_policy, a_connection_has_one_fate_at_a_time)
{
    book bk(1);
    wait_conn *a = bk.add("a", "10.0.0.1", 0, SILENT, 0, true, true);
    EXPECT_EQ(a->fate, wait_fate::waiting);
    EXPECT_EQ(wait_count(bk.b), 1u);
    // At the cap a newcomer takes its place: it is leaving, then told after
    // its handshake, then lingering, then gone.
    EXPECT_EQ(bk.gives_way(1000), "a");
    EXPECT_EQ(a->fate, wait_fate::leaving);
    EXPECT_EQ(wait_giving_way(bk.b), 1u);
    EXPECT_EQ(wait_count(bk.b), 1u) << "the newcomer";
    wait_telling(bk.b, a);
    EXPECT_EQ(a->fate, wait_fate::telling);
    EXPECT_TRUE(wait_told(bk.b, a, 1100));
    EXPECT_EQ(a->fate, wait_fate::lingering);
    EXPECT_EQ(wait_giving_way(bk.b), 0u);
    EXPECT_EQ(wait_lingering(bk.b), 1u);
    wait_leave(bk.b, a);
    EXPECT_EQ(a->fate, wait_fate::gone);
    EXPECT_EQ(wait_lingering(bk.b), 0u);
    wait_leave(bk.b, a); // gone stays gone
    // No other way: a waiting one is never "telling" without giving way, a
    // lingering one is never cut.
    wait_conn *n = &bk.conns.back();
    EXPECT_DEATH(wait_telling(bk.b, n), "");
    wait_conn *l = bk.add("l", "10.0.0.3", 2000);
    ASSERT_TRUE(wait_told(bk.b, l, 2000)) << "max_clients: told at once";
    EXPECT_DEATH(wait_telling(bk.b, l), "");
    for (wait_conn &c : bk.conns)
        wait_leave(bk.b, &c);
    for (uint32_t k : bk.b.in_fate)
        EXPECT_EQ(k, 0u);
    EXPECT_TRUE(bk.b.addrs.empty());
}

// At the cap the connection longest on its client's turn since its last
// progress gives way, whatever stage it or the others reached; the stage
// only breaks a tie. One idle less than the moment, or on the server's
// turn, never.
TEST(qd_prelogin_policy, at_the_cap_the_longest_idle_gives_way)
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
         1000,
         "attacker"},
        {"a login under way idle longer before a stalled half handshake",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 100, true}, {"half", "10.0.0.2", 0, HALF, 500, true}},
         1000,
         "under"},
        {"a login under way idle longer before a silent newcomer",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 100, true},
          {"silent", "10.0.0.2", 900, SILENT, 0, true}},
         1000,
         "under"},
        {"of logins under way, the one longest without progress, not the oldest",
         {{"old", "10.0.0.1", 0, UNDER_WAY, 900, true},
          {"stuck", "10.0.0.2", 500, UNDER_WAY, 600, true}},
         1000,
         "stuck"},
        {"of equal idle time, the earlier stage",
         {{"under", "10.0.0.1", 0, UNDER_WAY, 500, true},
          {"half", "10.0.0.2", 0, HALF, 500, true},
          {"silent", "10.0.0.3", 500, SILENT, 0, true}},
         1000,
         "silent"},
        {"one waiting for the server's step is never chosen",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false},
          {"silent", "10.0.0.2", 900, SILENT, 0, true}},
         1000,
         "silent"},
        {"none idle for the moment",
         {{"good", "10.0.0.1", 0, HALF, 1000 - WAIT_MOMENT_MS + 1, true},
          {"silent", "10.0.0.2", 1000 - WAIT_MOMENT_MS + 1, SILENT, 0, true}},
         1000,
         ""},
        {"none when every connection waits for the server",
         {{"queued", "10.0.0.1", 0, SILENT, 0, false},
          {"worker", "10.0.0.2", 0, UNDER_WAY, 5, false}},
         1000,
         ""},
        {"200 attackers on a shared address: one of them, not its good clients that moved lately",
         {{"good1", "10.0.0.1", 900, UNDER_WAY, 990, true},
          {"good2", "10.0.0.1", 940, HALF, 980, true},
          {"attacker1", "10.0.0.1", 200, UNDER_WAY, 300, true},
          {"attacker2", "10.0.0.1", 100, UNDER_WAY, 350, true},
          {"fresh", "10.0.2.1", 950, HALF, 960, true}},
         1000,
         "attacker1"},
        {"one silent connection per address: the longest idle",
         {{"mine", "10.0.0.1", 900, SILENT, 0, true}, {"other", "10.0.0.2", 880, SILENT, 0, true}},
         1000,
         "other"},
    };
    for (const auto &r : rows) {
        book bk((uint32_t)r.conns.size()); // at the cap
        for (const auto &c : r.conns)
            bk.add(c.name, c.ip, c.accept_ms, c.stage, c.moved_ms, c.idle);
        EXPECT_EQ(wait_has_room(bk.b, r.now), *r.gives_way != 0) << r.what;
        EXPECT_EQ(bk.gives_way(r.now), r.gives_way) << r.what;
    }

    // A silent TLS connection has its first flight's time on top (only
    // after a handshake can it be told why); a plain one only the moment.
    struct first {
        const char *what;
        uint64_t tls_accept, plain_accept, now;
        const char *gives_way;
    } firsts[] = {
        {"the TLS one in its first flight's time, the plain one younger", 900, 940, 1000, "plain"},
        {"the TLS one past its time, waiting longer", 800, 940, 1000, "tls"},
        {"both in their time: none", 900, 960, 1000, ""},
    };
    for (const auto &f : firsts) {
        book bk(2);
        bk.add("tls", "10.0.0.1", f.tls_accept, SILENT, 0, true, true);
        bk.add("plain", "10.0.0.2", f.plain_accept);
        EXPECT_EQ(bk.gives_way(f.now), f.gives_way) << f.what;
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
        int64_t moved_ms; // its last progress
    } rows[] = {
        {"a TLS handshake's flights and a challenge answered",
         {{HALF, wait_login::none, false, 110},
          {UNDER_WAY, wait_login::none, false, 120},
          {UNDER_WAY, wait_login::challenge, true, 130}},
         130},
        {"an answered INIT2 every 0.45 s: only the first",
         {{UNDER_WAY, wait_login::none, false, 120},
          {UNDER_WAY, wait_login::challenge, true, 130},
          {UNDER_WAY, wait_login::challenge, true, 580},
          {UNDER_WAY, wait_login::challenge, true, 1030}},
         130},
        {"a wrong password, then a challenge again",
         {{UNDER_WAY, wait_login::challenge, true, 130},
          {UNDER_WAY, wait_login::none, true, 300},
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
            wait_clients_turn(bk.b, c, false, s.at);
            const bool progress = s.request ? wait_login_moved(c, s.login) : true;
            wait_moved(bk.b, c, s.stage, s.at, progress);
            wait_clients_turn(bk.b, c, true, s.at);
        }
        EXPECT_EQ(c->idle_mark, r.moved_ms) << r.what;
        // A good client that moved a moment before: the attacker gives way.
        bk.add("good", "10.0.0.1", 1000, HALF, 1040);
        EXPECT_EQ(bk.gives_way(1100), "attacker") << r.what;
    }

    // A plain client's lone bytes give its stage, not progress.
    book bk(2);
    wait_conn *c = bk.add("drip", "10.0.1.1", 100);
    wait_moved(bk.b, c, HALF, 500, false);
    EXPECT_EQ(c->idle_mark, 100);
    EXPECT_EQ(c->stage, HALF);
}

// Time a connection waits for the server never counts as its client's:
// not as idle time at the cap, not as time a teller owes its flight, not
// as a mark of its address. A connection whose bytes came before the loop
// looked is on the server's turn already.
TEST(qd_prelogin_policy, the_servers_time_is_never_the_clients)
{
    // Idle time: A's request waited 2 s for a worker (a wrong password: no
    // progress), its client's turns 10 ms before and 90 ms since; B, silent,
    // has been idle 200 ms.
    {
        book bk(2);
        wait_conn *a = bk.add("slow server", "10.0.0.1", 0);
        wait_clients_turn(bk.b, a, false, 10);
        wait_moved(bk.b, a, UNDER_WAY, 2010, false);
        wait_clients_turn(bk.b, a, true, 2010);
        bk.add("silent", "10.0.0.2", 1900);
        EXPECT_EQ(bk.gives_way(2100), "silent");
    }
    // Bytes that came before the loop looked: that one's turn is over, the
    // next gives way; with none left, none may.
    {
        book bk(2);
        wait_conn *a = bk.add("answered", "10.0.0.1", 0);
        wait_conn *b = bk.add("idle", "10.0.0.2", 500);
        g_policy_unread.insert(a);
        EXPECT_EQ(bk.gives_way(1000), "idle");
        EXPECT_FALSE(a->clients_turn);
        wait_leave(bk.b, b);
        book one(1);
        wait_conn *c = one.add("answered", "10.0.0.1", 0);
        g_policy_unread.insert(c);
        EXPECT_FALSE(wait_has_room(one.b, 1000));
    }
    // A teller owes its flight only on its client's turn: one whose flight
    // waited for the server's step is prompt again from the step on; one
    // whose flight came before the loop looked owes nothing.
    {
        const uint32_t cap = 64, most = wait_giving_way_most(cap);
        book bk(cap);
        for (uint32_t i = 0; i < cap + most + 1; i++)
            bk.add("idle", "10.1.0." + std::to_string(i), 0);
        std::vector<wait_conn *> tellers;
        for (uint32_t i = 0; i < most; i++) {
            ASSERT_EQ(bk.gives_way(100, nullptr, ("10.3.0." + std::to_string(i)).c_str()), "idle");
            wait_conn *t = nullptr;
            for (wait_conn &c : bk.conns)
                if (c.fate == wait_fate::leaving) t = &c;
            wait_telling(bk.b, t);
            bk.names[t] = "teller" + std::to_string(i);
            tellers.push_back(t);
            // Its flight waited for the server 2 s; its client's turn since
            // the server's step, 100 ms.
            wait_clients_turn(bk.b, t, false, 100);
            wait_clients_turn(bk.b, t, true, 2000);
        }
        EXPECT_EQ(bk.gives_way(2100), "") << "no teller owes WAIT_PROMPT_MS";
        std::string cut;
        // The one that owes longest came already: the next is cut.
        g_policy_unread.insert(tellers[0]);
        EXPECT_EQ(bk.gives_way(2000 + WAIT_PROMPT_MS, &cut), "idle");
        EXPECT_EQ(cut, "teller1");
        EXPECT_FALSE(tellers[0]->clients_turn);
        EXPECT_FALSE(wait_over(*tellers[0], 0, 2000 + WAIT_TELL_MS, 100000));
        EXPECT_TRUE(wait_over(*tellers[2], 0, 2000 + WAIT_TELL_MS, 100000));
    }
    // A TLS connection at its login deadline marks its address only on its
    // client's turn; one waiting for its handshake step (workers busy) does
    // not.
    for (bool clients_turn : {true, false}) {
        book bk(2);
        wait_conn *c = bk.add("deadline", "10.5.0.1", 0, SILENT, 0, clients_turn, true);
        wait_timed_out(bk.b, c, 10000);
        EXPECT_EQ(wait_is_late(bk.b.lately, "10.5.0.1", 10001), clients_turn);
    }
    // A handshake is worth finishing to tell its client why while it is
    // idle less than WAIT_PROMPT_MS, however long the server's step took;
    // the drips of a client that drips its flight add up.
    {
        book bk(2);
        wait_conn *c = bk.add("half", "10.0.0.1", 0, HALF, 100, false, true);
        wait_clients_turn(bk.b, c, true, 3000);
        EXPECT_TRUE(wait_tls_worth_telling(*c, false, 3000 + WAIT_PROMPT_MS - 1));
        EXPECT_FALSE(wait_tls_worth_telling(*c, false, 3000 + WAIT_PROMPT_MS));
        EXPECT_TRUE(wait_tls_worth_telling(*c, true, 9000)) << "its flight is there";
        wait_conn *d = bk.add("drips", "10.0.0.2", 0, HALF, 100, true, true);
        wait_clients_turn(bk.b, d, false, 400); // a byte, no progress
        wait_clients_turn(bk.b, d, true, 450);
        EXPECT_TRUE(wait_tls_worth_telling(*d, false, 649));
        EXPECT_FALSE(wait_tls_worth_telling(*d, false, 650)) << "its last drip 200 ms ago";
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
        auto attacker_ip = [&] {
            std::string ip =
                r.shared ? "10.0.0.1"
                         : "10.1." + std::to_string(next / 250) + "." + std::to_string(next % 250);
            next = (next + 1) % 1000;
            return ip;
        };
        while (wait_count(bk.b) < cap)
            bk.add("attacker", attacker_ip(), now, r.attacker_stage, now);
        uint32_t gave_way = 0;
        for (int ms = 0; ms < 2000; ms++, now++) {
            // A good client's login moves every 17 ms.
            for (size_t i = 0; i < good.size(); i++)
                if ((ms + (int)i) % 17 == 0) {
                    wait_clients_turn(bk.b, good[i], false, now);
                    wait_moved(bk.b, good[i], UNDER_WAY, now);
                    wait_clients_turn(bk.b, good[i], true, now);
                }
            // Newcomers wait at once: as many take a place as may.
            while (wait_has_room(bk.b, now)) {
                wait_conn *c = &bk.conns.emplace_back();
                bk.names[c] = "attacker";
                const wait_admit_result a = wait_admit(bk.b, c, attacker_ip().c_str(), false, now);
                ASSERT_NE(a.gave_way, nullptr) << r.what;
                ASSERT_EQ(bk.names[a.gave_way], "attacker") << r.what << " at " << ms;
                wait_leave(bk.b, a.gave_way);
                gave_way++;
                if (r.attacker_stage != SILENT) wait_moved(bk.b, c, r.attacker_stage, now);
                wait_clients_turn(bk.b, c, true, now);
            }
        }
        EXPECT_EQ(wait_count(bk.b), cap) << r.what;
        EXPECT_GT(gave_way, 0u) << r.what;
        EXPECT_LE(gave_way, (cap - 34) * (2000 / WAIT_MOMENT_MS + 1)) << r.what;
    }
}

// An address is late after its TLS connections gave way: for
// WAIT_LATE_MS after the last, twice that after the one before it; never
// while a client logged in from it lately. A late one let go while others
// of its address wait keeps it late; the marks stay bounded.
TEST(qd_prelogin_policy, an_address_whose_crowd_gives_way_is_late)
{
    struct mark {
        const char *what;
        std::vector<uint64_t> gave_way; // ms of its give-ways
        uint64_t now;
        bool late;
    } marks[] = {
        {"never gave way", {}, 1000, false},
        {"gave way once", {1000}, 1000, true},
        {"once, just within its time", {1000}, 999 + WAIT_LATE_MS, true},
        {"once, past its time", {1000}, 1000 + WAIT_LATE_MS, false},
        {"twice, 1.5 times ago", {1000, 1100}, 1100 + 3 * WAIT_LATE_MS / 2, true},
        {"twice, the one before past twice its time", {1000, 1100}, 1000 + 2 * WAIT_LATE_MS, false},
        {"a hundred times, 21 s ago", std::vector<uint64_t>(100, 1000), 22000, false},
    };
    for (const auto &m : marks) {
        wait_lately l;
        for (uint64_t at : m.gave_way)
            wait_lately_note(l, "10.9.0.1", at);
        EXPECT_EQ(wait_is_late(l, "10.9.0.1", m.now), m.late) << m.what;
        EXPECT_FALSE(wait_is_late(l, "10.9.0.2", m.now)) << m.what;
    }
    // An address a client logged in from lately is never late.
    {
        wait_lately l;
        for (uint64_t at : {1000, 1100, 1200})
            wait_lately_note(l, "10.9.0.1", at);
        wait_lately_logged_in(l, "10.9.0.1", 1150);
        EXPECT_FALSE(wait_is_late(l, "10.9.0.1", 1300));
        wait_lately_note(l, "10.9.0.1", 1149 + WAIT_LATE_MS);
        EXPECT_FALSE(wait_is_late(l, "10.9.0.1", 1149 + WAIT_LATE_MS));
        EXPECT_TRUE(wait_is_late(l, "10.9.0.1", 1150 + WAIT_LATE_MS));
    }
    // The addresses remembered stay bounded: those no longer late go
    // first, and a flood of fresh ones forgets all rather than grow.
    {
        wait_lately l;
        for (size_t i = 0; i <= WAIT_LATELY_MOST; i++)
            wait_lately_note(l, "10.8." + std::to_string(i), 100 * WAIT_LATE_MS);
        EXPECT_LE(l.marks.size(), WAIT_LATELY_MOST);
    }

    // In the book: a TLS connection that gave way marks its address; a
    // plain one costs no handshake and marks none; a late one put off
    // gives way before one idle longer, at once, and its give-way marks
    // nothing (it says nothing new).
    book bk(2);
    bk.add("plain", "10.2.0.1", 900);
    bk.add("attacker", "10.1.0.1", 1000, SILENT, 0, true, true);
    EXPECT_EQ(bk.gives_way(2000), "plain");
    EXPECT_FALSE(wait_is_late(bk.b.lately, "10.2.0.1", 2000));
    EXPECT_EQ(bk.gives_way(2100), "attacker");
    EXPECT_TRUE(wait_is_late(bk.b.lately, "10.1.0.1", 2100));
    book lb(2);
    lb.b.lately = bk.b.lately;
    lb.add("pausing", "10.0.0.3", 1000, UNDER_WAY, 1000, true, true);
    wait_conn *late = lb.add("late", "10.1.0.1", 5000, SILENT, 0, true, true);
    EXPECT_TRUE(late->late);
    EXPECT_FALSE(wait_tls_worth_telling(*late, true, 5000)) << "its handshake not begun";
    EXPECT_EQ(lb.gives_way(5000), "late") << "within its first moments";
    EXPECT_FALSE(wait_is_late(lb.b.lately, "10.1.0.1", 2100 + WAIT_LATE_MS));

    // But a crowd still coming stays late: a late one let go, or closed at
    // its accept, or at its deadline, while others of its address wait,
    // keeps the address late WAIT_LATE_MS from then. A lone client's
    // address fades from its last give-way.
    struct let_go {
        const char *what;
        int how; // 0 let go for a newcomer, 1 closed at its accept, 2 at its deadline
        bool others, kept;
    } lets_go[] = {
        {"let go, others of its address waiting", 0, true, true},
        {"let go, alone", 0, false, false},
        {"closed at its accept, others of its address waiting", 1, true, true},
        {"closed at its accept, none of its address waiting", 1, false, false},
        {"at its deadline, others of its address waiting", 2, true, true},
        {"at its deadline, alone", 2, false, false},
    };
    for (const auto &g : lets_go) {
        book gb(2);
        wait_lately_note(gb.b.lately, "10.6.0.1", 1000); // late until 11000
        // The one put off holds a place: of the address, or, when one of
        // the address is closed at its accept, of another late address.
        const char *put_off_ip = g.how == 1 ? "10.7.0.1" : "10.6.0.1";
        if (g.how == 1) wait_lately_note(gb.b.lately, put_off_ip, 1000);
        wait_conn *p = gb.add("put off", put_off_ip, 2000, SILENT, 0, true, true);
        ASSERT_TRUE(p->late) << g.what;
        // The cap's other place: one of the address waiting for the server,
        // or one of a fresh address.
        gb.add("filler", g.others ? "10.6.0.1" : "10.0.0.1", 2000, SILENT, 0, false, true);
        if (g.how == 0) EXPECT_EQ(gb.gives_way(3000), "put off") << g.what;
        if (g.how == 1) {
            wait_conn n;
            EXPECT_EQ(wait_admit(gb.b, &n, "10.6.0.1", true, 3000).admission,
                      wait_admission::untold)
                << g.what;
        }
        if (g.how == 2) wait_timed_out(gb.b, p, 3000);
        EXPECT_TRUE(wait_is_late(gb.b.lately, "10.6.0.1", 10999)) << g.what;
        EXPECT_EQ(wait_is_late(gb.b.lately, "10.6.0.1", 12999), g.kept) << g.what;
        EXPECT_FALSE(wait_is_late(gb.b.lately, "10.6.0.1", 13001)) << g.what;
    }
}

// The room a newcomer finds: below the cap; at it, while one may give way
// and a place among those giving way is free (or a teller may be cut
// short). Those told why linger for their client's end apart, up to a
// bound of their own; all of it within a tenth above the cap.
TEST(qd_prelogin_policy, room_at_the_cap)
{
    for (uint32_t c : {64u, 128u, 2500u, 8192u})
        EXPECT_LE(wait_held_most(c), c + c / 10 + 1) << c;
    const uint32_t cap = 64, most = wait_giving_way_most(cap), linger = wait_lingering_most(cap);
    EXPECT_EQ(wait_held_most(cap), cap + most + 1 + linger);
    book bk(cap);
    for (uint32_t i = 0; i < cap; i++) {
        EXPECT_TRUE(wait_has_room(bk.b, 100)) << i;
        bk.add("busy", "10.0.0." + std::to_string(i), 0, SILENT, 0, false);
    }
    EXPECT_FALSE(wait_has_room(bk.b, 100)) << "no one may give way";
    for (auto &c : bk.conns)
        wait_clients_turn(bk.b, &c, true, 100);
    std::vector<wait_conn *> lingering;
    for (int round = 0; round < 3; round++) {
        std::vector<wait_conn *> gave;
        for (int i = 0;; i++) {
            wait_conn *n = &bk.conns.emplace_back();
            const std::string ip = "10.0." + std::to_string(round + 1) + "." + std::to_string(i);
            const wait_admit_result r = wait_admit(bk.b, n, ip.c_str(), false, 200);
            if (!r.gave_way) {
                EXPECT_EQ(r.admission, wait_admission::told_now) << round;
                break;
            }
            gave.push_back(r.gave_way);
        }
        EXPECT_EQ(gave.size(), most) << round;
        EXPECT_FALSE(wait_has_room(bk.b, 200)) << round;
        // Told why, they make room for as many again, while they may linger.
        for (wait_conn *c : gave)
            if (wait_told(bk.b, c, 200)) lingering.push_back(c);
        EXPECT_TRUE(wait_has_room(bk.b, 200)) << round;
    }
    EXPECT_EQ(lingering.size(), linger);
    EXPECT_EQ(wait_lingering(bk.b), linger);
    EXPECT_EQ(wait_count(bk.b), cap);
    for (auto &c : bk.conns)
        wait_leave(bk.b, &c);
    EXPECT_EQ(wait_count(bk.b) + wait_giving_way(bk.b) + wait_lingering(bk.b), 0u);
    EXPECT_TRUE(bk.b.addrs.empty());
    EXPECT_TRUE(bk.b.idle.empty());
}

// Telling never holds a newcomer back for long: with the places of those
// giving way full of tellers, a newcomer cuts short the one whose client
// has owed its flight the longest once that is WAIT_PROMPT_MS; never a
// prompt one, nor one on the server's turn. The cut one holds its place
// until closed, one at a time.
TEST(qd_prelogin_policy, telling_never_holds_a_newcomer_back)
{
    struct teller {
        const char *name;
        bool owing; // on its client's turn, since turn_ms
        uint64_t turn_ms;
    };
    struct row {
        const char *what;
        std::vector<teller> tellers;
        const char *cut;
    } rows[] = {
        {"of a prompt one and one owing past its time, that one",
         {{"prompt", true, 995}, {"slow", true, 400}},
         "slow"},
        {"of two owing past their time, the one owing longer",
         {{"later", true, 450}, {"first", true, 400}},
         "first"},
        {"a prompt one owing a moment is told: none cut",
         {{"prompt", true, 999}, {"served", false, 0}},
         ""},
        {"one on the server's turn is never cut",
         {{"served1", false, 0}, {"served2", false, 0}},
         ""},
    };
    for (const auto &r : rows) {
        const uint32_t cap = 64, most = wait_giving_way_most(cap);
        book bk(cap);
        for (uint32_t i = 0; i < cap + 2 * most; i++)
            bk.add("idle", "10.1.0." + std::to_string(i), 0);
        // The places of those giving way fill with tellers; past the row's,
        // they are on the server's turn.
        for (uint32_t i = 0; i < most; i++) {
            wait_conn *n = &bk.conns.emplace_back();
            const wait_admit_result a =
                wait_admit(bk.b, n, ("10.2.0." + std::to_string(i)).c_str(), false, 100);
            ASSERT_NE(a.gave_way, nullptr);
            wait_conn *c = a.gave_way;
            wait_clients_turn(bk.b, c, false, 100);
            wait_telling(bk.b, c);
            bk.names[c] = i < r.tellers.size() ? r.tellers[i].name : "other";
            if (i < r.tellers.size() && r.tellers[i].owing)
                wait_clients_turn(bk.b, c, true, r.tellers[i].turn_ms);
        }
        EXPECT_EQ(wait_has_room(bk.b, 1000), *r.cut != 0) << r.what;
        std::string cut;
        EXPECT_EQ(bk.gives_way(1000, &cut), *r.cut ? "idle" : "") << r.what;
        EXPECT_EQ(cut, r.cut) << r.what;
        if (*r.cut) {
            EXPECT_EQ(wait_giving_way(bk.b), most + 1) << r.what;
            EXPECT_FALSE(wait_has_room(bk.b, 1000)) << r.what << ": one cut at a time";
        }
    }

    // A handshake step that answered nothing drips when it took less than a
    // record's head: a lone byte, not a whole record of a flight that came
    // in two pieces. A teller that drips is closed untold (the loop).
    struct drip {
        uint64_t read;
        bool drips;
    } drips[] = {{0, false}, {1, true}, {4, true}, {5, false}, {6, false}, {300, false}};
    for (const auto &d : drips)
        EXPECT_EQ(wait_drips(d.read), d.drips) << d.read;
}

// The draws of a test: each the value the test set.
uint32_t g_roll = 0;
uint32_t fixed_roll(uint32_t)
{
    return g_roll;
}

// A newcomer's admission, one row per outcome: it waits (below the cap, or
// one gives way for it), is told why at once (yxp) or after its handshake
// (yxps), or is closed untold (late, where the draw gave it no chance, it
// could only take the place of a late one put off, or none may give way).
TEST(qd_prelogin_policy, a_newcomer_is_admitted_by_one_row_per_outcome)
{
    struct row {
        const char *what;
        bool at_cap, one_idle, put_off_there, late_address, tls, drawn;
        wait_admission admission;
        bool gave_way;
    } rows[] = {
        {"below the cap", false, false, false, true, true, false, wait_admission::waits, false},
        {"at the cap, one idle", true, true, false, false, false, false, wait_admission::waits,
         true},
        {"at the cap, none may give way, yxp", true, false, false, false, false, false,
         wait_admission::told_now, false},
        {"at the cap, none may give way, yxps", true, false, false, false, true, false,
         wait_admission::told_after_tls, false},
        {"at the cap, none may give way, yxps of a late address, drawn", true, false, false, true,
         true, true, wait_admission::untold, false},
        {"late, one idle, not drawn", true, true, false, true, true, false, wait_admission::untold,
         false},
        {"late, one idle, drawn: it waits, put off", true, true, false, true, true, true,
         wait_admission::waits, true},
        {"late and drawn, while only a late one put off may give way", true, false, true, true,
         true, true, wait_admission::untold, false},
        {"yxp of a late address, a late one put off there", true, false, true, true, false, false,
         wait_admission::waits, true},
    };
    for (const auto &r : rows) {
        book bk(r.at_cap ? 2 : 3);
        bk.b.dice.proc = fixed_roll;
        g_roll = r.drawn ? 0 : 1;
        if (r.late_address) wait_lately_note(bk.b.lately, "10.6.0.1", 1000);
        if (r.put_off_there) wait_lately_note(bk.b.lately, "10.7.0.1", 1000);
        bk.add("busy", "10.0.0.1", 1000, SILENT, 0, false, true);
        if (r.put_off_there)
            bk.add("put off", "10.7.0.1", 1000, SILENT, 0, true, true);
        else
            bk.add("other", "10.0.0.2", 1000, UNDER_WAY, 1000, r.one_idle, true);
        wait_conn n;
        const wait_admit_result a =
            wait_admit(bk.b, &n, r.late_address ? "10.6.0.1" : "10.0.0.9", r.tls, 2000);
        EXPECT_EQ(a.admission, r.admission) << r.what;
        EXPECT_EQ(a.gave_way != nullptr, r.gave_way) << r.what;
        if (a.admission == wait_admission::waits)
            EXPECT_EQ(n.late, r.late_address && r.tls) << r.what;
        wait_leave(bk.b, &n);
    }
}

// At the cap one late TLS newcomer in WAIT_LATE_CHANCE waits, as the draw
// falls, whatever its address's crowd; the others are closed untold. Each
// drawn one takes the place of an idle one, never of one put off before
// it.
TEST(qd_prelogin_policy, at_the_cap_a_draw_gives_a_late_newcomer_its_chance)
{
    book bk(40);
    bk.b.dice.proc = fixed_roll;
    wait_lately_note(bk.b.lately, "10.6.0.1", 1000);
    for (int i = 0; i < 40; i++)
        bk.add("idle " + std::to_string(i), "10.0.0." + std::to_string(i), 1000, UNDER_WAY, 1000);
    const int tries = 4 * (int)WAIT_LATE_CHANCE;
    int waited = 0, untold = 0;
    for (int i = 0; i < tries; i++) {
        g_roll = (uint32_t)i % WAIT_LATE_CHANCE;
        wait_conn *n = &bk.conns.emplace_back();
        bk.names[n] = "late " + std::to_string(i);
        const wait_admit_result a = wait_admit(bk.b, n, "10.6.0.1", true, 2000 + i);
        if (a.admission == wait_admission::waits) {
            waited++;
            EXPECT_EQ(g_roll, 0u) << i;
            ASSERT_NE(a.gave_way, nullptr);
            EXPECT_EQ(bk.names[a.gave_way].rfind("idle ", 0), 0u) << bk.names[a.gave_way];
            wait_leave(bk.b, a.gave_way); // closed
            EXPECT_TRUE(n->late);
            wait_clients_turn(bk.b, n, true, 2000 + i);
        } else {
            untold += a.admission == wait_admission::untold;
        }
    }
    EXPECT_EQ(waited, tries / (int)WAIT_LATE_CHANCE);
    EXPECT_EQ(untold, tries - waited);
    EXPECT_EQ(wait_count(bk.b), 40u);

    // The draw's own generator: each of n outcomes alike.
    wait_dice d;
    d.seed = 12345;
    const uint32_t n = WAIT_LATE_CHANCE, rolls = 80000;
    std::vector<uint32_t> seen(n);
    for (uint32_t i = 0; i < rolls; i++) {
        const uint32_t v = wait_roll(d, n);
        ASSERT_LT(v, n);
        seen[v]++;
    }
    for (uint32_t k = 0; k < n; k++)
        EXPECT_NEAR(seen[k], rolls / n, rolls / n / 10) << k;
}

// The lane's begun connections hold at most a quarter of the places: the
// lane closes at wait_lane_most and opens as one of them leaves, by giving
// way or logging in.
TEST(qd_prelogin_policy, the_lanes_handshakes_hold_a_quarter_of_the_places)
{
    struct row {
        uint32_t cap, most;
    } rows[] = {{1, 1}, {3, 1}, {8, 2}, {128, 32}, {4095, 1023}};
    for (const auto &r : rows)
        EXPECT_EQ(wait_lane_most(r.cap), r.most) << r.cap;

    book bk(8);
    wait_lately_note(bk.b.lately, "10.6.0.1", 1000);
    std::vector<wait_conn *> late;
    for (int i = 0; i < 3; i++)
        late.push_back(
            bk.add("late " + std::to_string(i), "10.6.0.1", 1000, SILENT, 0, true, true));
    ASSERT_TRUE(late[0]->late);
    EXPECT_TRUE(wait_lane_open(bk.b));
    wait_lane_began(bk.b, late[0]);
    wait_lane_began(bk.b, late[0]); // once only
    EXPECT_TRUE(wait_lane_open(bk.b));
    wait_lane_began(bk.b, late[1]);
    EXPECT_FALSE(wait_lane_open(bk.b)) << "two of eight places";
    wait_leave(bk.b, late[0]);
    EXPECT_TRUE(wait_lane_open(bk.b)) << "one left";
    wait_lane_began(bk.b, late[2]);
    EXPECT_FALSE(wait_lane_open(bk.b));
    // One that gives way leaves its place in the lane too.
    wait_moved(bk.b, late[1], UNDER_WAY, 1100);
    wait_clients_turn(bk.b, late[1], true, 1100);
    for (int i = 0; i < 6; i++)
        bk.add("other " + std::to_string(i), "10.0.0." + std::to_string(i), 1200, UNDER_WAY, 1200,
               false);
    EXPECT_EQ(bk.gives_way(1500), "late 2") << "the longest idle";
    EXPECT_TRUE(wait_lane_open(bk.b));
    wait_book_clear(bk.b);
    EXPECT_EQ(bk.b.lane_held, 0u);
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
                if ((ip.rfind("10.1.", 0) == 0) == starting)
                    lo = std::min(lo, n), hi = std::max(hi, n);
            if (hi) EXPECT_LE(hi - lo, 1) << r.what << (starting ? ": starting" : ": finishing");
        }
        const int good = turns["10.0.0.1"];
        EXPECT_GE(good, picks / (2 * (r.fin_addrs + 1)) - 1) << r.what;
        if (r.fin_addrs == 0)
            EXPECT_LE(good_gap, 1) << r.what << ": the login waits one piece of work";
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
    EXPECT_EQ(told, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1",
                                              "10.2.0.1 (not told)"}));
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

// Late handshakes are the lane's, never other work's: the lane takes each
// next one as the draw falls among all waiting, whatever its address or
// the order they came in, so a lone client's chance is a crowd's
// connection's, however many its address holds.
TEST(qd_prelogin_policy, the_lane_draws_each_late_handshake_from_all_waiting)
{
    crowd c;
    c.add("10.1.0.1", 30, WQ_LATE);
    c.add("10.0.0.1", 1, WQ_LATE);
    c.add("10.0.0.2", 1, WQ_STARTING);
    wait_conn *w = turns_next_work(c.t);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c.ip_of[w], "10.0.0.2");
    EXPECT_EQ(turns_next_work(c.t), nullptr) << "late ones are the lane's";
    EXPECT_TRUE(turns_waiting(c.t, WQ_LATE));

    // The last queued is the 31st of the lane: drawn as the roll says.
    c.t.dice.proc = fixed_roll;
    g_roll = 30;
    w = turns_next_late(c.t);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c.ip_of[w], "10.0.0.1");
    g_roll = 0;
    std::set<wait_conn *> drawn;
    while ((w = turns_next_late(c.t))) {
        EXPECT_EQ(c.ip_of[w], "10.1.0.1");
        EXPECT_TRUE(drawn.insert(w).second) << "each once";
    }
    EXPECT_EQ(drawn.size(), 30u);
    EXPECT_FALSE(turns_waiting(c.t, WQ_LATE));

    // One that leaves the lane before its draw is never drawn; the rest are,
    // each in its turn.
    crowd d;
    d.add("10.1.0.1", 4, WQ_LATE);
    wait_conn *gone = &d.conns[1];
    turns_unqueue(d.t, gone);
    turns_release(d.t, gone);
    d.t.dice.proc = fixed_roll;
    g_roll = 1;
    std::vector<wait_conn *> got;
    while ((w = turns_next_late(d.t))) {
        got.push_back(w);
        g_roll = 0;
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(std::count(got.begin(), got.end(), gone), 0);

    // Drawn with the lane's own generator, a lone client's connection comes
    // out first as often as any of a crowd's 30 on another address.
    int lone_first = 0;
    const int rounds = 3100;
    wait_turns t;
    t.dice.seed = 99;
    std::deque<wait_conn> conns(31);
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < conns.size(); i++) {
            turns_take(t, &conns[i], i == 30 ? "10.0.0.1" : "10.1.0.1");
            turns_queue(t, &conns[i], WQ_LATE);
        }
        lone_first += turns_next_late(t) == &conns[30];
        for (auto &k : conns) {
            turns_unqueue(t, &k);
            turns_release(t, &k);
        }
    }
    EXPECT_NEAR(lone_first, rounds / 31, 40);
}

// When a wait ends: the login deadline from the accept; a teller's once
// its client owed its flight WAIT_TELL_MS; a lingering one's WAIT_TELL_MS
// after it was told. And the queue a connection joins, and the cap.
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
        bool clients_turn;
        uint64_t turn_ms;
        bool flight_there;
        bool worth;
    } tells[] = {
        {"its handshake ended", UNDER_WAY, true, 0, false, true},
        {"its ClientHello is there, unread", SILENT, false, 0, true, true},
        {"it sent nothing", SILENT, true, 0, false, false},
        {"idle a moment", HALF, true, 990, false, true},
        {"its handshake stalled, idle past WAIT_PROMPT_MS", HALF, true, 100, false, false},
        {"its next flight is there, the server slow to it", HALF, false, 100, true, true},
    };
    for (const auto &t : tells) {
        wait_conn c;
        c.stage = t.stage;
        c.clients_turn = t.clients_turn;
        c.turn_ms = t.turn_ms;
        c.idle_mark = (int64_t)t.turn_ms; // idle since then
        EXPECT_EQ(wait_tls_worth_telling(c, t.flight_there, 1000), t.worth) << t.what;
        // A late one is worth it as any other once its handshake began.
        c.late = true;
        EXPECT_EQ(wait_tls_worth_telling(c, t.flight_there, 1000), t.worth && t.stage != SILENT)
            << t.what << ", late";
    }

    // Which deadline a connection's wait has.
    struct over {
        const char *what;
        wait_fate fate;
        bool clients_turn;
        uint64_t since; // its client's turn, or told at
        uint64_t now;
        bool over;
    } overs[] = {
        {"waiting to log in, within read_timeout", wait_fate::waiting, true, 0, 10999, false},
        {"waiting to log in, past read_timeout", wait_fate::waiting, false, 0, 11000, true},
        {"telling, its client owing within its time", wait_fate::telling, true, 1000, 1999, false},
        {"telling, its client owing past its time", wait_fate::telling, true, 1000, 2000, true},
        {"telling, on the server's turn, however long", wait_fate::telling, false, 1000, 60000,
         false},
        {"lingering, within its time for its end", wait_fate::lingering, false, 5000, 5999, false},
        {"lingering, past it", wait_fate::lingering, false, 5000, 6000, true},
    };
    for (const auto &o : overs) {
        wait_conn c;
        c.fate = o.fate;
        c.clients_turn = o.clients_turn;
        c.turn_ms = c.told_ms = o.since;
        c.idle_mark = (int64_t)o.since;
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
