// The wait before login (qd_prelogin.h).
//
// The book: every connection not logged in, by address, from its accept
// (the listener's thread books it) until it logs in or closes, under one
// lock. At the cap the listener asks the address holding the most to give
// up its oldest idle connection, which the loop then closes; the book
// counts such connections until they are closed, and while too many are
// the listeners leave newcomers in the kernel's queue.
//
// The loop, the thread "prelogin", owns the connections that wait for
// bytes (one-shot epoll watches on the non-blocking sockets): it closes
// those whose client left, and reads each request frame into a buffer that
// grows with what came. The work that costs, a TLS handshake's steps and
// the answer to a request, goes to a fixed set of worker threads
// ("login_req"): a connection comes back to the loop after each handshake
// step, and after each answer while it has not logged in; one that logged
// in gets a session thread of its own. The addresses take turns: the
// connections ready for a step of the loop, and the work waiting for a
// worker, are queued by address, and each turn takes one of each address in
// order, so that one address's crowd delays another address's client by
// one piece of work at most each time round. For the workers an address
// stands in one of two rounds: that of work that finishes a login (a later
// handshake step, a request) while it has any, else that of a handshake's
// first step. The first round gets at least half of the turns, and more as
// it holds more of the addresses: a crowd that only ever starts handshakes
// delays a login under way by one piece of work, not by a round of its
// addresses.
//
// The listener and the workers hand connections to the loop through its
// mailbox (in the book, woken by an eventfd); everything else of the loop
// is its thread's own.
#include "libyxd/server/qd_prelogin.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_pool.h"
#include "libyxd/server/qd_server.h"

namespace
{

// How often the login deadlines are looked at.
constexpr int TICK_MS = 100;
// How long the loop gives a refusal's reply (and a TLS session's close).
constexpr int32_t TELL_MS = 20;
// How long a worker gives a reply before login: a client's socket takes one
// at once unless the client stopped reading.
constexpr int32_t REPLY_MS = 200;
// Bytes read from a connection at once.
constexpr size_t READ_PIECE = 16384;
constexpr int EVENTS_PER_WAIT = 256;
// A turn of the loop: at most this many steps, or this long, before it
// looks at its mailbox and the kernel's events again.
constexpr int STEPS_PER_TURN = 256;
constexpr uint64_t TURN_MS = 2;
// Addresses holding the most connections looked at for the one to give way.
constexpr int GIVE_WAY_LOOK = 64;
// How fast an address's count of connections that gave way fades: it
// halves in this time; an address whose count fell below GAVE_FORGOTTEN
// and that holds nothing is forgotten.
constexpr double GAVE_HALF_MS = 2000;
constexpr double GAVE_FORGOTTEN = 0.5;
// Waiting connections after which an empty loop gives its memory back.
constexpr uint32_t TRIM_AFTER = 64;
// The waiting cap's bounds (prelogin_cap_of).
constexpr uint32_t CAP_MIN = 64;
constexpr uint32_t CAP_MAX = 8192;
// Connections chosen to give way and not yet closed, at least.
constexpr uint32_t GIVING_WAY_MIN = 4;
// Worker threads, from the processors this process may run on.
constexpr uint32_t WORKERS_MIN = 2;
constexpr uint32_t WORKERS_MAX = 8;
// What the loop watches a connection for besides what it waits for: the
// client's end, and one report per arming.
constexpr uint32_t WATCH_ALWAYS = EPOLLRDHUP | EPOLLONESHOT;

struct waiter;
struct addr_rec;
struct turn_rec;
using waiter_list = std::list<waiter *>;

// Work a worker does for a connection.
enum class job : uint8_t {
    none,      // new: it waits for its first bytes
    handshake, // a TLS handshake step (hs_result: SSL_STEP_*)
    request,   // the answer to a whole request
};

// A connection waiting to log in.
struct waiter {
    net_conn own{};             // its connection until it has a session
    qd_ctx *session = nullptr;  // its session, made with its first whole request
    char ip[QD_IP_SIZE] = "";
    bool tls = false;
    bool handshaken = false;
    uint64_t accept_ms = 0;     // os clock: the login deadline runs from it
    std::vector<uint8_t> frame; // the request so far
    size_t want = YX_FRAME_HEAD_SIZE; // its whole size once its head is in
    job work = job::none;             // with a worker, or back from one
    int32_t hs_result = SSL_STEP_FAILED;

    // The book's, under its lock.
    addr_rec *addr = nullptr;
    waiter_list::iterator idle_at; // in addr->idle
    bool idle = false;             // in the loop's hands: it may give way
    bool in_mail = false;          // in the loop's mailbox
    bool giving_way = false;       // chosen to give way; no longer counted

    // The loop's own.
    turn_rec *turn = nullptr;
    waiter_list::iterator loop_at; // in g_loop.all
    bool in_loop = false;
    waiter_list::iterator queue_at; // in one of its turn's queues
    waiter_list *queue = nullptr;
    bool registered = false; // its socket is in the epoll set
    uint32_t seen = 0;       // events reported since its last step

    net_conn *conn() { return session ? &session->nc : &own; }
    int fd() { return static_cast<int>(conn()->handle - 1); }
};

// ---- the book ----

struct addr_rec {
    std::string ip;
    uint32_t held = 0;    // its waiting connections, counted
    waiter_list idle;     // those in the loop's hands, oldest first
    double gave = 0;      // connections it gave way lately (halved every GAVE_HALF_MS)
    uint64_t gave_ms = 0; // when gave was last counted

