// The session record and the session pool: its counts of waiting,
// logged-in and detached sessions, the fair share among connections waiting
// to log in (who gives way to a newcomer, and an address's memory of the
// connections it lost), and the sessions named by id for resume.
#include "libyxd/server/qd_ctx.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/cmder.h"
#include "libpal/string/str_safe.h"
#include "libssl/ssl_internal.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ioctl2_jobs.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_rsync.h"
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_vfile.h"
#include "libpack/msg/yx_frame.h"

namespace
{

constexpr uint64_t DETACHED_IDLE_MS = 60000;
constexpr int32_t TIMER_MS = 5000;
// How long a stop waits for the session threads in all.
constexpr uint64_t STOP_WAIT_MS = 1200;

// Addresses whose waiting connections are remembered at most (those with
// connections waiting are always).
constexpr size_t ADDR_TABLE_MAX = 16384;
// Losses remembered per address.
constexpr size_t ADDR_LOSSES_MAX = 256;
// Connections on probation at most, in all and per address (when
// max_prelogin_per_ip is 0).
constexpr uint32_t PROBATION_MAX = 256;
constexpr uint32_t PROBATION_PER_IP = 4;

// A waiting connection an address lost without progress: when, and since
// when it had made none.
struct addr_loss {
    uint64_t when;
    uint64_t mark;
};

// An address: its connections waiting to log in, and those it lost, oldest
// first, for QD_PRELOGIN_RECONNECT_MS.
struct addr_rec {
    uint32_t waiting = 0;
    uint32_t probation = 0;
    std::deque<addr_loss> losses;
};

struct pool_t {
    std::mutex mu;
    std::unordered_map<uint64_t, qd_ctx *> items;
    // Sessions by how they count (QD_SHARE_*), and the waiting ones by
    // address.
    uint32_t waiting = 0, authed = 0, detached = 0, probation = 0;
    uint64_t seq = 0; // orders the sessions' moves between counts
    std::unordered_map<std::string, addr_rec> addrs;
    bool alive = false;
    bool stopping = false;
    cmder *timer = nullptr;
};

pool_t g_pool;
std::atomic<uint32_t> g_count{0};

// Whether an address record has nothing left to count or remember.
bool addr_unused(const addr_rec &a)
{
    return a.waiting == 0 && a.probation == 0 && a.losses.empty();
}

// One fewer of an address's waiting or probation connections, under the
// pool lock; the record goes once it is unused.
void addr_leave_locked(const char *ip, uint32_t addr_rec::*count)
{
    auto it = g_pool.addrs.find(ip);
    if (it == g_pool.addrs.end() || it->second.*count == 0) return;
    it->second.*count -= 1;
    if (addr_unused(it->second)) g_pool.addrs.erase(it);
}

void free_record(qd_ctx *ctx)
{
    if (ctx->thread) {
        os_thread_free(ctx->thread);
        ctx->thread = nullptr;
    }
    qd_ctx_free(ctx);
}

// A session of the caller's user, by id, under the pool lock.
qd_ctx *find_owned_locked(qd_ctx *caller, uint64_t id)
{
    if (!caller || !caller->authed || id == 0) return nullptr;
    auto it = g_pool.items.find(id);
    if (it == g_pool.items.end()) return nullptr;
    qd_ctx *t = it->second;
    if (!t->authed || strcmp(t->user, caller->user) != 0) return nullptr;
    return t;
}

void timer_proc(cmder_ctx *)
{
    ctx_check_timer_run();
}

// Moves a session to another count, under the pool lock.
void set_share_locked(qd_ctx *c, uint8_t to)
{
    if (c->share == to) return;
    switch (c->share) {
    case QD_SHARE_WAITING:
        g_pool.waiting--;
        addr_leave_locked(c->ip, &addr_rec::waiting);
        break;
    case QD_SHARE_PROBATION:
        g_pool.probation--;
        addr_leave_locked(c->ip, &addr_rec::probation);
        break;
    case QD_SHARE_AUTHED:
        g_pool.authed--;
        break;
    case QD_SHARE_DETACHED:
        g_pool.detached--;
        break;
    default:
        break;
    }
    switch (to) {
    case QD_SHARE_WAITING:
        g_pool.waiting++;
        g_pool.addrs[c->ip].waiting++;
        break;
    case QD_SHARE_PROBATION:
        g_pool.probation++;
        g_pool.addrs[c->ip].probation++;
        break;
    case QD_SHARE_AUTHED:
        g_pool.authed++;
        break;
    case QD_SHARE_DETACHED:
        g_pool.detached++;
        break;
    default:
        break;
    }
    c->share = to;
    c->share_seq = ++g_pool.seq;
}

// ip lost a waiting connection at now that had made no progress since
// mark, under the pool lock.
void note_loss_locked(const char *ip, uint64_t now, uint64_t mark)
{
    auto it = g_pool.addrs.find(ip);
    if (it == g_pool.addrs.end()) {
        if (g_pool.addrs.size() >= ADDR_TABLE_MAX) return;
        it = g_pool.addrs.emplace(ip, addr_rec{}).first;
    }
    auto &l = it->second.losses;
    if (l.size() >= ADDR_LOSSES_MAX) l.pop_front();
    l.push_back({now, mark});
}

// Drops the losses of an address that are too old to matter.
void expire_losses(addr_rec *a, uint64_t now)
{
    while (!a->losses.empty() && now - a->losses.front().when >= QD_PRELOGIN_RECONNECT_MS)
        a->losses.pop_front();
}

// Whether a new connection from ip comes back for one it lost, under the
// pool lock, and since when that one had made no progress (*mark); with
// take, that loss is settled by it.
bool comes_back_locked(const char *ip, uint64_t now, bool take, uint64_t *mark)
{
    auto it = g_pool.addrs.find(ip);
    if (it == g_pool.addrs.end()) return false;
    expire_losses(&it->second, now);
    if (it->second.losses.empty()) {
        if (addr_unused(it->second)) g_pool.addrs.erase(it);
        return false;
    }
    *mark = it->second.losses.front().mark;
    if (take) it->second.losses.pop_front();
    return true;
}

// Removes a session from the pool, under its lock; the caller frees it. A
// connection that waited without a step (and was not pushed out, which
// counts when it happens) is a loss of its address.
void remove_locked(qd_ctx *c)
{
    if ((c->share == QD_SHARE_WAITING || c->share == QD_SHARE_PROBATION) &&
        !pl_atomic_load(c->prelogin_stepped))
        note_loss_locked(c->ip, ctx_now_ms(), pl_atomic_load(c->prelogin_active_ms));
    set_share_locked(c, QD_SHARE_NONE);
    g_pool.items.erase(c->id);
    g_count.store((uint32_t)g_pool.items.size());
}

uint32_t logged_in_locked(int32_t max_clients)
{
    uint32_t half = max_clients > 0 ? (uint32_t)max_clients / 2 : 0;
    return g_pool.authed + std::min(g_pool.detached, half);
}

uint32_t waiting_of_locked(const char *ip)
{
    auto it = g_pool.addrs.find(ip);
    return it == g_pool.addrs.end() ? 0 : it->second.waiting;
}

// Whether the socket of a plain connection holds a whole request frame that
// its thread has not taken yet: the client has made its step.
bool whole_frame_in(os_socket handle)
{
    if (!handle) return false;
    int fd = static_cast<int>(handle - 1);
    uint8_t head[YX_FRAME_HEAD_SIZE];
    if (recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != (ssize_t)sizeof head ||
        !yx_frame_magic_ok(head))
        return false;
    size_t len = yx_frame_root_len(head + YX_FRAME_ROOT_WORD);
    size_t padded = len < 4 ? 4 : (len + 3) & ~static_cast<size_t>(3);
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued >= 0 &&
           static_cast<size_t>(queued) >= padded + YX_FRAME_HEAD_SIZE - 4;
}

bool whole_frame_waiting(const qd_ctx *c)
{
    return !c->tls && whole_frame_in(c->nc.handle);
}

// Which waiting connections may give way: those whose last progress is
// QD_PRELOGIN_GRACE_MS old, or any.
enum give_way { PAST_GRACE, ANY };

// The waiting connection (of ip only, unless NULL) that has gone longest
// without progress of those that may give way, under the pool lock. One
// whose whole request is being answered is left alone until it stalls for
// QD_PRELOGIN_GRACE_MS; one whose whole request waits in its socket has
// just made progress. NULL when none may give way.
qd_ctx *longest_without_progress_locked(const char *ip, uint64_t now, give_way which)
{
    qd_ctx *found = nullptr;
    uint64_t found_ms = 0;
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        if (c->share != QD_SHARE_WAITING) continue;
        if (ip && strcmp(c->ip, ip) != 0) continue;
        uint64_t since = pl_atomic_load(c->prelogin_active_ms);
        bool fresh = now < since || now - since < QD_PRELOGIN_GRACE_MS;
        if (fresh && (which == PAST_GRACE || pl_atomic_load(c->prelogin_busy))) continue;
        if (!pl_atomic_load(c->prelogin_busy) && whole_frame_waiting(c)) {
            pl_atomic_store(c->prelogin_active_ms, now);
            continue;
        }
        if (!found || since < found_ms || (since == found_ms && c->share_seq < found->share_seq)) {
            found = c;
            found_ms = since;
        }
    }
    return found;
}

