// The rules of the wait before login, apart from sockets, threads and
// clocks (times come in as os_clock_ms numbers): which waiting connection
// gives way at the cap, in which order the loop and its workers take the
// connections' work, and when a wait ends. The pre-login loop
// (qd_prelogin.cpp) holds the connections and asks these.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

// How far a waiting connection has come. Only a tie of idle times goes by
// it: of two connections without progress since the same ms, the earlier
// stage gives way first.
enum class wait_stage : uint8_t {
    silent,    // nothing received since its accept
    half,      // a TLS handshake (or a plain first request) begun, not ended
    under_way, // a TLS handshake ended, or a plain request answered
};
constexpr int WAIT_STAGES = 3;

// How far a connection's login has come by its requests: each level
// reached for the first time is progress, a request that leaves the login
// where it was (a challenge asked again, a wrong password) is none.
enum class wait_login : uint8_t {
    none,      // no challenge pending
    challenge, // a challenge given, its answer awaited
    in,        // logged in
};

// What a connection waits for, in its address's turn: a step of the loop,
// or a worker's work that finishes a login (a later handshake step, a
// request) or that starts a handshake, or the handshake of a refused
// connection, which goes ahead of all other work so that it is told why;
// or the start of a handshake of an address whose connections gave way
// lately (wait_lately), which waits until no other work does.
enum wait_queue : uint8_t { WQ_READY, WQ_FINISHING, WQ_STARTING, WQ_TELLING, WQ_LATE, WQ_KINDS };

struct wait_addr;
struct wait_turn;
struct wait_conn;
using wait_conn_list = std::list<wait_conn *>;

// A waiting connection as the rules see it; the loop's record derives from
// it.
struct wait_conn {
    // The book's.
    wait_addr *addr = nullptr;
    wait_stage stage = wait_stage::silent;
    wait_login login = wait_login::none; // the furthest its requests took it
    uint64_t moved_ms = 0;   // its last progress: its accept at first
    uint64_t seq = 0;        // its place in the order of accepts
    bool idle = false;       // it waits for its client: it may give way
    bool giving_way = false; // chosen to give way: no longer counted
    bool lingering = false;  // told why, waiting for its client's end
    // Chosen to give way and worth telling why: its client's part of that.
    bool telling = false;
    bool owing = false;       // its client owes the server bytes now
    uint64_t owing_since = 0; // since when
    uint64_t owed_ms = 0;     // how long it owed them before, in all
    bool dripping = false;    // its client sent part of a flight: a lone byte
    bool cut = false;         // closed untold: its telling held a newcomer back
    bool told = false;        // told why, at told_ms
    uint64_t told_ms = 0;
    bool tls = false; // over TLS: its handshake costs the server a signature
    // A TLS one of an address whose TLS connections gave way lately
    // (wait_is_late at its accept): its handshake starts after the others'
    // work, and until then it may give way as an idle one, untold.
    bool late = false;

    // The turns'.
    wait_turn *turn = nullptr;
    wait_conn_list *queue = nullptr;
    wait_conn_list::iterator queue_at;
};

// ---- the book: who waits, and who gives way at the cap ----

// The longest without progress first; of equals the earlier stage, then
// the first accepted.
struct wait_by_idle {
    bool operator()(const wait_conn *a, const wait_conn *b) const
    {
        if (a->moved_ms != b->moved_ms) return a->moved_ms < b->moved_ms;
        if (a->stage != b->stage) return a->stage < b->stage;
        return a->seq < b->seq;
    }
};

// Of the connections being told why, a dripping one first, then the one
// whose client has owed the server bytes the longest, in all.
struct wait_by_owed {
    bool operator()(const wait_conn *a, const wait_conn *b) const
    {
        if (a->dripping != b->dripping) return a->dripping;
        // owed so far at now = now - (owing_since - owed_ms): the earlier
        // that mark, the longer owed.
        const int64_t ma = (int64_t)a->owing_since - (int64_t)a->owed_ms;
        const int64_t mb = (int64_t)b->owing_since - (int64_t)b->owed_ms;
        return ma != mb ? ma < mb : a->seq < b->seq;
    }
};

struct wait_addr {
    std::string ip;
    uint32_t held = 0; // its waiting connections, counted
};