    // gave as it stands at now.
    double gave_at(uint64_t now) const
    {
        return now > gave_ms ? gave * std::exp2(-double(now - gave_ms) / GAVE_HALF_MS) : gave;
    }
};

// The addresses by how many connections they hold, the most first.
struct by_held {
    bool operator()(const addr_rec *a, const addr_rec *b) const
    {
        return a->held != b->held ? a->held > b->held : a < b;
    }
};

struct book_state {
    std::mutex mu;
    bool open = false;
    uint32_t cap = CAP_MAX;
    uint32_t count = 0;      // waiting connections
    uint32_t giving_way = 0; // chosen to give way, not yet closed
    std::unordered_map<std::string, std::unique_ptr<addr_rec>> addrs;
    std::set<addr_rec *, by_held> busiest;
    // The loop's mailbox: connections handed in, connections it must close
    // (chosen to give way while in its hands), requests the workers ended.
    std::vector<waiter *> mail;
    std::vector<waiter *> to_close;
    uint32_t answered = 0;
    bool woken = false;             // the eventfd was written and the loop has not looked yet
    std::atomic<uint32_t> shown{0}; // count, for prelogin_waiting
    std::atomic<bool> room{true};   // prelogin_has_room, kept as the counts change
};

book_state g_book;

// Room for one more connection to give way: the loop is not behind with
// the closes it was asked for.
bool may_give_way_locked()
{
    return g_book.giving_way < prelogin_held_most(g_book.cap) - g_book.cap;
}

// What others read without the lock follows the counts.
void counts_changed_locked()
{
    g_book.shown = g_book.count;
    g_book.room = !g_book.open || g_book.count < g_book.cap || may_give_way_locked();
}

void held_set_locked(addr_rec *a, uint32_t held)
{
    g_book.busiest.erase(a);
    a->held = held;
    if (held) g_book.busiest.insert(a);
}

void idle_set_locked(waiter *w, bool on)
{
    if (w->idle == on) return;
    if (on)
        w->idle_at = w->addr->idle.insert(w->addr->idle.end(), w);
    else
        w->addr->idle.erase(w->idle_at);
    w->idle = on;
}

// Forgets an address that holds nothing and has not given way lately.
void drop_addr_if_empty_locked(addr_rec *a, uint64_t now)
{
    if (a->held == 0 && a->idle.empty() && a->gave_at(now) < GAVE_FORGOTTEN)
        g_book.addrs.erase(a->ip);
}

// The addresses that hold nothing and have not given way lately, forgotten.
void forget_quiet_addrs_locked(uint64_t now)
{
    for (auto it = g_book.addrs.begin(); it != g_book.addrs.end();) {
        const addr_rec *a = it->second.get();
        if (a->held == 0 && a->idle.empty() && a->gave_at(now) < GAVE_FORGOTTEN)
            it = g_book.addrs.erase(it);
        else
            ++it;
    }
}

// A new connection counts: the caller hands it to the loop.
void book_add_locked(waiter *w)
{
    auto &slot = g_book.addrs[w->ip];
    if (!slot) {
        slot = std::make_unique<addr_rec>();
        slot->ip = w->ip;
    }
    w->addr = slot.get();
    held_set_locked(w->addr, w->addr->held + 1);
    idle_set_locked(w, true);
    ++g_book.count;
    counts_changed_locked();
}

// The connection no longer waits (it logged in or is closed).
void book_leave_locked(waiter *w)
{
    if (w->giving_way) {
        // It no longer counted; now it holds no descriptor either.
        w->giving_way = false;
        g_book.giving_way--;
        counts_changed_locked();
        auto &tc = g_book.to_close;
        tc.erase(std::remove(tc.begin(), tc.end(), w), tc.end());
        return;
    }
    if (!w->addr) return;
    idle_set_locked(w, false);
    held_set_locked(w->addr, w->addr->held - 1);
    drop_addr_if_empty_locked(w->addr, os_clock_ms());
    w->addr = nullptr;
    --g_book.count;
    counts_changed_locked();
}

void book_leave(waiter *w)
{
    std::lock_guard<std::mutex> g(g_book.mu);
    book_leave_locked(w);
}

// The waiting cap: the oldest idle connection of the address holding the
// most stops counting and is handed to the loop to close; NULL when none
// may give way (every connection with a worker, or the loop behind with
// the closes it was asked for).
waiter *give_way_locked()
{
    if (!may_give_way_locked()) return nullptr;
    // The address holding the most gives way; one that gave way lately
    // counts as holding one more, so that a crowd whose connections come
    // and go, evened out by giving way, does not leave a client with a
    // login or two under way holding the most. Of equals, the one that gave
    // way the most lately, then the one whose idle connection is the oldest.
    const uint64_t now = os_clock_ms();
    addr_rec *a = nullptr;
    double a_gave = 0;
    uint32_t a_weight = 0;
    int looked = 0;
    for (addr_rec *b : g_book.busiest) {
        if (b->idle.empty()) continue;
        if (a && (b->held + 1 < a_weight || ++looked >= GIVE_WAY_LOOK)) break;
        double b_gave = b->gave_at(now);
        uint32_t b_weight = b->held + (b_gave >= 1 ? 1 : 0);
        if (!a || b_weight > a_weight || (b_weight == a_weight && b_gave > a_gave) ||
            (b_weight == a_weight && b_gave == a_gave &&
             b->idle.front()->accept_ms < a->idle.front()->accept_ms)) {
            a = b;
            a_gave = b_gave;
            a_weight = b_weight;
        }
    }
    if (a) {
        a->gave = a_gave + 1;
        a->gave_ms = now;
        waiter *w = a->idle.front();
        idle_set_locked(w, false);
        held_set_locked(a, a->held - 1);
        drop_addr_if_empty_locked(a, now);
        w->addr = nullptr;
        --g_book.count;
        w->giving_way = true;
        g_book.giving_way++;
        counts_changed_locked();
        // One in the mailbox is closed as the loop takes it; one in the
        // loop's hands is closed from this list.
        if (!w->in_mail) g_book.to_close.push_back(w);
        return w;
    }
    return nullptr;
}

// ---- the loop ----

// What an address's connection waits for: a step of the loop, or a
// worker's work that finishes a login or that starts a handshake.
enum queue_kind : uint8_t { Q_READY, Q_FINISHING, Q_STARTING, Q_KINDS };

struct turn_rec;
using turn_ring = std::list<turn_rec *>;

// An address's turn: its connections queued by what they wait for, and in
// which rounds of addresses it stands. Of the workers' two rounds it stands
// in one at most: that of work that finishes a login while it has any.
struct turn_rec {
    std::string ip;
    uint32_t refs = 0; // waiters of the address in the loop's hands
    waiter_list queue[Q_KINDS];
    bool in_ring[Q_KINDS] = {};
    turn_ring::iterator ring_at[Q_KINDS];
    bool last_finished = false; // its last work finished a login