// Ends a waiting connection from the pool's side: it no longer counts, is a
// loss of its address, its reads end at once and its thread tells the
// client why (when the protocol has a place for it) and frees it. limit
// names the cap that made room for another.
void evict_locked(qd_ctx *c, const char *limit, int32_t cap)
{
    if (qd_refusal_log_ok())
        log_warn("cli_ip=[%s] error: too many connected, please try later [%s=%d]", c->ip, limit,
                 cap);
    str_sprintf_s(c->refusal, sizeof(c->refusal), "too many connected, please try later [%s=%d]",
                  limit, cap);
    set_share_locked(c, QD_SHARE_EVICTED);
    note_loss_locked(c->ip, ctx_now_ms(), pl_atomic_load(c->prelogin_active_ms));
    pl_atomic_store(c->prelogin_evicted, uint8_t(1));
    // The write side stays open for the reply that tells the client.
    net_shutdown(&c->nc, SHUT_RD);
}

// The account's detached sessions beyond its cap, oldest first, out of the
// pool; the caller frees them.
void over_detached_locked(const qd_ctx *newest, int32_t cap, std::vector<qd_ctx *> *out)
{
    if (cap <= 0 || !newest->authed) return;
    std::vector<qd_ctx *> mine;
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        if (c->share == QD_SHARE_DETACHED && c != newest && !c->thread && !c->claimed &&
            c->authed && strcmp(c->user, newest->user) == 0)
            mine.push_back(c);
    }
    if (mine.size() + 1 <= (size_t)cap) return;
    std::sort(mine.begin(), mine.end(),
              [](const qd_ctx *a, const qd_ctx *b) { return a->share_seq < b->share_seq; });
    size_t drop = mine.size() + 1 - (size_t)cap;
    for (size_t i = 0; i < drop; i++) {
        log_info("del free ctx=0x%zx user=[%s] [max_detached_per_user=%d]", (size_t)mine[i],
                 mine[i]->user, cap);
        remove_locked(mine[i]);
        out->push_back(mine[i]);
    }
}

} // namespace