// The addresses whose connections gave way lately: a count of give-ways
// that halves every WAIT_LATELY_HALF_MS. A crowd that connects again as
// soon as its connections give way would otherwise spend the server's
// handshakes (each costs a signature) on itself, while a newcomer's waits.
// An address that a client logged in from lately is never late: clients
// there share it with the crowd, and the address tells them apart from
// none of it.
struct wait_lately {
    struct mark {
        double count = 0;
        uint64_t ms = 0;       // of its last give-way
        uint64_t login_ms = 0; // of its last login (0: none)
    };
    std::unordered_map<std::string, mark> marks;
};
constexpr uint64_t WAIT_LATELY_HALF_MS = 10000;
// The count from which an address's newcomers are late: a give-way within
// the last half-life.
constexpr double WAIT_LATELY_COUNT = 0.5;
// The most it counts: an address whose crowd left stops being late 20 s
// after its last give-way, however many went before.
constexpr double WAIT_LATELY_COUNT_MOST = 2;
// The addresses remembered at most; past them the faded ones are
// forgotten first.
constexpr size_t WAIT_LATELY_MOST = 16384;
// A TLS connection of ip gave way, or reached its login deadline
// (wait_timed_out), at now (plain ones, and late ones let go before their
// handshake began, are not noted: the one costs no handshake, the other's
// lateness made it go).
void wait_lately_note(wait_lately &l, const std::string &ip, uint64_t now);
// A late connection of ip was let go before its handshake began, or closed
// untold at its accept, at now, while others of ip wait: its crowd still
// comes, and the address stays late a half-life from now at least (its
// count kept at 1). Were it not, the addresses of a crowd marked in one
// wave of deadlines would stop being late together, and the handshakes of
// all their connections would start at once, each newcomer's steps taking
// turns with every one of them. A lone client's address fades as before.
void wait_lately_kept(wait_lately &l, const std::string &ip, uint64_t now);
// A client of ip logged in at now.
void wait_lately_logged_in(wait_lately &l, const std::string &ip, uint64_t now);
// Whether a newcomer of ip at now is late: its address's connections gave
// way lately, their count faded to WAIT_LATELY_COUNT at least, and no
// client logged in from it within WAIT_LATELY_HALF_MS.
bool wait_is_late(const wait_lately &l, const std::string &ip, uint64_t now);

struct wait_book {
    uint32_t cap = 64;
    uint32_t count = 0;      // waiting connections
    uint32_t giving_way = 0; // chosen to give way, not yet closed
    uint32_t lingering = 0;  // told why, waiting for their client's end
    uint32_t cutting = 0;    // of giving_way, to be closed untold
    uint32_t staged[WAIT_STAGES] = {}; // of count, by stage
    uint64_t accepts = 0;              // connections added so far
    std::unordered_map<std::string, std::unique_ptr<wait_addr>> addrs;
    // The counted connections that wait for their client, the longest
    // without progress first.
    std::set<wait_conn *, wait_by_idle> idle;
    // Of those, the late ones whose handshake has not begun: they give way
    // first.
    std::set<wait_conn *, wait_by_idle> idle_late;
    // Those chosen to give way that are being told why while their client
    // owes the server bytes: the ones a newcomer may cut short.
    std::set<wait_conn *, wait_by_owed> owing;
    // Whose connections gave way lately.
    wait_lately lately;
    // When a newcomer last found every place taken (0: never).
    uint64_t pressed_ms = 0;
};

// How many connections may wait under a descriptor limit of open_files: an
// eighth of it, between 64 and 8192.
uint32_t wait_cap_of(uint64_t open_files);
// How many may be chosen to give way and not yet closed (a twentieth of
// the cap, at least 3): they may be finishing a TLS handshake to be told
// why. One more may stand above them while one cut short for it is not
// yet closed.
uint32_t wait_giving_way_most(uint32_t cap);
// How long a client being told why may owe the server its part, in all,
// before a newcomer may cut it short; one that drips its flights may be
// cut short at once.
constexpr uint64_t WAIT_PROMPT_MS = 500;
// How many, told why, may wait for their client's end (a fortieth of the
// cap, at least 2): all of them hold a tenth of the cap at most above it.
// Past them a told connection closes at once, its reply ahead of the
// reset that what its client still sends would meet.
uint32_t wait_lingering_most(uint32_t cap);
// The descriptors waiting connections hold at most under a cap: the cap,
// those chosen to give way (and cut short) and those told why.
uint32_t wait_held_most(uint32_t cap);

// How long a connection that moved (or was accepted) is safe from giving
// way: a client's next step within it is taken as prompt. A crowd that
// connects again at once can then take a place that often at most, and
// never one of a client that moved this moment.
constexpr uint64_t WAIT_MOMENT_MS = 50;
// How long the yxps listener leaves a connection to the kernel until its
// client's ClientHello comes (TCP_DEFER_ACCEPT): one that sends nothing is
// accepted that long after its connect, and waits from then on.
constexpr int32_t WAIT_TLS_FIRST_FLIGHT_S = 1;
// How long a TLS client has from its accept to send its first flight, on
// top of the moment: only over a handshake can it be told why.
constexpr uint64_t WAIT_FIRST_FLIGHT_MS = 100;