    bool idle() const
    {
        if (refs) return false;
        for (int k = 0; k < Q_KINDS; k++)
            if (!queue[k].empty() || in_ring[k]) return false;
        return true;
    }
};

struct loop_state {
    int ep = -1;
    int wake = -1;
    os_thread *thread = nullptr;
    std::atomic<bool> stop{false};
    ssl_srv_conf *tls = nullptr;
    waiter_list all; // every connection in the loop's hands
    std::unordered_map<std::string, std::unique_ptr<turn_rec>> turns;
    turn_ring rings[Q_KINDS]; // the addresses in each round
    // How far each of the workers' rounds is on: the one behind goes next.
    double pass[Q_KINDS] = {};
    uint32_t with_workers = 0; // work handed to the workers, not yet done
    uint32_t peak = 0;         // the most waiting since the loop was last empty
};

loop_state g_loop;

// ---- the workers ----

struct worker_pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<waiter *> queue;
    bool stop = false;
    std::vector<os_thread *> threads;
};

worker_pool g_work;

void wake_loop_locked()
{
    if (g_book.woken) return;
    g_book.woken = true;
    uint64_t one = 1;
    (void)!write(g_loop.wake, &one, sizeof(one));
}

// ---- the connection's side ----

// The refusal reply (errno QD_REFUSED_ERRNO, errno_str text) as a frame
// into b: its start and length, or nullptr.
uint8_t *refusal_frame(blob_buf *b, const char *text, size_t *len)
{
    if (blob_buffer_reset(b, BLOBMSG_TYPE_TABLE) != 0 ||
        blobmsg_add_u32(b, "errno", (uint32_t)QD_REFUSED_ERRNO) != 0 ||
        blobmsg_add_string(b, "errno_str", text) != 0)
        return nullptr;
    auto *p = reinterpret_cast<uint8_t *>(blob_buffer_root(b)) - YX_FRAME_ROOT_WORD;
    yx_frame_put_prefix(p, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
    *len = blob_buffer_len(b) + YX_FRAME_ROOT_WORD;
    return p;
}

// A plain connection's write side is shut and what the client still sent
// is read away, so that the close is an orderly one and a reply sent
// before it is not lost to a reset.
void shut_for_close(int fd)
{
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; i++) {
    }
}

bool client_gone(int fd);
void drop_gone(int fd);

// Sends the refusal reply where the protocol has a place for it: on yxp,
// and on yxps once the TLS handshake is done.
void tell_refused(waiter *w, const char *limit, int32_t cap)
{
    char text[96];
    qd_refusal_format(limit, cap, text, sizeof(text));
    qd_refusal_log(w->ip, text);
    // Over TLS the text needs the handshake; a client that left hears
    // nothing.
    if ((w->tls && !w->handshaken) || client_gone(w->fd())) return;
    blob_buf b{};
    net_conn *nc = w->conn();
    size_t len = 0;
    if (uint8_t *p = refusal_frame(&b, text, &len)) {
        nc->timeout = TELL_MS;
        (void)net_write(nc, p, len);
    }
    blob_buffer_release(&b);
    if (!nc->ssl) shut_for_close(w->fd());
}

// Closes a connection and frees its record (a session's through the pool);
// the caller took it out of the loop's hands, and out of the book.
void close_conn(waiter *w, bool gone = false)
{
    if (w->session) {
        w->session->nc.timeout = TELL_MS;
        ctx_free_fix(w->session);
    } else if (w->own.ssl && !gone) {
        w->own.timeout = TELL_MS;
        net_close(&w->own);
    } else {
        // Nothing to end first: the socket just goes.
        if (w->own.ssl) net_ssl_ctx_free(w->own.ssl);
        if (gone)
            drop_gone(w->fd());
        else
            os_socket_exit(static_cast<os_socket>(w->own.handle));
    }
    delete w;
}

