// The rules of the wait before login, apart from sockets, threads and
// clocks (times come in as os_clock_ms numbers):
// 1. Every connection not logged in counts against the waiting cap from its
//    accept until it logs in or closes, and must log in within read_timeout
//    of its accept.
// 2. At the cap a newcomer takes the place of the connection that has waited
//    longest for its client since it last moved its login forward; only the
//    client's turns count, never the time a connection's bytes, its step or
//    its answer wait for the server.
// 3. A TLS newcomer from a late address (its TLS connections gave way in
//    the last 10 s, or twice in 20 s, and none of its clients logged in
//    within 10 s) is put off: at the cap a draw closes it at its accept,
//    untold, but one time in WAIT_LATE_CHANCE, when it takes the place of
//    one not put off; its handshake starts in a lane of its own (a worker,
//    and a share of the places), each next one drawn from all put off, and
//    until it begins it gives way first to any other newcomer, untold.
// 4. One that gives way, or is refused at its accept, is told why (over TLS
//    after its handshake) while a place among those giving way is free;
//    at a full one a newcomer cuts short a teller idle WAIT_PROMPT_MS (its
//    client's turns since its last progress), else waits in the kernel's
//    queue.
// 5. The loop's steps and the workers' work go to the addresses in turn,
//    the work that finishes a login getting at least half of the turns.
// Each constant names the crowd row (tests/opt/yxd/yxd_fairshare_test.cpp)
// it was tuned on. The pre-login loop (qd_prelogin.cpp) holds the
// connections and asks these.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// How far a waiting connection has come. Only a tie of idle times goes by
// it: the earlier stage gives way first.
enum class wait_stage : uint8_t {
    silent,    // nothing received since its accept
    half,      // a TLS handshake (or a plain first request) begun, not ended
    under_way, // a TLS handshake ended, or a plain request answered
};

// How far a connection's login has come by its requests: each level
// reached for the first time is progress, a request that leaves the login
// where it was (a challenge asked again, a wrong password) is none.
enum class wait_login : uint8_t {
    none,      // no challenge pending
    challenge, // a challenge given, its answer awaited
    in,        // logged in
};

// A connection's fate in the book. Its moves are those of
// WAIT_FATE_MOVES (qd_prelogin_policy.cpp); any other is a fault.
enum class wait_fate : uint8_t {
    waiting,   // counted against the cap
    leaving,   // gave way, or was refused at its accept: closed (on yxp
               // told first), holding a place among those giving way
    telling,   // leaving over TLS, its handshake going on to be told why
    cut,       // leaving, cut short for a newcomer: closed untold
    lingering, // told why, its close waiting for its client's end
    gone,      // out of the book: logged in or closed
};
constexpr int WAIT_FATES = 6;

// What a connection waits for, in its address's turn: a step of the loop,
// or a worker's work that finishes a login (a later handshake step, a
// request) or that starts a handshake, or the handshake of a refused
// connection, which goes ahead of all other work so that it is told why;
// or, in the lane and not in its address's turn, the start of a late
// connection's handshake.
enum wait_queue : uint8_t { WQ_READY, WQ_FINISHING, WQ_STARTING, WQ_TELLING, WQ_LATE, WQ_KINDS };

struct wait_addr;
struct wait_turn;
struct wait_conn;
using wait_conn_list = std::list<wait_conn *>;

// A waiting connection as the rules see it; the loop's record derives from
// it.
struct wait_conn {
    // The book's.
    wait_fate fate = wait_fate::gone;
    wait_addr *addr = nullptr; // while waiting
    wait_stage stage = wait_stage::silent;
    wait_login login = wait_login::none; // the furthest its requests took it
    bool tls = false;                    // over TLS: its handshake costs the server a signature
    bool late = false;                   // of a late address at its accept (rule 3)
    bool dripped = false;                // a lone byte of a flight since its last progress
    bool laned = false;                  // its late handshake began in the lane, and it waits
    // Its client's turn: the server waits for its client, nothing of the
    // client's is queued or unread (as far as the server has looked).
    bool clients_turn = false;
    // The client's turns since its last progress, in ms; a TLS newcomer
    // starts below 0 by the time its first flight has (rule 2).
    int64_t idle_ms = 0;
    // While it is the client's turn: when idle_ms would have been 0 (the
    // client's turn began at turn_ms - idle_ms).
    int64_t idle_mark = 0;
    uint64_t turn_ms = 0; // when the client's turn began
    uint64_t seq = 0;     // its place in the order of accepts
    uint64_t told_ms = 0; // lingering since