uint64_t ctx_now_ms()
{
    return pl_clock_ms();
}

int32_t ctx_item_init(qd_ctx *ctx)
{
    ctx->last_active = ctx_now_ms();
    ctx->free_on_exit = true;
    ctx->job_param = QD_JOB_PARAM;
    ctx->recv_buf = static_cast<uint8_t *>(os_malloc(QD_RECV_BUF_SIZE));
    if (!ctx->recv_buf) {
        log_error("malloc %d failed", static_cast<int>(QD_RECV_BUF_SIZE));
        return -1;
    }
    ctx->recv_cap = QD_RECV_BUF_SIZE;
    ctx->recv_len = 0;
    ctx->rx_buf = static_cast<uint8_t *>(os_malloc(QD_RX_SIZE));
    ctx->rx_pos = ctx->rx_end = 0;
    ctx->files = vf_list_new();
    ctx->dirs = vf_list_new(QD_DIR_FD_BASE);
    if (!ctx->rx_buf || !ctx->files || !ctx->dirs ||
        blob_buffer_reset(&ctx->reply, BLOBMSG_TYPE_TABLE) < 0) {
        vf_close_all(ctx);
        os_free(ctx->recv_buf);
        os_free(ctx->rx_buf);
        ctx->rx_buf = nullptr;
        ctx->recv_buf = nullptr;
        ctx->recv_cap = 0;
        return -1;
    }
    return 0;
}

void ctx_item_exit_func(qd_ctx *ctx)
{
    if (!ctx) return;
    os_free(ctx->recv_buf);
    ctx->recv_buf = nullptr;
    ctx->recv_cap = 0;
    ctx->recv_len = 0;
    os_free(ctx->rx_buf);
    ctx->rx_buf = nullptr;
    ctx->rx_pos = ctx->rx_end = 0;
    zcomp_close(&ctx->pack);
    blob_buffer_release(&ctx->reply);
    net_close(&ctx->nc);
    qd_rdir_free(ctx);
    qd_mfile_free(ctx);
    qd_ioctl2_jobs_free(ctx);
    vf_close_all(ctx);
    qd_rsync_free(ctx);
    pwritex_free(&ctx->pwx);
    explicit_bzero(ctx->login_key, sizeof(ctx->login_key));
    explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
}

void ctx_touch(qd_ctx *ctx)
{
    ctx->last_active = ctx_now_ms();
}