// ---- the loop's bookkeeping ----

turn_rec *turn_of(const char *ip)
{
    auto &slot = g_loop.turns[ip];
    if (!slot) {
        slot = std::make_unique<turn_rec>();
        slot->ip = ip;
    }
    return slot.get();
}

void work_round_fix(turn_rec *t);

void unqueue(waiter *w)
{
    if (!w->queue) return;
    const bool work = w->queue != &w->turn->queue[Q_READY];
    w->queue->erase(w->queue_at);
    w->queue = nullptr;
    if (work) work_round_fix(w->turn);
}

// The loop holds the connection from here.
void loop_take(waiter *w)
{
    w->turn = turn_of(w->ip);
    w->turn->refs++;
    w->loop_at = g_loop.all.insert(g_loop.all.end(), w);
    w->in_loop = true;
}

// The loop lets go of the connection (to a worker, or to be closed).
void loop_release(waiter *w)
{
    if (!w->in_loop) return;
    unqueue(w);
    g_loop.all.erase(w->loop_at);
    w->in_loop = false;
    turn_rec *t = w->turn;
    w->turn = nullptr;
    --t->refs;
    if (t->idle()) g_loop.turns.erase(t->ip);
}

// Closes a connection the loop holds, told why first when limit is given;
// gone: its client left.
void close_waiter(waiter *w, const char *limit = nullptr, int32_t cap = 0, bool gone = false)
{
    if (limit) tell_refused(w, limit, cap);
    // A client that stopped reading never holds the loop in the close.
    if (w->conn()->ssl) ssl_session_end_now(w->conn()->ssl);
    if (w->registered) epoll_ctl(g_loop.ep, EPOLL_CTL_DEL, w->fd(), nullptr);
    loop_release(w);
    book_leave(w);
    close_conn(w, gone);
}

// Watches the socket for events (besides the client's end), once.
bool arm(waiter *w, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | WATCH_ALWAYS;
    ev.data.ptr = w;
    int op = w->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(g_loop.ep, op, w->fd(), &ev) != 0) {
        log_error("ip=[%s] epoll_ctl: %s", w->ip, strerror(errno));
        return false;
    }
    w->registered = true;
    return true;
}

void ring_join(turn_rec *t, queue_kind k)
{
    t->ring_at[k] = g_loop.rings[k].insert(g_loop.rings[k].end(), t);
    t->in_ring[k] = true;
}

void ring_leave(turn_rec *t, queue_kind k)
{
    g_loop.rings[k].erase(t->ring_at[k]);
    t->in_ring[k] = false;
}

// The workers' round the address belongs in (Q_KINDS: none).
queue_kind work_round_of(const turn_rec *t)
{
    if (!t->queue[Q_FINISHING].empty()) return Q_FINISHING;
    if (!t->queue[Q_STARTING].empty()) return Q_STARTING;
    return Q_KINDS;
}

// Puts the address at the end of the workers' round it belongs in, unless
// it stands there already: every change to its work queues ends here, so
// that an address stands in a round only while it has work of that kind.
void work_round_fix(turn_rec *t)
{
    const queue_kind want = work_round_of(t);
    for (queue_kind k : {Q_FINISHING, Q_STARTING})
        if (t->in_ring[k] && k != want) ring_leave(t, k);
    if (want != Q_KINDS && !t->in_ring[want]) ring_join(t, want);
}

// Queues the connection for its address's next turn: of the loop's steps,
// or (work) of the workers.
void enqueue(waiter *w, bool work)
{
    if (w->queue) return;
    turn_rec *t = w->turn;
    const queue_kind k = !work                                          ? Q_READY
                         : w->work == job::handshake && !w->conn()->ssl ? Q_STARTING
                                                                        : Q_FINISHING;
    waiter_list &q = t->queue[k];
    w->queue_at = q.insert(q.end(), w);
    w->queue = &q;
    if (k == Q_READY) {
        if (!t->in_ring[k]) ring_join(t, k);
    } else {
        work_round_fix(t);
    }
}

// The next connection for a step of the loop, the addresses one after
// another; NULL when none.
waiter *next_step()
{
    auto &ring = g_loop.rings[Q_READY];
    while (!ring.empty()) {
        turn_rec *t = ring.front();
        ring_leave(t, Q_READY);
        waiter_list &q = t->queue[Q_READY];
        if (q.empty()) {
            if (t->idle()) g_loop.turns.erase(t->ip);
            continue;
        }
        waiter *w = q.front();
        unqueue(w);
        if (!q.empty()) ring_join(t, Q_READY);
        return w;
    }
    return nullptr;
}

