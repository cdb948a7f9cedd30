// The rules of the wait before login, apart from sockets, threads and
// clocks (times come in as os_clock_ms numbers): which waiting connection
// gives way at the cap, in which order the loop and its workers take the
// connections' work, and when a wait ends. The pre-login loop
// (qd_prelogin.cpp) holds the connections and asks these.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

// How far a waiting connection has come. At the cap the earlier stage
// gives way first: a connection that sent nothing, then a handshake or a
// first request begun and stalled, and only then a login under way.
enum class wait_stage : uint8_t {
    silent,    // nothing received since its accept
    half,      // a TLS handshake (or a plain first request) begun, not ended
    under_way, // a TLS handshake ended, or a plain request answered
};
constexpr int WAIT_STAGES = 3;

// What a connection waits for, in its address's turn: a step of the loop,
// or a worker's work that finishes a login (a later handshake step, a
// request) or that starts a handshake, or the handshake of a refused
// connection, which goes ahead of all other work so that it is told why.
enum wait_queue : uint8_t { WQ_READY, WQ_FINISHING, WQ_STARTING, WQ_TELLING, WQ_KINDS };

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
    uint64_t moved_ms = 0;   // its last progress: its accept at first
    uint64_t seq = 0;        // its place in the order of accepts
    bool idle = false;       // it waits for its client: it may give way
    bool giving_way = false; // chosen to give way: no longer counted
    bool lingering = false;  // told why, waiting for its client's end

    // The turns'.
    wait_turn *turn = nullptr;
    wait_conn_list *queue = nullptr;
    wait_conn_list::iterator queue_at;
};

// ---- the book: who waits, and who gives way at the cap ----

// The longest idle first; of equals, the first accepted.
struct wait_by_idle {
    bool operator()(const wait_conn *a, const wait_conn *b) const
    {
        return a->moved_ms != b->moved_ms ? a->moved_ms < b->moved_ms : a->seq < b->seq;
    }
};

struct wait_addr {
    std::string ip;
    uint32_t held = 0; // its waiting connections, counted
    // Its idle connections of each stage.
    std::set<wait_conn *, wait_by_idle> idle[WAIT_STAGES];
};

// Addresses by the moved_ms of their longest idle connection of a stage.
using wait_rank = std::set<std::pair<uint64_t, wait_addr *>>;

struct wait_book {
    uint32_t cap = 64;
    uint32_t count = 0;      // waiting connections
    uint32_t giving_way = 0; // chosen to give way, not yet closed
    uint32_t lingering = 0;  // told why, waiting for their client's end
    uint32_t idle = 0;       // of count, those that may give way
    uint32_t staged[WAIT_STAGES] = {}; // of count, by stage
    uint64_t accepts = 0;              // connections added so far
    std::unordered_map<std::string, std::unique_ptr<wait_addr>> addrs;
    // Per stage, the addresses by how many idle connections of that stage
    // they hold.
    std::map<uint32_t, wait_rank> ranks[WAIT_STAGES];
};

// How many connections may wait under a descriptor limit of open_files: an
// eighth of it, between 64 and 8192.
uint32_t wait_cap_of(uint64_t open_files);
// How many may be chosen to give way and not yet told (a twentieth of the
// cap, at least 4): they may be finishing a TLS handshake to be told why.
uint32_t wait_giving_way_most(uint32_t cap);
// How many, told why, may wait for their client's end (a fortieth of the
// cap, at least 2): all of them hold a tenth of the cap at most above it.
// Past them a told connection closes at once, its reply ahead of the
// reset that what its client still sends would meet.
uint32_t wait_lingering_most(uint32_t cap);
// The descriptors waiting connections hold at most under a cap: the cap,
// those chosen to give way and those told why.
uint32_t wait_held_most(uint32_t cap);
// Whether one more may be chosen to give way now.
bool wait_may_give_way(const wait_book &b);
// Whether a newcomer finds a place at now: below the cap, or with one that
// may give way for it. Without one it waits in the kernel's queue.
bool wait_has_room(const wait_book &b, uint64_t now);
// The stage that gives way at the cap: the earliest that any counted
// connection stands at, idle or not (WAIT_STAGES: none). While all of it
// wait for the server, no later stage gives way instead.
int wait_giving_stage(const wait_book &b);

// How long a TLS client has from its accept to send its first flight: a
// silent TLS connection gives way only after it (its ClientHello may be on
// its way, and only over a handshake can it be told why).
constexpr uint64_t WAIT_FIRST_FLIGHT_MS = 100;
// A new connection counts from now, its accept: silent, and waiting for the
// server's first look at what it sent (wait_set_idle once none came; over
// TLS it is taken as idle from WAIT_FIRST_FLIGHT_MS after its accept on).
void wait_add(wait_book &b, wait_conn *c, const char *ip, uint64_t now, bool tls = false);
// The connection waits for its client (idle), or for the server's next
// step: its bytes are queued for the loop or a worker, or it just got work
// done and is owed an answer.
void wait_set_idle(wait_book &b, wait_conn *c, bool idle);
// The connection made progress at now and stands at stage s.
void wait_moved(wait_book &b, wait_conn *c, wait_stage s, uint64_t now);
// The connection, told why it may not wait, waits for its client's end
// (so that the close leaves nothing of the client's unread, which would
// reset it); false, and nothing changed, when too many do.
bool wait_linger(wait_book &b, wait_conn *c);
// The connection no longer waits (it logged in or is closed).
void wait_leave(wait_book &b, wait_conn *c);
// At the cap, a newcomer from newcomer_ip (NULL: none) at now: the idle
// connection that gives way for it, no longer counted (the caller closes
// it, and then calls wait_leave); NULL when none may. It is of the giving
// stage (wait_giving_stage); of it, the address whose idle connections of
// that stage weigh the most, each weighing the ms since its last progress
// (plus one), the newcomer counted with its address, so that an address
// with many idle connections gives way before an address with one; and of
// that address the longest idle.
wait_conn *wait_give_way(wait_book &b, uint64_t now, const char *newcomer_ip = nullptr);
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
// work goes first, the addresses one after another. The round of work that
// finishes a login gets at least half of the turns, and more as it holds
// more of the addresses: each address gets as many turns as any other, but
// a crowd that only ever starts handshakes delays a login under way by one
// piece of work, not by a round of its addresses. An address in the
// finishing round gives that and work that starts a handshake in turn.
wait_conn *turns_next_work(wait_turns &t);
// Whether any address waits for a turn of kind k.
bool turns_waiting(const wait_turns &t, wait_queue k);
void turns_clear(wait_turns &t);

// ---- when a wait ends ----

// The login deadline of a connection accepted at accept_ms under a
// read_timeout of ms: the ms it has left to log in at now, 0 once passed.
int32_t wait_login_ms_left(uint64_t accept_ms, uint64_t now, int32_t read_timeout);
// Whether a TLS connection chosen to give way at now is worth the rest of
// its handshake to be told why: one whose handshake ended, whose client's
// flight is there for the server, unread or queued (owed: its first or a
// later one), or whose handshake moved a moment ago (its client's next
// flight is on its way). One that sent nothing, or stalled part way, is
// closed at once. moved_ms is the server's last step, so a client is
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