    // The turns'.
    wait_turn *turn = nullptr;
    wait_conn_list *queue = nullptr;
    wait_conn_list::iterator queue_at;
    bool in_lane = false; // put off, its handshake's start drawn from the lane
    size_t lane_at = 0;
};

// The rules' draws, uniform in [0, n) for n > 0: from the generator seeded
// with seed, or from proc where a test gives one.
struct wait_dice {
    uint64_t seed = 1;
    uint32_t (*proc)(uint32_t n) = nullptr;
};
uint32_t wait_roll(wait_dice &d, uint32_t n);

// ---- the book: who waits, and who gives way at the cap ----

// The longest idle first (the smallest mark); of equals the earlier stage,
// then the first accepted.
struct wait_by_idle {
    bool operator()(const wait_conn *a, const wait_conn *b) const
    {
        if (a->idle_mark != b->idle_mark) return a->idle_mark < b->idle_mark;
        if (a->stage != b->stage) return a->stage < b->stage;
        return a->seq < b->seq;
    }
};

struct wait_addr {
    std::string ip;
    uint32_t held = 0; // its waiting connections, counted
};

// The addresses whose TLS connections gave way lately (rule 3), by their
// last two give-ways. A crowd that connects again as soon as its
// connections give way would otherwise spend the server's handshakes (each
// a signature) on itself while newcomers wait.
struct wait_lately {
    struct mark {
        uint64_t last = 0, before = 0; // its last two give-ways (0: none)
        uint64_t login_ms = 0;         // its last login (0: none)
    };
    std::unordered_map<std::string, mark> marks;
};
// An address is late WAIT_LATE_MS after its last give-way, and twice that
// after the one before it: a crowd that keeps coming stays late, a lone
// client's stall fades. Tuned on "INIT2 answered, then silent, 3,000
// attackers from 1,000 addresses, under 20000 descriptors" (a wave of
// deadlines) and the 1,000-attacker rows under 256 descriptors.
constexpr uint64_t WAIT_LATE_MS = 10000;
// The addresses remembered at most; past them those no longer late are
// forgotten, and then all (a flood of fresh addresses, none of them late).
// Keeps idle memory to its start after "memory_comes_back_after_load".
constexpr size_t WAIT_LATELY_MOST = 16384;
// A TLS connection of ip gave way at now, or reached its login deadline on
// its client's turn (wait_timed_out).
void wait_lately_note(wait_lately &l, const std::string &ip, uint64_t now);
// A late one of ip was let go for its lateness while others of ip wait:
// its crowd still comes, and ip stays late WAIT_LATE_MS from now at least.
// Without it the addresses of a crowd marked in one wave of deadlines would
// stop being late together, and the handshakes of all their connections
// would start at once ("INIT2 answered, then silent, 3,000 attackers").
void wait_lately_kept(wait_lately &l, const std::string &ip, uint64_t now);
// A client of ip logged in at now: ip is not late for WAIT_LATE_MS.
void wait_lately_logged_in(wait_lately &l, const std::string &ip, uint64_t now);
bool wait_is_late(const wait_lately &l, const std::string &ip, uint64_t now);

// Whether the client of a connection has sent what the server has not yet
// looked at (bytes unread, or its end): the loop's look at its socket, so
// that a connection whose bytes wait for the server is never taken for
// one that waits for its client.
using wait_unread_proc = bool (*)(const wait_conn *c);

struct wait_book {
    uint32_t cap = 64;
    uint32_t in_fate[WAIT_FATES] = {}; // connections in each fate
    uint64_t accepts = 0;              // connections added so far
    wait_unread_proc unread = nullptr; // NULL: none ever has
    std::unordered_map<std::string, std::unique_ptr<wait_addr>> addrs;
    // The waiting ones on their client's turn, the longest idle first; the
    // late ones whose handshake has not begun apart: they give way first.
    std::set<wait_conn *, wait_by_idle> idle_late, idle;
    // The tellers on their client's turn, the longest idle first.
    std::set<wait_conn *, wait_by_idle> owing;
    wait_lately lately;
    wait_dice dice;         // which late newcomer at the cap gets its chance
    uint32_t lane_held = 0; // waiting ones whose handshake the lane began
};