qd_ctx *qd_ctx_new()
{
    auto *ctx = static_cast<qd_ctx *>(os_malloc0(sizeof(qd_ctx)));
    if (!ctx) return nullptr;
    if (ctx_item_init(ctx) < 0) {
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

void qd_ctx_free(qd_ctx *ctx)
{
    if (!ctx) return;
    ctx_item_exit_func(ctx);
    os_free(ctx);
}

int32_t ctx_init()
{
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        if (g_pool.alive) return 0;
        g_pool.alive = true;
        g_pool.stopping = false;
    }
    cmder_param p{};
    p.name = "check_timer";
    p.timer_interval_ms = TIMER_MS;
    p.timer_proc = timer_proc;
    g_pool.timer = cmder_init(&p);
    if (!g_pool.timer) {
        log_error("cmder_init error");
        std::lock_guard<std::mutex> g(g_pool.mu);
        g_pool.alive = false;
        return -1;
    }
    return 0;
}

bool ctx_pool_alive()
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    return g_pool.alive;
}

int32_t ctx_exit()
{
    log_debug("==>");
    if (g_pool.timer) {
        cmder_exit(g_pool.timer);
        g_pool.timer = nullptr;
    }
    std::vector<std::pair<qd_ctx *, os_thread *>> running;
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        if (!g_pool.alive && g_pool.items.empty()) return 0;
        g_pool.alive = false;
        g_pool.stopping = true;
        for (auto &kv : g_pool.items) {
            qd_ctx *c = kv.second;
            if (c->thread) {
                pl_atomic_store(c->nc.req_stop, 2u);
                running.emplace_back(c, c->thread);
            }
        }
    }
    // Joined outside the lock: a session ending by itself takes the lock.
    uint64_t deadline = os_clock_ms() + STOP_WAIT_MS;
    std::vector<qd_ctx *> kept;
    for (auto &r : running) {
        uint64_t now = os_clock_ms();
        int32_t left = now < deadline ? (int32_t)(deadline - now) : 0;
        int32_t rc = os_thread_wait(r.second, left, nullptr);
        if (rc != 0) {
            log_error("ctx=0x%zx thread still running, record kept", (size_t)r.first);
            kept.push_back(r.first);
        }
    }
    while (qd_srv_thread_count() > kept.size() && os_clock_ms() < deadline)
        os_sleep_ms(5);
    std::lock_guard<std::mutex> g(g_pool.mu);
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        bool keep = false;
        for (qd_ctx *k : kept)
            keep |= k == c;
        if (keep) {
            os_thread_free(c->thread); // the thread ends on its own later
            c->thread = nullptr;
            continue;
        }
        free_record(c);
    }
    g_pool.items.clear();
    g_pool.waiting = g_pool.authed = g_pool.detached = 0;
    g_pool.addrs.clear();
    g_count.store(0);
    g_pool.stopping = false;
    log_debug("<==");
    return (int32_t)kept.size();
}

// Gives the record a fresh id and puts it in the pool, under its lock.
static bool insert_locked(qd_ctx *ctx)
{
    for (int i = 0; i < 8 && ctx->id == 0; i++) {
        uint64_t id = 0;
        if (memory_random_reseed(&id, sizeof(id)) != (int64_t)sizeof(id)) break;
        if (id != 0 && !g_pool.items.count(id)) ctx->id = id;
    }
    if (ctx->id == 0) {
        log_error("no random session id");
        return false;
    }
    g_pool.items.emplace(ctx->id, ctx);
    g_count.store((uint32_t)g_pool.items.size());
    return true;
}

qd_ctx *ctx_alloc()
{
    qd_ctx *ctx = qd_ctx_new();
    if (!ctx) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        if (g_pool.alive && insert_locked(ctx)) return ctx;
    }
    qd_ctx_free(ctx);
    return nullptr;
}

