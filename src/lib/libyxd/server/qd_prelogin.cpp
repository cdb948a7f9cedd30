// The wait before login (qd_prelogin.h); its rules are in
// qd_prelogin_policy.h.
//
// The book: every connection not logged in, by address, from its accept
// (the listener's thread books it) until it logs in or closes, under one
// lock, with each one's fate, how far it has come and whose turn it is:
// before it takes one for waiting on its client, the book looks at its
// socket (unread_of), so that bytes the loop has not read yet count as the
// server's turn. At the cap the listener has the book choose one to give
// way (wait_admit), which the loop then tells why and closes; the book
// counts such connections until they are closed, and while too many are
// (or none may give way) the listeners leave newcomers in the kernel's
// queue.
//
// The loop, the thread "prelogin", owns the connections that wait for
// bytes (one-shot epoll watches on the non-blocking sockets): it closes
// those whose client left, and reads each request frame into a buffer that
// grows with what came. The work that costs, a TLS handshake's steps and
// the answer to a request, goes to a fixed set of worker threads
// ("login_req"): a connection comes back to the loop after each handshake
// step, and after each answer while it has not logged in; one that logged
// in gets a session thread of its own. The addresses take turns, for the
// loop's steps and for the workers' work (qd_prelogin_policy.h).
//
// A connection chosen to give way over TLS ends its handshake first when
// its client is there to end it, so that it can be told why; then, as on
// yxp, it gets the refusal and an orderly close.
//
// The listener and the workers hand connections to the loop through its
// mailbox (in the book, woken by an eventfd); everything else of the loop
// is its thread's own. release() is the one way out of the wait for a
// connection that does not log in.
#include "libyxd/server/qd_prelogin.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/clock.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/log/log2.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_pool.h"
#include "libyxd/server/qd_prelogin_policy.h"
#include "libyxd/server/qd_server.h"

namespace
{

// How often the deadlines are looked at.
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
// Waiting connections after which an empty loop gives its memory back.
constexpr uint32_t TRIM_AFTER = 64;
// Worker threads, from the processors this process may run on.
constexpr uint32_t WORKERS_MIN = 2;
constexpr uint32_t WORKERS_MAX = 8;
// The workers' nice value: a crowd's handshakes (each a signature) keep
// them busy, and the loop that takes newcomers and closes those giving way
// for them, the listeners and the logged-in sessions go first. The lane's
// worker, which starts late handshakes only, gives way to all of them.
constexpr int WORKER_NICE = 10;
constexpr int LANE_NICE = 19;
// What the loop watches a connection for besides what it waits for: the
// client's end, and one report per arming.
constexpr uint32_t WATCH_ALWAYS = EPOLLRDHUP | EPOLLONESHOT;

struct waiter;
using waiter_list = std::list<waiter *>;

// Work a worker does for a connection.
enum class job : uint8_t {
    none,      // new: it waits for its first bytes
    handshake, // a TLS handshake step (hs_result: SSL_STEP_*)
    request,   // the answer to a whole request
};

// How a connection leaves the wait without logging in.
enum class leave_by : uint8_t {
    close, // in order (a TLS session ended first)
    reset, // its client left: a reset frees the socket at once
    stop,  // the server stops: a session's record stays to the pool
};

// A connection waiting to log in.
struct waiter : wait_conn {
    net_conn own{};            // its connection until it has a session
    qd_ctx *session = nullptr; // its session, made with its first whole request
    char ip[QD_IP_SIZE] = "";
    int sock_fd = -1; // its socket, for the book's look (unread_of)
    bool handshaken = false;
    uint64_t accept_ms = 0;           // os clock: the login deadline runs from it
    std::vector<uint8_t> frame;       // the request so far
    size_t want = YX_FRAME_HEAD_SIZE; // its whole size once its head is in
    job work = job::none;             // with a worker, or back from one
    bool on_lane = false;             // its work is the lane worker's
    int32_t hs_result = SSL_STEP_FAILED;
    bool hs_moved = false;                 // the handshake step answered a flight
    uint64_t hs_read = 0;                  // and took this many bytes
    wait_login reached = wait_login::none; // where the answered request left the login
    bool refused_at_accept = false;        // none could give way for it
    bool told = false;                     // the loop told it why

    // The book's, under its lock.
    bool in_mail = false; // in the loop's mailbox

