// The wait before login without a thread per connection (qd_prelogin.h).
// One epoll loop, the thread "prelogin", owns every connection that has not
// brought a whole request: it runs TLS handshakes step by step on the
// non-blocking socket and reads the request frame (head, then body up to
// QD_PRELOGIN_MAX_MSG) into a buffer that grows with what came. A whole
// request becomes a session: the frame goes into the session's receive
// buffer and a session thread answers it as its first request. Sessions
// handed back after an answer (no login yet) wait here again the same way.
// Listener threads and session threads hand connections in through an
// inbox and an eventfd; everything else is the loop thread's own, so it
// needs no lock. The rules are the functions named after them below.
#include "libyxd/server/qd_prelogin.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libssl/ssl_internal.h"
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
// Bytes read from a connection at once.
constexpr size_t READ_PIECE = 16384;
constexpr int EVENTS_PER_WAIT = 256;
// Waiting connections after which an empty loop gives its memory back.
constexpr uint32_t TRIM_AFTER = 64;
// The waiting cap's bounds (prelogin_cap_of).
constexpr uint32_t CAP_MIN = 64;
constexpr uint32_t CAP_MAX = 8192;

struct waiter;
using addr_list = std::list<waiter *>;

// A connection waiting in the loop.
struct waiter {
    net_conn own{};             // its connection until it has a session
    qd_ctx *session = nullptr;  // a session handed back: the connection is its
    char ip[QD_IP_SIZE] = "";
    bool tls = false;
    bool handshaken = false;
    uint32_t events = 0;        // what epoll watches for
    uint64_t accept_ms = 0;     // os clock: the login deadline runs from it
    std::vector<uint8_t> frame; // the request so far
    size_t want = YX_FRAME_HEAD_SIZE; // its whole size once its head is in
    addr_list::iterator in_addr;

    net_conn *conn() { return session ? &session->nc : &own; }
    int fd() { return static_cast<int>(conn()->handle - 1); }
};

struct loop_state {
    int ep = -1;
    int wake = -1;
    os_thread *thread = nullptr;
    std::atomic<bool> stop{false};
    ssl_srv_conf *tls = nullptr;
    uint32_t cap = CAP_MAX;
    std::mutex inbox_mu; // guards inbox and open
    std::vector<waiter *> inbox;
    bool open = false;
    std::atomic<uint32_t> count{0};
    uint32_t peak = 0; // the most waiting since the loop was last empty
    // The loop thread's own: the waiting connections by address, oldest
    // first.
    std::unordered_map<std::string, addr_list> by_addr;
};

loop_state g_loop;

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