namespace
{

// The verdict on a new connection: 0 or the reason of the refusal; the
// waiting connection that gives way to it, if any, and the cap named in
// the log and the client's text; whether it comes back for one its address
// lost.
struct verdict {
    int32_t why = 0;
    qd_ctx *victim = nullptr;
    const char *limit = nullptr;
    int32_t cap = 0;
    bool comes_back = false;
    bool probation = false; // taken on probation
    uint64_t mark = 0;      // since when it made no progress
};

// How many may wait to log in at all: beyond max_prelogin_clients only
// connections within their grace, up to the room that max_clients leaves
// (twice the cap without max_clients, no bound without a cap).
uint32_t hard_limit_locked(const qd_conf *conf, int32_t cap)
{
    if (cap <= 0) return 0;
    int32_t maxc = conf->max_clients;
    if (maxc <= 0) return (uint32_t)cap * 2;
    uint32_t in = logged_in_locked(maxc);
    uint32_t room = in < (uint32_t)maxc ? (uint32_t)maxc - in : 0;
    return std::max(room, (uint32_t)cap);
}

// Whether a new connection from ip may wait to log in, under the pool lock;
// takes nothing from the pool (run again after the allocation).
verdict accept_verdict_locked(const char *ip, const qd_conf *conf, bool whole_request)
{
    verdict v;
    int32_t per_ip = conf->max_prelogin_per_ip;
    int32_t maxc = conf->max_clients;
    int32_t cap = qd_conf_prelogin_cap(conf);
    if (!g_pool.alive) {
        v.why = CTX_REFUSED_STOPPING;
        return v;
    }
    if (maxc > 0 && logged_in_locked(maxc) >= (uint32_t)maxc) {
        v.why = CTX_REFUSED_MAX_CLIENTS;
        v.limit = "max_clients";
        v.cap = maxc;
        return v;
    }
    uint64_t now = ctx_now_ms();
    // A client that sent its whole request at once is not one coming back
    // to stall again.
    v.mark = now;
    v.comes_back = !whole_request && comes_back_locked(ip, now, false, &v.mark);
    // An address's cap holds once half of all may be taken: clients that
    // start several sessions at once from one host are not cut short while
    // there is room.
    bool pressed = cap == 0 || g_pool.waiting * 2 >= (uint32_t)cap;
    bool at_ip_cap = per_ip > 0 && pressed && waiting_of_locked(ip) >= (uint32_t)per_ip;
    bool at_cap = cap > 0 && g_pool.waiting >= (uint32_t)cap;
    uint32_t hard = hard_limit_locked(conf, cap);
    bool at_hard = hard > 0 && g_pool.waiting >= hard;
    if (!at_ip_cap && !at_cap && !at_hard) return v;
    if (at_ip_cap) {
        v.why = CTX_REFUSED_PER_IP;
        v.limit = "max_prelogin_per_ip";
        v.cap = per_ip;
    } else {
        v.why = CTX_REFUSED_PRELOGIN;
        v.limit = "max_prelogin_clients";
        v.cap = cap;
    }
    // Coming back, it takes no place and pushes out no one until it shows
    // a step: an address that reconnects at once earns nothing.
    if (v.comes_back) {
        auto it = g_pool.addrs.find(ip);
        uint32_t mine = it == g_pool.addrs.end() ? 0 : it->second.probation;
        uint32_t per = per_ip > 0 ? (uint32_t)per_ip : PROBATION_PER_IP;
        if (g_pool.probation < PROBATION_MAX && mine < per) {
            v.probation = true;
            v.why = 0;
        }
        return v;
    }
    // At its address's cap it may only take the place of its own.
    const char *whose = at_ip_cap ? ip : nullptr;
    v.victim = longest_without_progress_locked(whose, now, PAST_GRACE);
    if (!v.victim && at_hard) v.victim = longest_without_progress_locked(whose, now, ANY);
    if (v.victim || !at_hard) v.why = 0;
    return v;
}

// Settles what the verdict took from ip's memory, under the pool lock: a
// connection coming back settles a loss, a refused one is a new loss.
void settle_locked(const char *ip, const verdict &v)
{
    uint64_t now = ctx_now_ms();
    uint64_t mark = now;
    if (v.comes_back) comes_back_locked(ip, now, true, &mark);
    if (v.why == CTX_REFUSED_PER_IP || v.why == CTX_REFUSED_PRELOGIN)
        note_loss_locked(ip, now, v.mark);
}

} // namespace

void ctx_refusal_text(int32_t why, const qd_conf *conf, char *out, size_t size)
{
    if (!out || !size) return;
    const char *limit = "max_prelogin_clients";
    int32_t cap = conf ? qd_conf_prelogin_cap(conf) : 0;
    if (why == CTX_REFUSED_MAX_CLIENTS) {
        limit = "max_clients";
        cap = conf ? conf->max_clients : 0;
    } else if (why == CTX_REFUSED_PER_IP) {
        limit = "max_prelogin_per_ip";
        cap = conf ? conf->max_prelogin_per_ip : 0;
    }
    str_sprintf_s(out, size, "too many connected, please try later [%s=%d]", limit, cap);
}