// Which of the workers' rounds goes next. The round of work that finishes
// a login gets at least half of the turns, and more as it holds more of
// the addresses: each address gets as many turns as any other, but a
// crowd that only ever starts handshakes delays a login under way by one
// piece of work, not by a round of its addresses.
queue_kind next_round()
{
    const double fin = (double)g_loop.rings[Q_FINISHING].size();
    const double start = (double)g_loop.rings[Q_STARTING].size();
    double *pass = g_loop.pass;
    if (fin == 0 && start == 0) return Q_KINDS;
    if (fin == 0 || start == 0) {
        // The empty round saves up no turns meanwhile.
        pass[Q_FINISHING] = pass[Q_STARTING] = 0;
        return fin ? Q_FINISHING : Q_STARTING;
    }
    const double fin_share = std::max(0.5, fin / (fin + start));
    const queue_kind k = pass[Q_FINISHING] <= pass[Q_STARTING] ? Q_FINISHING : Q_STARTING;
    pass[k] += 1.0 / (k == Q_FINISHING ? fin_share : 1.0 - fin_share);
    const double behind = std::min(pass[Q_FINISHING], pass[Q_STARTING]);
    pass[Q_FINISHING] -= behind;
    pass[Q_STARTING] -= behind;
    return k;
}

// The next connection for a worker; NULL when none. An address in the
// round of work that finishes logins gives that and work that starts a
// handshake in turn.
waiter *next_work()
{
    const queue_kind k = next_round();
    if (k == Q_KINDS) return nullptr;
    turn_rec *t = g_loop.rings[k].front();
    const queue_kind from =
        k == Q_FINISHING && t->last_finished && !t->queue[Q_STARTING].empty() ? Q_STARTING : k;
    t->last_finished = from == Q_FINISHING;
    ring_leave(t, k);
    waiter *w = t->queue[from].front();
    unqueue(w); // the address to its round's end, while it has more
    return w;
}

// The whole size of the request frame whose head is head, or 0 when it is
// none a connection that has not logged in may send.
size_t frame_size(const uint8_t *head)
{
    if (!yx_frame_magic_ok(head)) return 0;
    size_t len = yx_frame_root_len(head + YX_FRAME_ROOT_WORD);
    if (len == 0) return 0;
    size_t padded = len < 4 ? 4 : (len + 3) & ~static_cast<size_t>(3);
    if (padded > QD_PRELOGIN_MAX_MSG) return 0;
    return padded + YX_FRAME_HEAD_SIZE - YX_FRAME_ROOT_WORD;
}

// Whether the client has ended its side of the connection (its last bytes
// may still be unread).
bool client_gone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Whether the socket holds a whole request frame, not yet read.
bool whole_request_queued(int fd)
{
    uint8_t head[YX_FRAME_HEAD_SIZE];
    int queued = 0;
    if (recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT) != (ssize_t)sizeof(head))
        return false;
    size_t want = frame_size(head);
    return want > 0 && ioctl(fd, FIONREAD, &queued) == 0 && (size_t)queued >= want;
}

// Closes the socket of a client that left: a reset, which frees the
// connection at once, where an orderly end would wait for an answer no one
// gives.
void drop_gone(int fd)
{
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    close(fd);
}

// ---- the rules ----

// max_clients, asked before a request goes to a worker.
bool max_clients_reached(int32_t maxc)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return pool_max_clients_full_locked(maxc);
}

// The login deadline: connections in the loop's hands whose time is up are
// closed.
void close_late(uint64_t now)
{
    std::vector<waiter *> late;
    for (waiter *w : g_loop.all)
        if (qd_login_ms_left(w->accept_ms, now) == 0) late.push_back(w);
    for (waiter *w : late) {
        log_debug("ip=[%s] login timeout", w->ip);
        close_waiter(w);
    }
}

// A whole request: the connection becomes a session (or is one already)
// and waits for a worker, unless max_clients refuses it.
void request_whole(waiter *w)
{
    int32_t maxc = g_qd_conf.max_clients;
    if (max_clients_reached(maxc)) {
        close_waiter(w, QD_MAX_CLIENTS_LIMIT, maxc);
        return;
    }
    qd_ctx *ctx = w->session;
    if (!ctx) {
        ctx = qd_ctx_new(false);
        if (!ctx) {
            log_error("malloc_ctx error");
            close_waiter(w);
            return;
        }
        str_safecopy_trunc(ctx->ip, sizeof(ctx->ip), w->ip);
        ctx->tls = w->tls;
        ctx->conf = &g_qd_conf;
        ctx->accept_ms = w->accept_ms;
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (!g_qd_pool.alive || !pool_insert_locked(ctx)) {
            qd_ctx_free(ctx);
            close_waiter(w);
            return;
        }
        // The connection, and a TLS session with it, moves into the record.
        net_conn_move(&ctx->nc, &w->own);
        w->session = ctx;
        pool_set_share_locked(ctx, QD_SHARE_WAITING);
    }
    memcpy(ctx->rx_buf, w->frame.data(), w->frame.size());
    ctx->rx_pos = 0;
    ctx->rx_end = w->frame.size();
    w->frame.clear();
    w->want = YX_FRAME_HEAD_SIZE;
    w->work = job::request;
    enqueue(w, true);
}