uint32_t wait_count(const wait_book &b);      // waiting
uint32_t wait_giving_way(const wait_book &b); // leaving, telling or cut
uint32_t wait_lingering(const wait_book &b);

// How many connections may wait under a descriptor limit of open_files:
// an eighth of it, between 64 and 8192 (the rows "under 256, 1024 and
// 20000 descriptors").
uint32_t wait_cap_of(uint64_t open_files);
// Places among those giving way (a twentieth of the cap, at least 3), one
// more for one cut short, and those told lingering (a fortieth, at least
// 2): all within a tenth above the cap. Tuned on "300 logins at once over
// yxps, each refused one told why" and the ClientHello-and-close floods'
// descriptor bound.
uint32_t wait_giving_way_most(uint32_t cap);
uint32_t wait_lingering_most(uint32_t cap);
// The descriptors waiting connections hold at most under a cap.
uint32_t wait_held_most(uint32_t cap);

// How long a client's turn is taken as prompt: a connection idle less
// gives way to none, so a crowd that connects again at once takes a place
// of a client that moved this moment never ("an answered INIT2 every
// 0.45 s" and "INIT2 answered, then silent", under 256 descriptors).
constexpr uint64_t WAIT_MOMENT_MS = 50;
// How long the yxps listener leaves a connection to the kernel until its
// client's ClientHello comes (TCP_DEFER_ACCEPT), and how long a TLS client
// has after its accept for its first flight on top of the moment (only over
// a handshake can it be told why): "300 logins at once over yxps".
constexpr int32_t WAIT_TLS_FIRST_FLIGHT_S = 1;
constexpr uint64_t WAIT_FIRST_FLIGHT_MS = 100;
// How long a teller may be idle (its client's turns since its last
// progress: a prompt client's last flight, every drip of one that drips)
// before a newcomer may cut it short ("300 logins at once over yxps", whose
// prompt clients are told; "a whole ClientHello, then the later flights
// dripped"), and before it is closed untold however many places are free.
// A connection that gives way idle that long over a half handshake is not
// worth telling.
constexpr uint64_t WAIT_PROMPT_MS = 500;
constexpr uint64_t WAIT_TELL_MS = 1000;
// One late TLS newcomer in this many at the cap gets its chance, drawn: the
// others are closed at their accept for an accept and a close. A drawn one
// takes the place of an idle one, never of one put off, so it waits in
// the lane until the lane draws it; a crowd reconnects some 3,000 times a
// second, far more than the lane starts ("a yxps login every 15 to 30 s
// from an address shared with 30 of the crowd": 9 of 17, 2 of 16 and 11
// of 18 tries in; a chance of one in 4 let 0 of 16 in).
constexpr uint32_t WAIT_LATE_CHANCE = 8;
// The places the waiting ones whose late handshake the lane began may hold
// at most: a quarter of the cap. Each holds its place through its first
// moments, and past a quarter newcomers would wait in the kernel's queue
// ("all of these at once, 1,000 attackers from 1,000 addresses, under 256
// descriptors").
uint32_t wait_lane_most(uint32_t cap);

// What becomes of a newcomer at its accept (wait_admit).
enum class wait_admission : uint8_t {
    waits,          // below the cap, or one gave way for it
    told_after_tls, // refused: told why after its handshake (leaving)
    told_now,       // refused on yxp: told why at once
    untold,         // late, and the draw gave it no chance, or none may give
                    // way: closed at its accept
};
struct wait_admit_result {
    wait_admission admission;
    wait_conn *gave_way = nullptr; // the one that gave way for it
    wait_conn *cut = nullptr;      // a teller cut short for that one
};
// The newcomer c of ip at now (tls: on the yxps listener): its fate as the table of outcomes in
// qd_prelogin_policy.cpp says. The caller closes gave_way (told or not, as
// its fate says) and cut (untold), then calls wait_leave on each.
wait_admit_result wait_admit(wait_book &b, wait_conn *c, const char *ip, bool tls, uint64_t now);
// Whether a newcomer finds a place at now: below the cap, or one may give
// way for it and a place among those giving way is free (or a teller may
// be cut short).
bool wait_has_room(wait_book &b, uint64_t now);
// Whether the lane may begin one more late handshake: those it began that
// wait still hold less than wait_lane_most of the places.
bool wait_lane_open(const wait_book &b);
// The lane began the handshake of c, a late one waiting.
void wait_lane_began(wait_book &b, wait_conn *c);