qd_ctx *ctx_accept(const char *ip, os_socket sock, const qd_conf *conf, int32_t *why)
{
    int32_t dummy;
    if (!why) why = &dummy;
    if (!ip) ip = "";
    // Whether the client's whole first request is there already (never on
    // a TLS connection, whose bytes are no frame).
    bool whole = whole_frame_in(sock);
    {
        // Refusals cost no allocation.
        std::lock_guard<std::mutex> g(g_pool.mu);
        verdict v = accept_verdict_locked(ip, conf, whole);
        if ((*why = v.why) != 0) {
            settle_locked(ip, v);
            return nullptr;
        }
    }
    qd_ctx *ctx = qd_ctx_new();
    if (!ctx) {
        *why = CTX_REFUSED_NO_MEMORY;
        return nullptr;
    }
    str_safecopy_trunc(ctx->ip, sizeof(ctx->ip), ip);
    {
        // Sessions may have come and gone meanwhile: judged again.
        std::lock_guard<std::mutex> g(g_pool.mu);
        verdict v = accept_verdict_locked(ctx->ip, conf, whole);
        *why = v.why;
        if (v.why == 0 && insert_locked(ctx)) {
            settle_locked(ctx->ip, v);
            if (v.victim) evict_locked(v.victim, v.limit, v.cap);
            ctx->nc.type = NET_SOCK_TYPE;
            ctx->nc.handle = sock;
            ctx->accept_ms = os_clock_ms();
            // One coming back has made no progress since the one it lost.
            ctx->prelogin_accept_ms = ctx_now_ms();
            ctx->prelogin_active_ms = v.mark;
            if (v.probation) {
                // What it is told should its probation end without a step.
                str_sprintf_s(ctx->refusal, sizeof(ctx->refusal),
                              "too many connected, please try later [%s=%d]", v.limit, v.cap);
                ctx->prelogin_probation = 1;
                set_share_locked(ctx, QD_SHARE_PROBATION);
            } else {
                set_share_locked(ctx, QD_SHARE_WAITING);
            }
            return ctx;
        }
        if (v.why == 0) *why = CTX_REFUSED_NO_MEMORY;
        settle_locked(ctx->ip, v);
    }
    qd_ctx_free(ctx);
    return nullptr;
}

void ctx_prelogin_trim()
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (!g_pool.alive) return;
    const qd_conf *conf = &g_qd_conf;
    uint64_t now = ctx_now_ms();
    int32_t cap = qd_conf_prelogin_cap(conf);
    int32_t per_ip = conf->max_prelogin_per_ip;
    // An address beyond its cap first, then all beyond theirs.
    if (per_ip > 0 && (cap == 0 || g_pool.waiting * 2 >= (uint32_t)cap)) {
        std::vector<std::string> over;
        for (auto &kv : g_pool.addrs)
            if (kv.second.waiting > (uint32_t)per_ip) over.push_back(kv.first);
        for (const std::string &ip : over) {
            while (waiting_of_locked(ip.c_str()) > (uint32_t)per_ip) {
                qd_ctx *c = longest_without_progress_locked(ip.c_str(), now, PAST_GRACE);
                if (!c) break;
                evict_locked(c, "max_prelogin_per_ip", per_ip);
            }
        }
    }
    while (cap > 0 && g_pool.waiting > (uint32_t)cap) {
        qd_ctx *c = longest_without_progress_locked(nullptr, now, PAST_GRACE);
        if (!c) break;
        evict_locked(c, "max_prelogin_clients", cap);
    }
    // What addresses lost long ago is forgotten.
    for (auto it = g_pool.addrs.begin(); it != g_pool.addrs.end();) {
        expire_losses(&it->second, now);
        if (addr_unused(it->second))
            it = g_pool.addrs.erase(it);
        else
            ++it;
    }
}

bool ctx_whole_frame_in(os_socket sock)
{
    return whole_frame_in(sock);
}

bool ctx_on_probation(const qd_ctx *ctx)
{
    return ctx && pl_atomic_load(ctx->prelogin_probation) != 0;
}

int32_t ctx_prelogin_promote(qd_ctx *ctx)
{
    if (!ctx) return -1;
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (ctx->share != QD_SHARE_PROBATION) return 0;
    const qd_conf *conf = ctx->conf ? ctx->conf : &g_qd_conf;
    verdict v = accept_verdict_locked(ctx->ip, conf, true);
    if (v.why != 0) {
        if (qd_refusal_log_ok())
            log_warn("cli_ip=[%s] error: too many connected, please try later [%s=%d]", ctx->ip,
                     v.limit ? v.limit : "max_prelogin_clients", v.cap);
        ctx_refusal_text(v.why, conf, ctx->refusal, sizeof(ctx->refusal));
        return -1;
    }
    if (v.victim) evict_locked(v.victim, v.limit, v.cap);
    pl_atomic_store(ctx->prelogin_active_ms, ctx_now_ms());
    pl_atomic_store(ctx->prelogin_probation, uint8_t(0));
    set_share_locked(ctx, QD_SHARE_WAITING);
    return 0;
}