// Moves a connection on as far as what came lets it: a TLS handshake's next
// step goes to a worker; the request frame is read here, and a whole one
// waits for a worker too.
void step(waiter *w)
{
    net_conn *nc = w->conn();
    uint32_t seen = w->seen;
    w->seen = 0;
    if (w->tls && !w->handshaken) {
        // A client that ended its side before its handshake did can never
        // finish it: it costs none (its bytes came with its close).
        if ((seen & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || client_gone(w->fd())) {
            close_waiter(w, nullptr, 0, true);
            return;
        }
        if (!nc->ssl) {
            // The TLS session begins with the client's first bytes: a client
            // that connects and leaves costs none.
            char b;
            ssize_t r = recv(w->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!arm(w, EPOLLIN)) close_waiter(w);
                return;
            }
            if (r <= 0 || !g_loop.tls) {
                close_waiter(w);
                return;
            }
        }
        w->work = job::handshake;
        enqueue(w, true);
        return;
    }
    uint8_t piece[READ_PIECE];
    while (w->frame.size() < w->want) {
        size_t ask = std::min(w->want - w->frame.size(), sizeof(piece));
        int32_t n;
        if (nc->ssl) {
            n = ssl_session_read_now(nc->ssl, piece, ask);
        } else {
            ssize_t r = recv(w->fd(), piece, ask, MSG_DONTWAIT);
            n = r > 0                                                          ? (int32_t)r
                : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0
                                                                               : -1;
        }
        if (n < 0) {
            close_waiter(w);
            return;
        }
        if (n == 0) {
            if (!arm(w, EPOLLIN)) close_waiter(w);
            return;
        }
        w->frame.insert(w->frame.end(), piece, piece + n);
        if (w->want == YX_FRAME_HEAD_SIZE && w->frame.size() == YX_FRAME_HEAD_SIZE) {
            w->want = frame_size(w->frame.data());
            if (w->want == 0) {
                log_error("ip=[%s] no request frame before login", w->ip);
                close_waiter(w);
                return;
            }
        }
    }
    request_whole(w);
}

// A connection from the mailbox: a new one takes its first step; one back
// from a worker goes on from where the work left it.
void join(waiter *w)
{
    loop_take(w);
    job done = w->work;
    w->work = job::none;
    if (done == job::request) {
        // Read at once: its TLS session may hold what the client sent
        // meanwhile.
        enqueue(w, false);
        return;
    }
    if (done == job::handshake) {
        int32_t s = w->hs_result;
        if (s == SSL_STEP_FAILED) {
            close_waiter(w);
        } else if (s == SSL_STEP_DONE) {
            w->handshaken = true;
            enqueue(w, false);
        } else if (!arm(w, s == SSL_STEP_WANT_WRITE ? EPOLLOUT : EPOLLIN)) {
            close_waiter(w);
        }
        return;
    }
    // What it brought already is taken at once (a client that came and went
    // costs no watch).
    enqueue(w, false);
}

// Takes what the mailbox holds: connections handed in, connections to
// close for the cap (those handed in that were chosen meanwhile among
// them), requests the workers ended.
void take_mail()
{
    std::vector<waiter *> in, out;
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        for (waiter *w : g_book.mail) {
            w->in_mail = false;
            (w->giving_way ? out : in).push_back(w);
        }
        g_book.mail.clear();
        out.insert(out.end(), g_book.to_close.begin(), g_book.to_close.end());
        g_book.to_close.clear();
        g_loop.with_workers -= std::min(g_loop.with_workers, g_book.answered);
        g_book.answered = 0;
        g_book.woken = false;
        g_loop.peak = std::max(g_loop.peak, g_book.count);
    }
    for (waiter *w : in)
        join(w);
    for (waiter *w : out)
        close_waiter(w, QD_WAITING_LIMIT, (int32_t)g_book.cap);
}

// A turn of steps, the addresses one after another.
void steps_in_turn()
{
    uint64_t start = os_clock_ms();
    for (int i = 0; i < STEPS_PER_TURN; i++) {
        waiter *w = next_step();
        if (!w) return;
        step(w);
        if (os_clock_ms() - start >= TURN_MS) return;
    }
}

// Work to the idle workers, the addresses one after another.
void work_to_workers()
{
    const uint32_t workers = (uint32_t)g_work.threads.size();
    while (g_loop.with_workers < workers) {
        waiter *w = next_work();
        if (!w) return;
        {
            std::lock_guard<std::mutex> g(g_book.mu);
            // Chosen to give way meanwhile: closed from the mailbox.
            if (w->giving_way) continue;
            idle_set_locked(w, false);
        }
        loop_release(w);
        g_loop.with_workers++;
        std::lock_guard<std::mutex> g(g_work.mu);
        g_work.queue.push_back(w);
        g_work.cv.notify_one();
    }
}

bool work_waits()
{
    const auto &r = g_loop.rings;
    return !r[Q_READY].empty() || ((!r[Q_FINISHING].empty() || !r[Q_STARTING].empty()) &&
                                   g_loop.with_workers < g_work.threads.size());
}

void *loop_main(void *)
{
    epoll_event ev[EVENTS_PER_WAIT];
    uint64_t next_tick = os_clock_ms() + TICK_MS;
    while (!g_loop.stop.load()) {
        int n = epoll_wait(g_loop.ep, ev, EVENTS_PER_WAIT, work_waits() ? 0 : TICK_MS);
        for (int i = 0; i < n; i++) {
            if (!ev[i].data.ptr) {
                uint64_t v;
                (void)!read(g_loop.wake, &v, sizeof(v));
                continue;
            }
            auto *w = static_cast<waiter *>(ev[i].data.ptr);
            w->seen |= ev[i].events;
            enqueue(w, false);
        }
        take_mail();
        steps_in_turn();
        work_to_workers();
        uint64_t now = os_clock_ms();
        if (now >= next_tick) {
            close_late(now);
            next_tick = now + TICK_MS;
            {
                std::lock_guard<std::mutex> g(g_book.mu);
                forget_quiet_addrs_locked(now);
            }
            // The handshakes and buffers of a crowd that is gone: their
            // memory goes back to the system, not only to the allocator.
            if (g_loop.all.empty() && g_loop.with_workers == 0 && g_loop.peak >= TRIM_AFTER &&
                prelogin_waiting() == 0) {
                malloc_trim(0);
                g_loop.peak = 0;
            }
        }
    }
    return nullptr;
}