// Whether a newcomer finds a place at now: below the cap, or with one that
// may give way for it and a place among those giving way (one being told
// why may be cut short for it). Without one it waits in the kernel's queue.
// At the cap the book notes that newcomers press for places.
bool wait_has_room(wait_book &b, uint64_t now);
// Whether a newcomer of ip at now is closed untold at its accept: a late
// TLS one at the cap while a late one put off holds a place. It could only
// take that one's place, put off in turn; the listener closes it for less.
// While others of its address wait, it keeps the address late
// (wait_lately_kept).
bool wait_late_at_cap(wait_book &b, const char *ip, bool tls, uint64_t now);
// How long after newcomers last pressed for places (at the cap) the late
// connections' handshakes may start. While newcomers press, the late ones
// put off give way for them at once; one whose handshake began would hold
// its place through its first moments, and a crowd that connects again at
// once would fill the places with its own handshakes and keep newcomers in
// the kernel's queue behind it.
constexpr uint64_t WAIT_CALM_MS = 50;
// In how many ms at now the late handshakes may start: 0 when they may.
uint64_t wait_late_start_in(const wait_book &b, uint64_t now);
// A new connection counts from now, its accept: silent, and waiting for the
// server's first look at what it sent (wait_set_idle once none came; over
// TLS it is taken as idle from WAIT_FIRST_FLIGHT_MS after its accept on,
// and it is late when its address is, wait_is_late).
void wait_add(wait_book &b, wait_conn *c, const char *ip, uint64_t now, bool tls = false);
// The connection waits for its client (idle), or for the server's next
// step: its bytes are queued for the loop or a worker, or it just got work
// done and is owed an answer. One being told why owes the server bytes
// while it waits for its client: its time to be told runs meanwhile.
void wait_set_idle(wait_book &b, wait_conn *c, bool idle, uint64_t now = 0);
// The connection stands at stage s; progress: it moved its login forward
// at now (a handshake flight answered or its end, a login level reached).
void wait_moved(wait_book &b, wait_conn *c, wait_stage s, uint64_t now, bool progress = true);
// A request's answer left the login at level l: whether that is progress
// (a level the connection never reached before); the connection keeps the
// furthest.
bool wait_login_moved(wait_conn *c, wait_login l);
// The connection, told why it may not wait, waits for its client's end
// (so that the close leaves nothing of the client's unread, which would
// reset it); false, and nothing changed, when too many do.
bool wait_linger(wait_book &b, wait_conn *c);
// The connection no longer waits (it logged in or is closed).
void wait_leave(wait_book &b, wait_conn *c);
// At the cap, at now (newcomers press for places): the idle connection
// that gives way for a newcomer, no longer counted (the caller closes it,
// and then calls wait_leave);
// NULL when none may. It is a late one whose handshake has not begun (at
// once, the one put off longest), else the one longest without progress,
// past WAIT_MOMENT_MS; of equals the earlier stage. When the places of those
// giving way are full, one being told why is cut short for it (*cut; the
// caller closes it untold, and then calls wait_leave): one that drips, else
// the one whose client has owed the server bytes the longest, once it has
// owed them WAIT_PROMPT_MS in all; a prompt one is told. The address of the
// one that gives way is noted (wait_lately).
wait_conn *wait_give_way(wait_book &b, uint64_t now, wait_conn **cut = nullptr);
// Whether a TLS handshake step that answered nothing and took read bytes
// shows a client that drips: less than a record's head came (a lone
// byte), where a prompt client's flight comes in whole records.
bool wait_drips(uint64_t read);
// The connection's client drips its flights.
void wait_dripped(wait_book &b, wait_conn *c);
// A connection chosen to give way is worth telling why: its client's part
// of that is timed (wait_set_idle, wait_over) and may be cut short.
void wait_telling(wait_book &b, wait_conn *c);
// The connection is told why at now: its client has WAIT_TELL_MS from
// then for its end.
void wait_told(wait_book &b, wait_conn *c, uint64_t now);
// The connection's login deadline passed at now, and it is closed: a TLS
// one that held its place that long without logging in marks its address
// as a give-way does, a late one put off too (a plain one costs no
// handshake). A crowd that connected at once would otherwise come back at
// its deadline, all at once, as addresses no longer late, and their
// handshakes would start in one wave with newcomers'.
void wait_timed_out(wait_book &b, const wait_conn *c, uint64_t now);
// A newcomer that finds none to give way for it is refused: chosen to give
// way itself, never counted.
void wait_refuse(wait_book &b, wait_conn *c);
void wait_book_clear(wait_book &b);