bool ctx_prelogin_evicted(const qd_ctx *ctx)
{
    return ctx && pl_atomic_load(ctx->prelogin_evicted) != 0;
}

// A connection of ip made a step: the address is no staller, whatever it
// lost before is forgotten.
static void forgive(const char *ip)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    auto it = g_pool.addrs.find(ip);
    if (it == g_pool.addrs.end()) return;
    it->second.losses.clear();
    if (addr_unused(it->second)) g_pool.addrs.erase(it);
}

void ctx_prelogin_heard(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    forgive(ctx->ip);
    pl_atomic_store(ctx->prelogin_active_ms, ctx_now_ms());
    pl_atomic_store(ctx->prelogin_stepped, uint8_t(1));
    pl_atomic_store(ctx->prelogin_busy, uint8_t(1));
}

void ctx_prelogin_answered(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    forgive(ctx->ip);
    pl_atomic_store(ctx->prelogin_active_ms, ctx_now_ms());
    pl_atomic_store(ctx->prelogin_stepped, uint8_t(1));
    pl_atomic_store(ctx->prelogin_busy, uint8_t(0));
}

int32_t ctx_login_admit(qd_ctx *ctx)
{
    if (!ctx) return -1;
    std::lock_guard<std::mutex> g(g_pool.mu);
    auto it = ctx->id ? g_pool.items.find(ctx->id) : g_pool.items.end();
    if (it == g_pool.items.end() || it->second != ctx) {
        ctx->authed = true; // a record of its own, outside the pool
        return 0;
    }
    if (ctx->share == QD_SHARE_EVICTED) return -1;
    if (ctx->share != QD_SHARE_AUTHED) {
        int32_t maxc = ctx->conf ? ctx->conf->max_clients : g_qd_conf.max_clients;
        if (maxc > 0 && logged_in_locked(maxc) >= (uint32_t)maxc) {
            log_warn("cli_ip=[%s] error: too many connected, please try later [max_clients=%d]",
                     ctx->ip, maxc);
            ctx_refusal_text(CTX_REFUSED_MAX_CLIENTS, ctx->conf ? ctx->conf : &g_qd_conf,
                             ctx->refusal, sizeof(ctx->refusal));
            return -1;
        }
        set_share_locked(ctx, QD_SHARE_AUTHED);
    }
    ctx->authed = true;
    return 0;
}

ctx_census ctx_get_census()
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    return {g_pool.waiting, g_pool.authed, g_pool.detached};
}

uint32_t ctx_logged_in_count(int32_t max_clients)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    return logged_in_locked(max_clients);
}

int32_t ctx_free_fix(qd_ctx *ctx)
{
    if (!ctx) return -1;
    uint32_t stop = pl_atomic_load(ctx->nc.req_stop);
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        if (stop == 2 || g_pool.stopping)
            return -1; // the stopper joins the thread and frees the record
        if (ctx->free_on_exit) remove_locked(ctx);
    }
    if (ctx->free_on_exit) {
        free_record(ctx);
        return 0;
    }
    // Detached: the connection goes, handles and objects stay for a re-attach.
    log_debug("==>");
    net_close(&ctx->nc);
    std::vector<qd_ctx *> over;
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        // req_stop is written by others under the pool lock.
        memset(&ctx->nc, 0, sizeof(ctx->nc));
        ctx->tls = false;
        ctx->send_failed = false;
        if (g_pool.stopping) return -1;
        if (ctx->thread) {
            os_thread_free(ctx->thread);
            ctx->thread = nullptr;
        }
        set_share_locked(ctx, QD_SHARE_DETACHED);
        const qd_conf *conf = ctx->conf ? ctx->conf : &g_qd_conf;
        over_detached_locked(ctx, conf->max_detached_per_user, &over);
    }
    for (qd_ctx *c : over)
        free_record(c);
    return -1;
}

uint32_t ctx_count()
{
    return g_count.load();
}

char *ctx_dump()
{
    std::string out;
    std::lock_guard<std::mutex> g(g_pool.mu);
    uint64_t now = ctx_now_ms();
    int i = 0;
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        // Address, login state, handles; for a detached session its account
        // and the time until the timer frees it.
        out += "ctx[" + std::to_string(i) + "].ip=[" + c->ip + "]";
        out += c->authed ? " authed=1 user=[" + std::string(c->user) + "]" : " authed=0";
        out += " handles=" + std::to_string(vf_list_count(c->files) + vf_list_count(c->dirs));
        if (c->share == QD_SHARE_DETACHED) {
            uint64_t idle = now > c->last_active ? now - c->last_active : 0;
            uint64_t left = idle < DETACHED_IDLE_MS ? DETACHED_IDLE_MS - idle : 0;
            out += " detached left=" + std::to_string((left + 999) / 1000) + "s";
        }
        out += "\n";
        for (size_t j = 0;; j++) {
            const char *name = vf_list_name_at(c->files, j);
            if (!name) break;
            out +=
                "ctx[" + std::to_string(i) + "][" + std::to_string(j) + "].file=[" + name + "]\n";
        }
        i++;
    }
    return os_strdup(out.c_str());
}