// ---- a worker ----

// The connection goes back to the loop (the work done), or, when the loop
// is gone, is dropped.
void back_to_loop(waiter *w)
{
    std::lock_guard<std::mutex> g(g_book.mu);
    g_book.answered++;
    if (g_book.open) {
        idle_set_locked(w, true);
        w->in_mail = true;
        g_book.mail.push_back(w);
        wake_loop_locked();
        return;
    }
    // A session's record stays to the pool, which frees it.
    book_leave_locked(w);
    if (!w->session) {
        w->own.timeout = TELL_MS;
        net_close(&w->own);
    }
    delete w;
}

// A TLS handshake's next step, as far as the non-blocking socket lets it;
// none for a client that left meanwhile.
void handshake_step(waiter *w)
{
    net_conn *nc = w->conn();
    w->hs_result = SSL_STEP_FAILED;
    if (!client_gone(w->fd())) {
        if (!nc->ssl) nc->ssl = ssl_srv_begin(g_loop.tls, nc);
        if (nc->ssl) w->hs_result = ssl_srv_step(nc->ssl);
    }
    back_to_loop(w);
}

// Answers one request of a connection not logged in. A session that logged
// in goes on on a thread of its own; one still waiting goes back to the
// loop.
void answer(waiter *w)
{
    qd_ctx *ctx = w->session;
    int32_t left = qd_login_ms_left(ctx->accept_ms, os_clock_ms());
    bool ended = true;
    if (left > 0) {
        ctx->nc.timeout = std::min(left, REPLY_MS);
        int32_t code = 0;
        ended = srv_recv_request(ctx, &code) != SRV_RECV_OK || srv_dispatch(ctx, code) != 0;
    } else {
        log_debug("ip=[%s] login timeout", w->ip);
    }
    if (!ended && !ctx->authed) {
        back_to_loop(w);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        book_leave_locked(w);
        g_book.answered++;
        if (g_book.open) wake_loop_locked();
    }
    if (!ended) {
        // Logged in: the connection leaves the loop's watch for good.
        epoll_ctl(g_loop.ep, EPOLL_CTL_DEL, w->fd(), nullptr);
        ctx->nc.timeout = g_qd_conf.read_timeout;
        if (srv_start_thread_work(ctx) < 0) ctx_free_fix(ctx);
    } else {
        ctx->nc.timeout = TELL_MS;
        ctx_free_fix(ctx);
    }
    delete w;
}

void *worker_main(void *)
{
    for (;;) {
        waiter *w;
        {
            std::unique_lock<std::mutex> g(g_work.mu);
            g_work.cv.wait(g, [] { return g_work.stop || !g_work.queue.empty(); });
            if (g_work.stop) return nullptr; // what is queued is dropped by the stop
            w = g_work.queue.front();
            g_work.queue.pop_front();
        }
        if (w->work == job::handshake)
            handshake_step(w);
        else
            answer(w);
    }
}

uint32_t workers_wanted()
{
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : os_cpu_count();
    return std::clamp<uint32_t>((uint32_t)std::max(n, 1), WORKERS_MIN, WORKERS_MAX);
}

// Drops a connection at the stop: a session's record stays to the pool.
void discard(waiter *w)
{
    if (!w->session) {
        w->own.timeout = TELL_MS;
        net_close(&w->own);
    }
    delete w;
}

void stop_workers()
{
    {
        std::lock_guard<std::mutex> g(g_work.mu);
        g_work.stop = true;
        g_work.cv.notify_all();
    }
    for (os_thread *t : g_work.threads) {
        os_thread_wait(t, -1, nullptr);
        os_thread_free(t);
    }
    g_work.threads.clear();
    std::lock_guard<std::mutex> g(g_work.mu);
    for (waiter *w : g_work.queue)
        discard(w);
    g_work.queue.clear();
    g_work.stop = false;
}

void close_fds()
{
    if (g_loop.ep >= 0) close(g_loop.ep);
    if (g_loop.wake >= 0) close(g_loop.wake);
    g_loop.ep = g_loop.wake = -1;
}

} // namespace

uint32_t prelogin_cap_of(uint64_t open_files)
{
    uint64_t c = open_files / 8;
    return (uint32_t)std::clamp<uint64_t>(c, CAP_MIN, CAP_MAX);
}

uint32_t prelogin_held_most(uint32_t cap)
{
    return cap + std::max(cap / 20, GIVING_WAY_MIN);
}

int32_t qd_login_ms_left(uint64_t accept_ms, uint64_t now)
{
    uint64_t rt = (uint64_t)std::max(g_qd_conf.read_timeout, 1);
    uint64_t end = accept_ms + rt;
    return now >= end ? 0 : (int32_t)std::min<uint64_t>(end - now, INT32_MAX);
}