// ---- the turns: which work goes next ----

// An address's turn: its connections queued by what they wait for, and in
// which rounds of addresses it stands. Of the workers' two rounds it stands
// in one at most: that of work that finishes a login while it has any.
struct wait_turn {
    std::string ip;
    uint32_t refs = 0; // connections of the address the turns hold
    wait_conn_list queue[WQ_KINDS];
    bool in_ring[WQ_KINDS] = {};
    std::list<wait_turn *>::iterator ring_at[WQ_KINDS];
    bool last_finished = false; // its last work finished a login
};

struct wait_turns {
    std::unordered_map<std::string, std::unique_ptr<wait_turn>> turns;
    std::list<wait_turn *> rings[WQ_KINDS]; // the addresses in each round
    // How far each of the workers' rounds is on: the one behind goes next.
    double pass[WQ_KINDS] = {};
};

// The turns hold the connection (of ip) from here, and let go of it.
void turns_take(wait_turns &t, wait_conn *c, const char *ip);
void turns_release(wait_turns &t, wait_conn *c);
// Queues the connection for its address's next turn of kind k (none when it
// is queued already), and takes it out of its queue.
void turns_queue(wait_turns &t, wait_conn *c, wait_queue k);
void turns_unqueue(wait_turns &t, wait_conn *c);
// The next connection for a step of the loop, the addresses one after
// another; NULL when none.
wait_conn *turns_next_step(wait_turns &t);
// The next connection for a worker; NULL when none. Refused connections'
// work goes first, the addresses one after another; late handshakes
// (WQ_LATE) only when no other work waits and late_ok (wait_late_start_in),
// the addresses one after another. The round of work that finishes a
// login gets at least half of the turns, and more as it holds
// more of the addresses: each address gets as many turns as any other, but
// a crowd that only ever starts handshakes delays a login under way by one
// piece of work, not by a round of its addresses. An address in the
// finishing round gives that and work that starts a handshake in turn.
wait_conn *turns_next_work(wait_turns &t, bool late_ok = true);
// Whether any address waits for a turn of kind k.
bool turns_waiting(const wait_turns &t, wait_queue k);
void turns_clear(wait_turns &t);

// The queue a connection joins in its address's turn: for a step of the
// loop when it has no work, else a refused one's (to be told why) ahead of
// all; a TLS handshake's first step (no session yet) starts a login, after
// all other work when the connection is late, and any other work finishes
// one.
wait_queue wait_queue_of(bool work, bool refused, bool starts_handshake, bool late = false);

// ---- when a wait ends ----

// The login deadline of a connection accepted at accept_ms under a
// read_timeout of ms: the ms it has left to log in at now, 0 once passed.
int32_t wait_login_ms_left(uint64_t accept_ms, uint64_t now, int32_t read_timeout);
// Whether a TLS connection chosen to give way at now is worth the rest of
// its handshake to be told why: one whose handshake ended, whose client's
// flight is there for the server, unread or queued (owed: its first or a
// later one), or whose handshake moved a moment ago (its client's next
// flight is on its way). One that sent nothing, or stalled part way, is
// closed at once, and so is a late one whose handshake has not begun
// (telling it would cost the handshake its lateness put off). moved_ms is the server's last step, so a client is
// stalled only while it owes the server bytes, however long the server
// took.
bool wait_tls_worth_telling(const wait_conn &c, bool owed, uint64_t now);
// How long a refused connection's client may owe the server its part, in
// all, before it is told (its handshake's flights): owed_ms before, and
// from owing_since on while it owes one now (owing). The time a flight
// waits for the server's step does not count, so that a busy server does
// not close those it has kept waiting, and a client that sends its
// flights in drips runs out of it all the same. Once past, it is closed
// without a word. Told, it has as long from then for its end.
constexpr uint64_t WAIT_TELL_MS = 1000;
bool wait_tell_over(uint64_t owed_ms, bool owing, uint64_t owing_since, uint64_t now);
// Whether the connection's wait is over at now: told why, its client's time
// for its end is up; being told why, its client has owed the server its
// part for WAIT_TELL_MS in all; else its login deadline (from accept_ms
// under read_timeout) has passed.
bool wait_over(const wait_conn &c, uint64_t accept_ms, uint64_t now, int32_t read_timeout);