static int32_t start_thread_locked(qd_ctx *ctx)
{
    if (ctx->thread) {
        log_warn("thread runing...");
        return 0;
    }
    ctx->thread = qd_srv_thread_start(ctx);
    if (!ctx->thread) {
        log_error("os_thread_init error: %s", os_strerror_last());
        return -1;
    }
    return 0;
}

int32_t srv_start_thread_work(qd_ctx *ctx)
{
    if (!ctx) return -1;
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (!g_pool.alive) return -1;
    return start_thread_locked(ctx);
}

bool ctx_is_valid(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    return find_owned_locked(caller, id) != nullptr;
}

int32_t ctx_get_reply_count(qd_ctx *caller, uint64_t id, uint64_t *count)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    *count = t->reply_count;
    return 0;
}

int32_t ctx_call_owned(qd_ctx *caller, uint64_t id, void (*fn)(qd_ctx *target, void *arg), void *arg)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    fn(t, arg);
    return 0;
}

int32_t ctx_get_run_status(qd_ctx *caller, uint64_t id, int32_t *running)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    *running = t->thread ? 1 : 0;
    return 0;
}

int32_t ctx_req_stop(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    pl_atomic_store(t->nc.req_stop, 3u);
    return 0;
}

qd_ctx *ctx_claim(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (!g_pool.alive) return nullptr;
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t || t == caller || t->thread || t->claimed || t->free_on_exit) return nullptr;
    t->claimed = true;
    return t;
}

void ctx_unclaim(qd_ctx *target)
{
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (target) target->claimed = false;
}

int32_t ctx_attach(qd_ctx *caller, qd_ctx *target, bool resend)
{
    if (!caller || !target || !target->claimed) return -1;
    {
        // The connection record moves (req_stop is written by others under
        // the pool lock); a TLS session follows it.
        std::lock_guard<std::mutex> g(g_pool.mu);
        target->nc = caller->nc;
        if (target->nc.ssl) target->nc.ssl->nc = &target->nc;
        net_clear_flags(&target->nc);
        target->tls = target->nc.ssl != nullptr;
        target->send_failed = false;
        memset(&caller->nc, 0, sizeof(caller->nc));
        // Bytes the caller received ahead belong to the connection; what
        // the target had left from its old one is dropped with the caller.
        std::swap(target->rx_buf, caller->rx_buf);
        std::swap(target->rx_pos, caller->rx_pos);
        std::swap(target->rx_end, caller->rx_end);
        caller->rx_pos = caller->rx_end = 0;
        caller->free_on_exit = true;
        target->last_active = ctx_now_ms();
    }
    if (resend && srv_read_redo(target) == 0) srv_send_reply(target);
    std::lock_guard<std::mutex> g(g_pool.mu);
    target->claimed = false;
    if (!g_pool.alive || start_thread_locked(target) < 0) {
        // No thread to serve it: the connection ends here.
        net_close(&target->nc);
        memset(&target->nc, 0, sizeof(target->nc));
        return -1;
    }
    set_share_locked(target, QD_SHARE_AUTHED);
    return 0;
}

void ctx_check_timer_run()
{
    ctx_prelogin_trim();
    std::vector<qd_ctx *> dead;
    {
        std::lock_guard<std::mutex> g(g_pool.mu);
        uint64_t now = ctx_now_ms();
        for (auto it = g_pool.items.begin(); it != g_pool.items.end();) {
            qd_ctx *c = it->second;
            // A running session writes its own free_on_exit: the flag is
            // read only once no thread runs it.
            if (!c->thread && !c->claimed && !c->free_on_exit && now > c->last_active &&
                now - c->last_active > DETACHED_IDLE_MS) {
                log_debug("del free ctx=0x%zx", (size_t)c);
                dead.push_back(c);
                set_share_locked(c, QD_SHARE_NONE);
                it = g_pool.items.erase(it);
            } else {
                ++it;
            }
        }
        g_count.store((uint32_t)g_pool.items.size());
    }
    for (qd_ctx *c : dead)
        free_record(c);
}