    // The loop's own.
    const char *limit = nullptr; // refused: the limit it is told
    int32_t limit_cap = 0;
    waiter_list::iterator loop_at; // in g_loop.all
    bool in_loop = false;
    bool registered = false; // its socket is in the epoll set
    uint32_t seen = 0;       // events reported since its last step

    net_conn *conn() { return session ? &session->nc : &own; }
    int fd() { return static_cast<int>(conn()->handle - 1); }
};

waiter *waiter_of(wait_conn *c)
{
    return static_cast<waiter *>(c);
}

// ---- the book ----

struct book_state {
    std::mutex mu;
    bool open = false;
    wait_book rules;
    // The loop's mailbox: connections handed in, connections it must close
    // (chosen to give way while in its hands), requests the workers ended.
    std::vector<waiter *> mail;
    std::vector<waiter *> to_close;
    uint32_t answered = 0;
    bool lane_answered = false;
    bool woken = false;             // the eventfd was written and the loop has not looked yet
    std::atomic<uint32_t> shown{0}; // count, for prelogin_waiting
};

book_state g_book;

// What others read without the lock follows the counts.
void counts_changed_locked()
{
    g_book.shown = wait_count(g_book.rules);
}

// Runs f on the book under its lock.
template <class F> void in_book(F f)
{
    std::lock_guard<std::mutex> g(g_book.mu);
    f(g_book.rules);
    counts_changed_locked();
}

// The connection is no longer one the loop must give way.
void not_to_close_locked(waiter *w)
{
    auto &tc = g_book.to_close;
    tc.erase(std::remove(tc.begin(), tc.end(), w), tc.end());
}

void book_leave_locked(waiter *w)
{
    not_to_close_locked(w);
    wait_leave(g_book.rules, w);
    counts_changed_locked();
}

// Whether the client of a waiting connection has sent what the loop has
// not looked at yet (bytes, or its end). Its socket stays open while it is
// in the book.
bool unread_of(const wait_conn *c)
{
    pollfd p{static_cast<const waiter *>(c)->sock_fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

// Whether the connection is one the loop must close for the cap untold.
bool is_cut(const waiter *w)
{
    return w->fate == wait_fate::cut;
}

// Whether the connection gave way (or was refused at its accept) and the
// loop has not begun to tell it why.
bool to_tell(const waiter *w)
{
    return w->fate == wait_fate::leaving && !w->limit;
}

// ---- the loop ----

struct loop_state {
    int ep = -1;
    int wake = -1;
    os_thread *thread = nullptr;
    std::atomic<bool> stop{false};
    ssl_srv_conf *tls = nullptr;
    waiter_list all; // every connection in the loop's hands
    wait_turns turns;
    uint32_t with_workers = 0; // work handed to the workers, not yet done
    bool lane_busy = false;    // a late handshake with the lane's worker
    uint32_t peak = 0;         // the most waiting since the loop was last empty
};

loop_state g_loop;

// ---- the workers ----

// The workers, and the lane's worker with its one piece of work.
struct worker_pool {
    std::mutex mu;
    std::condition_variable cv, lane_cv;
    std::deque<waiter *> queue;
    waiter *lane = nullptr;
    bool stop = false;
    std::vector<os_thread *> threads;
    os_thread *lane_thread = nullptr;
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

// Reads away what the client sent and the socket holds now; whether the
// client's end came with it (or the connection failed).
bool drain(int fd)
{
    char sink[4096];
    for (int i = 0; i < 16; i++) {
        ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// A connection's write side is shut and what the client still sent is read
// away, so that the close is an orderly one and a reply sent before it is
// not lost to a reset; whether the client's end came.
bool shut_for_close(int fd)
{
    shutdown(fd, SHUT_WR);
    return drain(fd);
}

// Whether the client has ended its side of the connection (its last bytes
// may still be unread).
bool client_gone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Whether the client's first bytes are there, unread.
bool bytes_waiting(int fd)
{
    char b;
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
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

// Closes a connection and frees its record (a session's through the pool,
// or, at the stop, left to it).
void close_conn(waiter *w, leave_by how)
{
    if (w->session) {
        if (how != leave_by::stop) {
            w->session->nc.timeout = TELL_MS;
            ctx_free_fix(w->session);
        }
    } else if (w->own.ssl && how != leave_by::reset) {
        w->own.timeout = TELL_MS;
        net_close(&w->own);
    } else {
        // Nothing to end first: the socket just goes.
        if (w->own.ssl) net_ssl_ctx_free(w->own.ssl);
        if (how == leave_by::reset)
            drop_gone(w->fd());
        else
            os_socket_exit(static_cast<os_socket>(w->own.handle));
    }
    delete w;
}

// The loop lets go of the connection (to a worker, or to be closed).
void loop_release(waiter *w)
{
    if (!w->in_loop) return;
    turns_release(g_loop.turns, w);
    g_loop.all.erase(w->loop_at);
    w->in_loop = false;
}

// The one way out of the wait for a connection that does not log in: out
// of the loop's hands (when in them) and of the book, its connection closed
// and its record freed. book_locked: the caller holds the book's lock.
void release(waiter *w, leave_by how, bool book_locked = false)
{
    if (w->limit && !w->told && how != leave_by::stop && qd_refusal_log_ok()) {
        char text[96];
        qd_refusal_format(w->limit, w->limit_cap, text, sizeof(text));
        log_warn("cli_ip=[%s] closed untold: %s", w->ip, text);
    }
    if (w->in_loop) {
        // A client that stopped reading never holds the loop in the close.
        if (w->conn()->ssl && how != leave_by::stop) ssl_session_end_now(w->conn()->ssl);
        if (w->registered) epoll_ctl(g_loop.ep, EPOLL_CTL_DEL, w->fd(), nullptr);
        loop_release(w);
    }
    if (book_locked) {
        book_leave_locked(w);
    } else {
        std::lock_guard<std::mutex> g(g_book.mu);
        book_leave_locked(w);
    }
    close_conn(w, how);
}

// ---- the loop's bookkeeping ----

// The loop holds the connection from here.
void loop_take(waiter *w)
{
    turns_take(g_loop.turns, w, w->ip);
    w->loop_at = g_loop.all.insert(g_loop.all.end(), w);
    w->in_loop = true;
}

// Watches the socket for events (besides the client's end), once: the
// connection waits for its client.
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
    // Its client's turn: one being told why owes the server its flight from
    // here.
    const uint64_t now = os_clock_ms();
    in_book([w, now](wait_book &b) { wait_clients_turn(b, w, true, now); });
    return true;
}

// Queues the connection for its address's next turn: of the loop's steps,
// or (work) of the workers. Bytes came (the loop saw them at seen_ms) or
// work is to be done: the server's turn, unless it is a late one whose
// handshake waits (it may give way meanwhile).
void enqueue(waiter *w, bool work, uint64_t seen_ms = 0)
{
    const uint64_t now = seen_ms ? seen_ms : os_clock_ms();
    const wait_queue k = wait_queue_of(work, w->limit != nullptr,
                                       w->work == job::handshake && !w->conn()->ssl, w->late);
    bool cut = false;
    in_book([w, now, k, &cut](wait_book &b) {
        wait_clients_turn(b, w, k == WQ_LATE, now);
        cut = is_cut(w);
    });
    // Cut short for a newcomer: the loop closes it (give_ways).
    if (cut) return;
    turns_queue(g_loop.turns, w, k);
}

// The connection stands at stage s; progress: it moved its login forward.
void moved(waiter *w, wait_stage s, bool progress = true)
{
    const uint64_t now = os_clock_ms();
    in_book([w, s, now, progress](wait_book &b) { wait_moved(b, w, s, now, progress); });
}

// ---- the ends of a wait ----

// Notes that limit=cap refused the connection, and logs it.
void note_refused(waiter *w, const char *limit, int32_t cap)
{
    w->limit = limit;
    w->limit_cap = cap;
    char text[96];
    qd_refusal_format(limit, cap, text, sizeof(text));
    qd_refusal_log(w->ip, text);
}

// Tells a refused connection why (on yxp, or on yxps once its handshake
// ended) and closes it in order: at once when its client has ended its side,
// else once it has, or its time is up (close_late).
void tell_and_close(waiter *w)
{
    w->told = true;
    // Whatever work it had waiting is not done.
    turns_unqueue(g_loop.turns, w);
    w->work = job::none;
    const int fd = w->fd();
    if (!client_gone(fd)) {
        char text[96];
        qd_refusal_format(w->limit, w->limit_cap, text, sizeof(text));
        blob_buf b{};
        net_conn *nc = w->conn();
        size_t len = 0;
        if (uint8_t *p = refusal_frame(&b, text, &len)) {
            nc->timeout = TELL_MS;
            (void)net_write(nc, p, len);
        }
        blob_buffer_release(&b);
        if (nc->ssl) ssl_session_end_now(nc->ssl);
    }
    bool ended = shut_for_close(fd);
    bool waits = false;
    const uint64_t now = os_clock_ms();
    if (!ended)
        in_book([w, &waits, now](wait_book &b) {
            not_to_close_locked(w);
            waits = wait_told(b, w, now);
        });
    if (!waits || !arm(w, EPOLLIN)) release(w, leave_by::close);
}

// A connection the loop was asked to close for the cap. Over TLS its
// handshake goes on first when its client is there to end it, so that it
// can be told why.
void give_way(waiter *w)
{
    if (!w->in_loop) loop_take(w);
    note_refused(w, QD_WAITING_LIMIT, (int32_t)g_book.rules.cap);
    if (!w->tls || w->handshaken) {
        tell_and_close(w);
        return;
    }
    // A newcomer refused at its accept has its first flight on the way; one
    // whose client's flight is queued for a step, or there unread, waits for
    // the server, not for its client.
    const bool owed = w->refused_at_accept || w->queue || bytes_waiting(w->fd());
    const uint64_t now = os_clock_ms();
    bool worth = false;
    if (!client_gone(w->fd()))
        in_book([w, owed, now, &worth](wait_book &b) {
            // Its client's part of being told is timed, and cut short when a
            // newcomer needs its place.
            worth = wait_tls_worth_telling(*w, owed, now);
            if (worth) wait_telling(b, w);
        });
    if (!worth) {
        release(w, leave_by::close);
        return;
    }
    // Its step goes on, whatever it was waiting for; its handshake's work
    // goes ahead of the others'.
    if (w->queue && w->work != job::none) {
        turns_unqueue(g_loop.turns, w);
        const bool hs = w->work == job::handshake;
        if (!hs) w->work = job::none;
        enqueue(w, hs);
    } else if (!w->queue) {
        w->work = job::none;
        enqueue(w, false);
    }
}

// The deadlines: connections in the loop's hands whose time to log in, or
// whose client's time to end its part of being told why they may not, is
// up are closed.
void close_late(uint64_t now)
{
    std::vector<waiter *> late;
    in_book([&late, now](wait_book &b) {
        for (waiter *w : g_loop.all) {
            if (!wait_over(*w, w->accept_ms, now, g_qd_conf.read_timeout)) continue;
            // A teller whose flight came meanwhile owes nothing.
            if (w->fate == wait_fate::telling && unread_of(w)) continue;
            wait_timed_out(b, w, now);
            late.push_back(w);
        }
    });
    for (waiter *w : late) {
        if (!w->limit) log_debug("ip=[%s] login timeout", w->ip);
        release(w, leave_by::close);
    }
}

// max_clients, asked before a request goes to a worker.
bool max_clients_reached(int32_t maxc)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return pool_max_clients_full_locked(maxc);
}

// A whole request: the connection becomes a session (or is one already)
// and waits for a worker, unless max_clients refuses it.
void request_whole(waiter *w)
{
    int32_t maxc = g_qd_conf.max_clients;
    if (max_clients_reached(maxc)) {
        note_refused(w, QD_MAX_CLIENTS_LIMIT, maxc);
        tell_and_close(w);
        return;
    }
    qd_ctx *ctx = w->session;
    if (!ctx) {
        ctx = qd_ctx_new(false);
        if (!ctx) {
            log_error("malloc_ctx error");
            release(w, leave_by::close);
            return;
        }
        str_safecopy_trunc(ctx->ip, sizeof(ctx->ip), w->ip);
        ctx->tls = w->tls;
        ctx->conf = &g_qd_conf;
        ctx->accept_ms = w->accept_ms;
        std::unique_lock<std::mutex> g(g_qd_pool.mu);
        if (!g_qd_pool.alive || !pool_insert_locked(ctx)) {
            g.unlock();
            qd_ctx_free(ctx);
            release(w, leave_by::close);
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

// Reads what came of the request frame; a whole one goes on to a worker.
void read_request(waiter *w)
{
    net_conn *nc = w->conn();
    uint8_t piece[READ_PIECE];
    while (w->frame.size() < w->want) {
        size_t ask = std::min(w->want - w->frame.size(), sizeof(piece));
        int32_t n;
        if (nc->ssl) {
            n = ssl_session_read_now(nc->ssl, piece, ask);
        } else {
            ssize_t r = recv(w->fd(), piece, ask, MSG_DONTWAIT);
            n = r > 0                                                                  ? (int32_t)r
                : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0
                                                                                       : -1;
        }
        if (n < 0) {
            release(w, leave_by::close);
            return;
        }
        if (n == 0) {
            if (!arm(w, EPOLLIN)) release(w, leave_by::close);
            return;
        }
        // A plain client's first bytes begin its login, though only its
        // answered request moves it.
        if (w->stage == wait_stage::silent) moved(w, wait_stage::half, false);
        w->frame.insert(w->frame.end(), piece, piece + n);
        if (w->want == YX_FRAME_HEAD_SIZE && w->frame.size() == YX_FRAME_HEAD_SIZE) {
            w->want = frame_size(w->frame.data());
            if (w->want == 0) {
                log_error("ip=[%s] no request frame before login", w->ip);
                release(w, leave_by::close);
                return;
            }
        }
    }
    request_whole(w);
}

// Moves a connection on as far as what came lets it: a TLS handshake's next
// step goes to a worker; the request frame is read here, and a whole one
// waits for a worker too. A refused connection is told why once it can be,
// and then waits for its client's end.
void step(waiter *w)
{
    uint32_t seen = w->seen;
    w->seen = 0;
    if (w->told) {
        if (drain(w->fd()) || !arm(w, EPOLLIN)) release(w, leave_by::close);
        return;
    }
    if (w->limit && (!w->tls || w->handshaken)) {
        tell_and_close(w);
        return;
    }
    if (!w->tls || w->handshaken) {
        read_request(w);
        return;
    }
    // A client that ended its side before its handshake did can never
    // finish it: it costs none (its bytes came with its close).
    if ((seen & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || client_gone(w->fd())) {
        release(w, leave_by::reset);
        return;
    }
    if (!w->conn()->ssl) {
        // The TLS session begins with the client's first bytes: a client
        // that connects and leaves costs none.
        char b;
        ssize_t r = recv(w->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!arm(w, EPOLLIN)) release(w, leave_by::close);
            return;
        }
        if (r <= 0 || !g_loop.tls) {
            release(w, leave_by::close);
            return;
        }
    }
    w->work = job::handshake;
    enqueue(w, true);
}

// A connection from the mailbox: a new one takes its first step; one back
// from a worker goes on from where the work left it.
void join(waiter *w)
{
    loop_take(w);
    job done = w->work;
    w->work = job::none;
    if (done == job::request) {
        // Answered: the next step is the client's. Read at once: its TLS
        // session may hold what the client sent meanwhile. Only a login
        // level it never reached before is progress.
        moved(w, wait_stage::under_way, wait_login_moved(w, w->reached));
        enqueue(w, false);
        return;
    }
    if (done == job::handshake) {
        int32_t s = w->hs_result;
        bool dripping_teller = false;
        if (w->hs_moved)
            moved(w, s == SSL_STEP_DONE ? wait_stage::under_way : wait_stage::half);
        else if (s != SSL_STEP_FAILED && s != SSL_STEP_DONE && wait_drips(w->hs_read))
            in_book([w, &dripping_teller](wait_book &) {
                wait_dripped(w);
                dripping_teller = w->fate == wait_fate::telling;
            });
        // A teller whose client drips its flights is not told.
        if (s == SSL_STEP_FAILED || dripping_teller) {
            release(w, leave_by::close);
        } else if (s == SSL_STEP_DONE) {
            w->handshaken = true;
            enqueue(w, false);
        } else if (!arm(w, s == SSL_STEP_WANT_WRITE ? EPOLLOUT : EPOLLIN)) {
            release(w, leave_by::close);
        }
        return;
    }
    // A new one: what it brought already is taken at once (a client that
    // came and went costs no watch, and one that sent its first bytes
    // stands as having sent them before anything is chosen to give way).
    step(w);
}

// Takes what the mailbox holds: connections handed in (some chosen to give
// way meanwhile), requests the workers ended.
void take_mail()
{
    std::vector<waiter *> in;
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        for (waiter *w : g_book.mail) {
            w->in_mail = false;
            if (to_tell(w)) g_book.to_close.push_back(w);
            in.push_back(w);
        }
        g_book.mail.clear();
        g_loop.with_workers -= std::min(g_loop.with_workers, g_book.answered);
        g_book.answered = 0;
        if (g_book.lane_answered) g_loop.lane_busy = false;
        g_book.lane_answered = false;
        g_book.woken = false;
        g_loop.peak = std::max(g_loop.peak, wait_count(g_book.rules));
    }
    for (waiter *w : in)
        join(w);
}

// The connections chosen to give way, once the turn's steps have read what
// their clients sent.
void give_ways()
{
    std::vector<std::pair<waiter *, bool>> out; // and whether it is cut short
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        for (waiter *w : g_book.to_close)
            out.emplace_back(w, is_cut(w));
        g_book.to_close.clear();
    }
    for (auto [w, cut] : out) {
        if (cut)
            release(w, leave_by::close); // its telling held a newcomer back
        else if (!w->limit)
            give_way(w); // else refused meanwhile: being told already
    }
}

// A turn of steps, the addresses one after another.
void steps_in_turn()
{
    uint64_t start = os_clock_ms();
    for (int i = 0; i < STEPS_PER_TURN; i++) {
        wait_conn *c = turns_next_step(g_loop.turns);
        if (!c) return;
        step(waiter_of(c));
        if (os_clock_ms() - start >= TURN_MS) return;
    }
}

// Whether the lane may begin one more late handshake.
bool lane_open()
{
    std::lock_guard<std::mutex> g(g_book.mu);
    return wait_lane_open(g_book.rules);
}

// Work to the idle workers, the addresses one after another; a late
// handshake to the lane's worker when it is idle and the lane open.
void work_to_workers()
{
    const uint32_t workers = (uint32_t)g_work.threads.size();
    while (g_loop.with_workers < workers) {
        waiter *w = waiter_of(turns_next_work(g_loop.turns));
        if (!w) break;
        {
            std::lock_guard<std::mutex> g(g_book.mu);
            // Chosen to give way meanwhile: taken up from the mailbox.
            if (to_tell(w) || is_cut(w)) continue;
        }
        loop_release(w);
        g_loop.with_workers++;
        std::lock_guard<std::mutex> g(g_work.mu);
        g_work.queue.push_back(w);
        g_work.cv.notify_one();
    }
    while (!g_loop.lane_busy && turns_waiting(g_loop.turns, WQ_LATE)) {
        waiter *w = nullptr;
        {
            std::lock_guard<std::mutex> g(g_book.mu);
            if (!wait_lane_open(g_book.rules)) return;
            w = waiter_of(turns_next_late(g_loop.turns));
            if (to_tell(w) || is_cut(w)) continue;
            // It waits for the server from here.
            wait_clients_turn(g_book.rules, w, false, os_clock_ms());
            wait_lane_began(g_book.rules, w);
        }
        loop_release(w);
        g_loop.lane_busy = true;
        w->on_lane = true;
        std::lock_guard<std::mutex> g(g_work.mu);
        g_work.lane = w;
        g_work.lane_cv.notify_one();
    }
}

// How long the loop may wait for events: 0 while work waits that it can
// hand on now, else until the next look at the deadlines (a worker that
// ends its work, and a newcomer, wake it).
int wait_ms()
{
    const auto &t = g_loop.turns;
    if (turns_waiting(t, WQ_READY)) return 0;
    if (!g_loop.lane_busy && turns_waiting(t, WQ_LATE) && lane_open()) return 0;
    if (g_loop.with_workers >= g_work.threads.size()) return TICK_MS;
    if (turns_waiting(t, WQ_FINISHING) || turns_waiting(t, WQ_STARTING) ||
        turns_waiting(t, WQ_TELLING))
        return 0;
    return TICK_MS;
}

void *loop_main(void *)
{
    epoll_event ev[EVENTS_PER_WAIT];
    uint64_t next_tick = os_clock_ms() + TICK_MS;
    while (!g_loop.stop.load()) {
        int n = epoll_wait(g_loop.ep, ev, EVENTS_PER_WAIT, wait_ms());
        // What came was there by now: the loop's time after is its own.
        const uint64_t seen_ms = os_clock_ms();
        for (int i = 0; i < n; i++) {
            if (!ev[i].data.ptr) {
                uint64_t v;
                (void)!read(g_loop.wake, &v, sizeof(v));
                continue;
            }
            auto *w = static_cast<waiter *>(ev[i].data.ptr);
            w->seen |= ev[i].events;
            enqueue(w, false, seen_ms);
        }
        take_mail();
        steps_in_turn();
        give_ways();
        work_to_workers();
        uint64_t now = os_clock_ms();
        if (now >= next_tick) {
            close_late(now);
            next_tick = now + TICK_MS;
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

// The connection goes back to the loop (the work done: the server owes it
// the next step), or, when the loop is gone, is dropped.
void back_to_loop(waiter *w)
{
    std::lock_guard<std::mutex> g(g_book.mu);
    if (w->on_lane) {
        w->on_lane = false;
        g_book.lane_answered = true;
    } else {
        g_book.answered++;
    }
    if (g_book.open) {
        w->in_mail = true;
        g_book.mail.push_back(w);
        wake_loop_locked();
        return;
    }
    release(w, leave_by::stop, true);
}

// A TLS handshake's next step, as far as the non-blocking socket lets it;
// none for a client that left meanwhile.
void handshake_step(waiter *w)
{
    net_conn *nc = w->conn();
    w->hs_result = SSL_STEP_FAILED;
    w->hs_moved = false;
    w->hs_read = 0;
    if (!client_gone(w->fd())) {
        if (!nc->ssl) nc->ssl = ssl_srv_begin(g_loop.tls, nc);
        if (nc->ssl) w->hs_result = ssl_srv_step(nc->ssl, &w->hs_moved, &w->hs_read);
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
        w->reached = ctx->login_key[0] ? wait_login::challenge : wait_login::none;
        back_to_loop(w);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        g_book.answered++;
        if (g_book.open) wake_loop_locked();
        if (!ended) {
            wait_lately_logged_in(g_book.rules.lately, w->ip, os_clock_ms());
            book_leave_locked(w);
        }
    }
    if (ended) {
        release(w, leave_by::close);
        return;
    }
    // Logged in: the connection leaves the loop's watch for good.
    epoll_ctl(g_loop.ep, EPOLL_CTL_DEL, w->fd(), nullptr);
    ctx->nc.timeout = g_qd_conf.read_timeout;
    if (srv_start_thread_work(ctx) < 0) ctx_free_fix(ctx);
    delete w;
}

// A thread may always lower its own priority.
void lower_priority(int nice)
{
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(os_gettid()), nice) != 0)
        log_debug("setpriority(%d) failed: %s", nice, os_strerror_last());
}

// The lane's worker: the first steps of late handshakes, one at a time.
void *lane_main(void *)
{
    lower_priority(LANE_NICE);
    for (;;) {
        waiter *w;
        {
            std::unique_lock<std::mutex> g(g_work.mu);
            g_work.lane_cv.wait(g, [] { return g_work.stop || g_work.lane; });
            if (g_work.stop) return nullptr; // what it holds is dropped by the stop
            w = g_work.lane;
            g_work.lane = nullptr;
        }
        handshake_step(w);
    }
}

void *worker_main(void *)
{
    lower_priority(WORKER_NICE);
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

void stop_workers()
{
    {
        std::lock_guard<std::mutex> g(g_work.mu);
        g_work.stop = true;
        g_work.cv.notify_all();
        g_work.lane_cv.notify_all();
    }
    if (g_work.lane_thread) g_work.threads.push_back(g_work.lane_thread);
    g_work.lane_thread = nullptr;
    for (os_thread *t : g_work.threads) {
        os_thread_wait(t, -1, nullptr);
        os_thread_free(t);
    }
    g_work.threads.clear();
    std::deque<waiter *> left;
    {
        std::lock_guard<std::mutex> g(g_work.mu);
        left.swap(g_work.queue);
        if (g_work.lane) left.push_back(g_work.lane);
        g_work.lane = nullptr;
        g_work.stop = false;
    }
    for (waiter *w : left)
        release(w, leave_by::stop);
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
    return wait_cap_of(open_files);
}

uint32_t prelogin_held_most(uint32_t cap)
{
    return wait_held_most(cap);
}

int32_t qd_login_ms_left(uint64_t accept_ms, uint64_t now)
{
    return wait_login_ms_left(accept_ms, now, g_qd_conf.read_timeout);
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
    g_loop.lane_busy = false;
    g_book.lane_answered = false;
    // The draws: which late newcomer gets its chance, which late handshake
    // starts next.
    for (wait_dice *d : {&g_book.rules.dice, &g_loop.turns.dice})
        if (pl_rand_bytes(&d->seed, sizeof(d->seed)) != 0) d->seed = os_clock_ms();
    g_book.rules.cap = std::max<uint32_t>(cap, 1);
    g_book.rules.unread = unread_of;
    g_book.woken = false;
    uint32_t workers = workers_wanted();
    for (uint32_t i = 0; i < workers; i++) {
        os_thread *t = os_thread_init("login_req", worker_main, nullptr, 0);
        if (!t) break;
        g_work.threads.push_back(t);
    }
    if (!g_work.threads.empty())
        g_work.lane_thread = os_thread_init("login_late", lane_main, nullptr, 0);
    if (g_work.lane_thread) g_loop.thread = os_thread_init("prelogin", loop_main, nullptr, 0);
    if (!g_loop.thread) {
        log_error("os_thread_init prelogin failed");
        stop_workers();
        close_fds();
        return -1;
    }
    g_book.open = true;
    counts_changed_locked();
    log_info("connections waiting to log in at most %u, answered by %zu workers", g_book.rules.cap,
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
    std::vector<waiter *> left;
    left.swap(g_book.mail);
    left.insert(left.end(), g_loop.all.begin(), g_loop.all.end());
    for (waiter *w : left)
        release(w, leave_by::stop, true);
    g_book.to_close.clear();
    turns_clear(g_loop.turns);
    wait_book_clear(g_book.rules);
    g_book.answered = 0;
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
    w->sock_fd = fd;
    str_safecopy_trunc(w->ip, sizeof(w->ip), ip ? ip : "");
    w->tls = tls;
    w->accept_ms = os_clock_ms();
    int32_t refused_cap = -1;
    int32_t untold_cap = -1;
    {
        std::lock_guard<std::mutex> g(g_book.mu);
        wait_book &b = g_book.rules;
        if (!g_book.open) {
            refused_cap = 0; // the server stops: closed as it is
        } else {
            const wait_admit_result r = wait_admit(b, w, w->ip, tls, w->accept_ms);
            // The one that gave way, and one cut short for it, to the loop
            // (one in the mailbox goes on the list as the loop takes it).
            if (r.gave_way && !waiter_of(r.gave_way)->in_mail)
                g_book.to_close.push_back(waiter_of(r.gave_way));
            if (r.cut) g_book.to_close.push_back(waiter_of(r.cut));
            switch (r.admission) {
            case wait_admission::waits:
                break;
            case wait_admission::told_after_tls:
                w->refused_at_accept = true;
                break;
            case wait_admission::told_now:
                refused_cap = (int32_t)b.cap;
                break;
            case wait_admission::untold:
                untold_cap = (int32_t)b.cap;
                break;
            }
        }
        counts_changed_locked();
        if (refused_cap < 0 && untold_cap < 0) {
            w->in_mail = true;
            g_book.mail.push_back(w);
            wake_loop_locked();
            return 0;
        }
    }
    if (untold_cap >= 0 && qd_refusal_log_ok()) {
        char text[96];
        qd_refusal_format(QD_WAITING_LIMIT, untold_cap, text, sizeof(text));
        log_warn("cli_ip=[%s] closed untold: %s", w->ip, text);
    }
    // A plain newcomer refused is told at once.
    if (refused_cap > 0) {
        char text[96];
        qd_refusal_format(QD_WAITING_LIMIT, refused_cap, text, sizeof(text));
        qd_refusal_log(w->ip, text);
        prelogin_tell_plain(fd, QD_WAITING_LIMIT, refused_cap);
    }
    w->own.timeout = TELL_MS;
    net_close(&w->own);
    delete w;
    return -1;
}

bool prelogin_has_room()
{
    std::lock_guard<std::mutex> g(g_book.mu);
    if (!g_book.open) return true;
    return wait_has_room(g_book.rules, os_clock_ms());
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