// The client's turn begins (on) or ends at now: it answered, or the
// server has its bytes or work to do. On a teller's first turn its time to
// answer runs.
void wait_clients_turn(wait_book &b, wait_conn *c, bool on, uint64_t now);
// The connection stands at stage s at now; progress: it moved its login
// forward, and its idle time starts again.
void wait_moved(wait_book &b, wait_conn *c, wait_stage s, uint64_t now, bool progress = true);
// A request's answer left the login at level l: whether that is progress
// (a level the connection never reached before); the connection keeps the
// furthest.
bool wait_login_moved(wait_conn *c, wait_login l);
// A connection that gave way is worth telling over TLS (its handshake goes
// on): one whose handshake ended, whose client's flight the server has, or
// that is idle less than WAIT_PROMPT_MS; not one whose client dripped since
// its last progress, nor a late one whose handshake has not begun (telling
// would cost what lateness put off).
bool wait_tls_worth_telling(const wait_conn &c, bool flight_there, uint64_t now);
void wait_telling(wait_book &b, wait_conn *c);
// The connection was told why at now: it lingers for its client's end, or
// (false) too many do and it closes now.
bool wait_told(wait_book &b, wait_conn *c, uint64_t now);
// The connection leaves the book (logged in, or closed).
void wait_leave(wait_book &b, wait_conn *c);
// The connection reached its login deadline at now and is closed: a TLS one
// on its client's turn marks its address as a give-way does, a late one put
// off keeps it late while others of it wait (a crowd that connected at once
// would otherwise come back at its deadline, all at once, no longer late).
void wait_timed_out(wait_book &b, const wait_conn *c, uint64_t now);
// Whether the connection's wait is over at now: lingering, its client's
// time for its end is up; telling, idle WAIT_TELL_MS; else its login deadline (from accept_ms under
// read_timeout) has passed.
bool wait_over(const wait_conn &c, uint64_t accept_ms, uint64_t now, int32_t read_timeout);
// Whether a TLS handshake step that answered nothing and took read bytes
// shows a client that drips: less than a record's head came (a lone
// byte), where a prompt client's flight comes in whole records.
bool wait_drips(uint64_t read);
// The connection's client dripped its flight (wait_drips): until its next
// progress it is not worth telling, and a teller is closed untold.
void wait_dripped(wait_conn *c);
// The login deadline of a connection accepted at accept_ms under a
// read_timeout of ms: the ms it has left to log in at now, 0 once passed.
int32_t wait_login_ms_left(uint64_t accept_ms, uint64_t now, int32_t read_timeout);
void wait_book_clear(wait_book &b);

// ---- the turns: which work goes next ----

// An address's turn: its connections queued by what they wait for, and in
// which rounds of addresses it stands. Of the workers' rounds it stands in
// one at most: that of work that finishes a login while it has any.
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
    // The lane: the late ones whose handshake waits to start, of every
    // address alike, in no order (WQ_LATE), and its draws.
    std::vector<wait_conn *> lane;
    wait_dice dice;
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
// more of the addresses: a crowd that only ever starts handshakes delays a
// login under way by one piece of work, not by a round of its addresses
// ("whole ClientHellos, then a close at the server's answer" and "2,400
// wrong-password loops"). An address in the finishing round gives that and
// work that starts a handshake in turn. Late handshakes are the lane's.
wait_conn *turns_next_work(wait_turns &t);
// The next late handshake for the lane's worker, drawn from all waiting,
// whatever their address or the order they came in: each has the same
// chance, however fast its crowd reconnects. NULL when none.
wait_conn *turns_next_late(wait_turns &t);
// Whether any address waits for a turn of kind k.
bool turns_waiting(const wait_turns &t, wait_queue k);
void turns_clear(wait_turns &t);

// The queue a connection joins in its address's turn: for a step of the
// loop when it has no work, else a refused one's (to be told why) ahead of
// all; a TLS handshake's first step (no session yet) starts a login, in
// the lane when the connection is late, and any other work finishes one.
wait_queue wait_queue_of(bool work, bool refused, bool starts_handshake, bool late = false);