// Sends the refusal reply where the protocol has a place for it: on yxp,
// and on yxps once the TLS handshake is done.
void tell_refused(waiter *w, const char *limit, int32_t cap)
{
    char text[96];
    qd_refusal_format(limit, cap, text, sizeof(text));
    qd_refusal_log(w->ip, text);
    if (w->tls && !w->handshaken) return;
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

// Takes the connection out of the loop's watch and lists (the caller
// closes or hands it on, and deletes the record).
void forget(waiter *w)
{
    epoll_ctl(g_loop.ep, EPOLL_CTL_DEL, w->fd(), nullptr);
    auto it = g_loop.by_addr.find(w->ip);
    if (it != g_loop.by_addr.end()) {
        it->second.erase(w->in_addr);
        if (it->second.empty()) g_loop.by_addr.erase(it);
    }
    g_loop.count--;
}

// Closes a connection the loop holds, told why first when limit is given.
void close_waiter(waiter *w, const char *limit = nullptr, int32_t cap = 0)
{
    if (limit) tell_refused(w, limit, cap);
    // A client that stopped reading never holds the loop in the close.
    if (w->conn()->ssl) ssl_session_end_now(w->conn()->ssl);
    forget(w);
    if (w->session) {
        w->session->nc.timeout = TELL_MS;
        ctx_free_fix(w->session);
    } else {
        w->own.timeout = TELL_MS;
        net_close(&w->own);
    }
    delete w;
}

void watch(waiter *w, uint32_t events)
{
    if (w->events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    epoll_ctl(g_loop.ep, EPOLL_CTL_MOD, w->fd(), &ev);
    w->events = events;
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

// ---- the rules ----

// max_clients: whether the sessions logged in leave no room for another.
bool max_clients_reached(int32_t maxc)
{
    if (maxc <= 0) return false;
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return pool_logged_in_locked(maxc) >= (uint32_t)maxc;
}

// The waiting cap: while the loop is full, the address holding the most
// waiting connections gives up its oldest.
void make_room()
{
    while (g_loop.count >= g_loop.cap && !g_loop.by_addr.empty()) {
        addr_list *most = nullptr;
        for (auto &kv : g_loop.by_addr)
            if (!most || kv.second.size() > most->size()) most = &kv.second;
        close_waiter(most->front(), QD_WAITING_LIMIT, (int32_t)g_loop.cap);
    }
}

// The login deadline: connections whose request has not come whole
// read_timeout after their accept are closed.
void close_late(uint64_t now)
{
    uint64_t rt = (uint64_t)std::max(g_qd_conf.read_timeout, 1);
    std::vector<waiter *> late;
    for (auto &kv : g_loop.by_addr)
        for (waiter *w : kv.second)
            if (now - w->accept_ms >= rt) late.push_back(w);
    for (waiter *w : late) {
        log_debug("ip=[%s] login timeout", w->ip);
        close_waiter(w);
    }
}

// A whole request: the connection becomes a session (or is one already)
// and a session thread answers the request, unless max_clients refuses it.
void hand_off(waiter *w)
{
    int32_t maxc = g_qd_conf.max_clients;
    if (max_clients_reached(maxc)) {
        close_waiter(w, "max_clients", maxc);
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
        ctx->nc = w->own;
        if (ctx->nc.ssl) ctx->nc.ssl->nc = &ctx->nc;
        memset(&w->own, 0, sizeof(w->own));
        w->session = ctx;
        pool_set_share_locked(ctx, QD_SHARE_WAITING);
    }
    memcpy(ctx->rx_buf, w->frame.data(), w->frame.size());
    ctx->rx_pos = 0;
    ctx->rx_end = w->frame.size();
    ctx->nc.timeout = g_qd_conf.read_timeout;
    forget(w);
    delete w;
    if (srv_start_thread_work(ctx) < 0) ctx_free_fix(ctx);
}

// Moves a connection on as far as what came lets it: the TLS handshake,
// then the request frame; a whole one is handed off.
void step(waiter *w)
{
    net_conn *nc = w->conn();
    if (w->tls && !nc->ssl) {
        // The TLS session begins with the client's first bytes: a client
        // that connects and leaves costs none.
        char b;
        ssize_t r = recv(w->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        nc->ssl = r > 0 && g_loop.tls ? ssl_srv_begin(g_loop.tls, nc) : nullptr;
        if (!nc->ssl) {
            close_waiter(w);
            return;
        }
    }
    if (w->tls && !w->handshaken) {
        int32_t s = ssl_srv_step(nc->ssl);
        if (s == SSL_STEP_FAILED) {
            close_waiter(w);
            return;
        }
        if (s != SSL_STEP_DONE) {
            watch(w, s == SSL_STEP_WANT_WRITE ? EPOLLOUT : EPOLLIN);
            return;
        }
        w->handshaken = true;
        watch(w, EPOLLIN);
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
        if (n == 0) return;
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
    hand_off(w);
}

// A connection handed in joins the loop (making room first); then what it
// brought already is taken.
void join(waiter *w)
{
    make_room();
    int fd = w->fd();
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w;
    if (epoll_ctl(g_loop.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        log_error("ip=[%s] epoll_ctl: %s", w->ip, strerror(errno));
        if (w->session) {
            ctx_free_fix(w->session);
        } else {
            net_close(&w->own);
        }
        delete w;
        return;
    }
    w->events = EPOLLIN;
    addr_list &l = g_loop.by_addr[w->ip];
    w->in_addr = l.insert(l.end(), w);
    g_loop.peak = std::max(g_loop.peak, ++g_loop.count);
    step(w);
}

void *loop_main(void *)
{
    epoll_event ev[EVENTS_PER_WAIT];
    uint64_t next_tick = os_clock_ms() + TICK_MS;
    while (!g_loop.stop.load()) {
        int n = epoll_wait(g_loop.ep, ev, EVENTS_PER_WAIT, TICK_MS);
        for (int i = 0; i < n; i++) {
            if (!ev[i].data.ptr) {
                uint64_t v;
                (void)!read(g_loop.wake, &v, sizeof(v));
                continue;
            }
            step(static_cast<waiter *>(ev[i].data.ptr));
        }
        std::vector<waiter *> in;
        {
            std::lock_guard<std::mutex> g(g_loop.inbox_mu);
            in.swap(g_loop.inbox);
        }
        for (waiter *w : in)
            join(w);
        uint64_t now = os_clock_ms();
        if (now >= next_tick) {
            close_late(now);
            next_tick = now + TICK_MS;
            // The handshakes and buffers of a crowd that is gone: their
            // memory goes back to the system, not only to the allocator.
            if (g_loop.count == 0 && g_loop.peak >= TRIM_AFTER) {
                malloc_trim(0);
                g_loop.peak = 0;
            }
        }
    }
    return nullptr;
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

void hand_in(waiter *w)
{
    uint64_t one = 1;
    g_loop.inbox.push_back(w);
    (void)!write(g_loop.wake, &one, sizeof(one));
}

} // namespace

uint32_t prelogin_cap_of(uint64_t open_files)
{
    uint64_t c = open_files / 8;
    return (uint32_t)std::clamp<uint64_t>(c, CAP_MIN, CAP_MAX);
}

int32_t prelogin_start(ssl_srv_conf *tls, uint32_t cap)
{
    std::lock_guard<std::mutex> g(g_loop.inbox_mu);
    if (g_loop.open) return 0;
    g_loop.ep = epoll_create1(EPOLL_CLOEXEC);
    g_loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (g_loop.ep < 0 || g_loop.wake < 0 ||
        epoll_ctl(g_loop.ep, EPOLL_CTL_ADD, g_loop.wake, &ev) != 0) {
        log_error("prelogin loop: %s", strerror(errno));
    } else {
        g_loop.tls = tls;
        g_loop.cap = std::max<uint32_t>(cap, 1);
        g_loop.stop = false;
        g_loop.thread = os_thread_init("prelogin", loop_main, nullptr, 0);
        if (g_loop.thread) {
            g_loop.open = true;
            log_info("connections waiting to log in at most %u", g_loop.cap);
            return 0;
        }
        log_error("os_thread_init prelogin failed");
    }
    if (g_loop.ep >= 0) close(g_loop.ep);
    if (g_loop.wake >= 0) close(g_loop.wake);
    g_loop.ep = g_loop.wake = -1;
    return -1;
}

void prelogin_stop()
{
    {
        std::lock_guard<std::mutex> g(g_loop.inbox_mu);
        if (!g_loop.open) return;
        g_loop.open = false;
        g_loop.stop = true;
        uint64_t one = 1;
        (void)!write(g_loop.wake, &one, sizeof(one));
    }
    os_thread_wait(g_loop.thread, -1, nullptr);
    os_thread_free(g_loop.thread);
    g_loop.thread = nullptr;
    for (waiter *w : g_loop.inbox)
        discard(w);
    g_loop.inbox.clear();
    for (auto &kv : g_loop.by_addr)
        for (waiter *w : kv.second)
            discard(w);
    g_loop.by_addr.clear();
    g_loop.count = 0;
    close(g_loop.ep);
    close(g_loop.wake);
    g_loop.ep = g_loop.wake = -1;
}

void prelogin_add(os_socket sock, const char *ip, bool tls)
{
    auto *w = new (std::nothrow) waiter();
    if (!w) {
        os_socket_exit(sock);
        return;
    }
    w->own.type = NET_SOCK_TYPE;
    w->own.handle = sock;
    str_safecopy_trunc(w->ip, sizeof(w->ip), ip ? ip : "");
    w->tls = tls;
    w->accept_ms = os_clock_ms();
    std::lock_guard<std::mutex> g(g_loop.inbox_mu);
    if (!g_loop.open) {
        net_close(&w->own);
        delete w;
        return;
    }
    hand_in(w);
}

int32_t prelogin_park(qd_ctx *ctx)
{
    if (!ctx) return -1;
    auto *w = new (std::nothrow) waiter();
    if (!w) return -1;
    w->session = ctx;
    str_safecopy_trunc(w->ip, sizeof(w->ip), ctx->ip);
    w->tls = ctx->nc.ssl != nullptr;
    w->handshaken = true;
    w->accept_ms = ctx->accept_ms;
    std::lock_guard<std::mutex> g(g_loop.inbox_mu);
    if (!g_loop.open) {
        delete w;
        return -1;
    }
    {
        // The thread lets go of the record: the next request starts another.
        std::lock_guard<std::mutex> p(g_qd_pool.mu);
        os_thread_free(ctx->thread);
        ctx->thread = nullptr;
    }
    hand_in(w);
    return 0;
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
    return g_loop.count.load();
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