int32_t prelogin_start(ssl_srv_conf *tls, uint32_t cap)
{
    std::lock_guard<std::mutex> g(g_book.mu);
    if (g_book.open) return 0;
    g_loop.ep = epoll_create1(EPOLL_CLOEXEC);
    g_loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (g_loop.ep < 0 || g_loop.wake < 0 ||
        epoll_ctl(g_loop.ep, EPOLL_CTL_ADD, g_loop.wake, &ev) != 0) {
        log_error("prelogin loop: %s", strerror(errno));
        close_fds();
        return -1;
    }
    g_loop.tls = tls;
    g_loop.stop = false;
    g_loop.with_workers = 0;
    g_book.cap = std::max<uint32_t>(cap, 1);
    g_book.woken = false;
    uint32_t workers = workers_wanted();
    for (uint32_t i = 0; i < workers; i++) {
        os_thread *t = os_thread_init("login_req", worker_main, nullptr, 0);
        if (!t) break;
        g_work.threads.push_back(t);
    }
    if (!g_work.threads.empty()) g_loop.thread = os_thread_init("prelogin", loop_main, nullptr, 0);
    if (!g_loop.thread) {
        log_error("os_thread_init prelogin failed");
        stop_workers();
        close_fds();
        return -1;
    }
    g_book.open = true;
    counts_changed_locked();
    log_info("connections waiting to log in at most %u, answered by %zu workers", g_book.cap,
             g_work.threads.size());
    return 0;
}

void prelogin_stop()
{
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        if (!g_book.open) return;
        g_book.open = false;
        counts_changed_locked();
        g_loop.stop = true;
        uint64_t one = 1;
        (void)!write(g_loop.wake, &one, sizeof(one));
    }
    os_thread_wait(g_loop.thread, -1, nullptr);
    os_thread_free(g_loop.thread);
    g_loop.thread = nullptr;
    // A worker that ends its request now finds the book closed and leaves
    // the record to the pool.
    stop_workers();
    std::lock_guard<std::mutex> g(g_book.mu);
    for (waiter *w : g_book.mail)
        discard(w);
    g_book.mail.clear();
    g_book.to_close.clear(); // all of them in the loop's hands, below
    for (waiter *w : g_loop.all)
        discard(w);
    g_loop.all.clear();
    g_loop.turns.clear();
    for (auto &ring : g_loop.rings)
        ring.clear();
    g_loop.pass[Q_FINISHING] = g_loop.pass[Q_STARTING] = 0;
    g_book.addrs.clear();
    g_book.busiest.clear();
    g_book.count = g_book.giving_way = g_book.answered = 0;
    counts_changed_locked();
    close_fds();
}

int32_t prelogin_add(os_socket sock, const char *ip, bool tls)
{
    const int fd = static_cast<int>(sock - 1);
    // A client that left before its accept costs nothing more, unless a
    // whole request of its own is there to answer: a TLS client can never
    // end its handshake (a flood of ClientHellos, each closed at once).
    if (client_gone(fd) && (tls || !whole_request_queued(fd))) {
        drop_gone(fd);
        return -1;
    }
    auto *w = new (std::nothrow) waiter();
    if (!w) {
        os_socket_exit(sock);
        return -1;
    }
    w->own.type = NET_SOCK_TYPE;
    w->own.handle = sock;
    str_safecopy_trunc(w->ip, sizeof(w->ip), ip ? ip : "");
    w->tls = tls;
    w->accept_ms = os_clock_ms();
    int32_t refused_cap = -1;
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        if (g_book.open && (g_book.count < g_book.cap || give_way_locked())) {
            book_add_locked(w);
            w->in_mail = true;
            g_book.mail.push_back(w);
            wake_loop_locked();
            return 0;
        }
        if (g_book.open) refused_cap = (int32_t)g_book.cap;
    }
    // Nothing may give way yet: the newcomer is refused.
    if (refused_cap >= 0) {
        char text[96];
        qd_refusal_format(QD_WAITING_LIMIT, refused_cap, text, sizeof(text));
        qd_refusal_log(w->ip, text);
        if (!tls) prelogin_tell_plain(fd, QD_WAITING_LIMIT, refused_cap);
    }
    w->own.timeout = TELL_MS;
    net_close(&w->own);
    delete w;
    return -1;
}

bool prelogin_has_room()
{
    return g_book.room.load(std::memory_order_relaxed);
}

void prelogin_tell_plain(int fd, const char *limit, int32_t cap)
{
    char text[96];
    qd_refusal_format(limit, cap, text, sizeof(text));
    blob_buf b{};
    size_t len = 0;
    // All of it fits an empty socket's send buffer; what does not is lost
    // rather than waited for.
    if (uint8_t *p = refusal_frame(&b, text, &len))
        (void)send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    blob_buffer_release(&b);
    shut_for_close(fd);
}

uint32_t prelogin_waiting()
{
    return g_book.shown.load();
}

uint32_t prelogin_workers()
{
    std::lock_guard<std::mutex> g(g_book.mu);
    return g_book.open ? (uint32_t)g_work.threads.size() : 0;
}

void qd_refusal_format(const char *limit, int32_t cap, char *out, size_t size)
{
    if (!out || !size) return;
    str_sprintf_s(out, size, "%s [%s=%d]", SOCK_BUSY_TEXT, limit ? limit : QD_WAITING_LIMIT, cap);
}

void qd_refusal_log(const char *ip, const char *text)
{
    if (qd_refusal_log_ok()) log_warn("cli_ip=[%s] error: %s", ip ? ip : "", text);
}
