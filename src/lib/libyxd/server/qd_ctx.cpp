// The session record and the session pool: its counts of waiting,
// logged-in and detached sessions, and the sessions named by id for resume.
// Connections wait to log in in the pre-login loop (qd_prelogin.cpp).
#include "libyxd/server/qd_ctx.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>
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
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_pool.h"
#include "libyxd/server/qd_prelogin.h"
#include "libyxd/server/qd_ioctl2_jobs.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_rsync.h"
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

constexpr uint64_t DETACHED_IDLE_MS = 60000;
constexpr int32_t TIMER_MS = 5000;
// How long a stop waits for the session threads in all.
constexpr uint64_t STOP_WAIT_MS = 1200;

std::atomic<uint32_t> g_count{0};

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
    auto it = g_qd_pool.items.find(id);
    if (it == g_qd_pool.items.end()) return nullptr;
    qd_ctx *t = it->second;
    if (!t->authed || strcmp(t->user, caller->user) != 0) return nullptr;
    return t;
}

void timer_proc(cmder_ctx *)
{
    // The timer's first pass comes as its thread starts, when there is
    // nothing to free or trim yet (and a pass at a moment of its own would
    // only race with the pool's first steps).
    static thread_local bool started = false;
    if (!started) {
        started = true;
        return;
    }
    ctx_check_timer_run();
}

// Removes a session from the pool, under its lock; the caller frees it.
void remove_locked(qd_ctx *c)
{
    pool_set_share_locked(c, QD_SHARE_NONE);
    g_qd_pool.items.erase(c->id);
    g_count.store((uint32_t)g_qd_pool.items.size());
}

// The account's detached sessions beyond its cap, oldest first, out of the
// pool; the caller frees them. Oldest by its client's last request: when a
// session's thread saw its client's close is the machine's, not the
// client's (on a loaded machine a later session may be seen first).
void over_detached_locked(const qd_ctx *newest, int32_t cap, std::vector<qd_ctx *> *out)
{
    if (cap <= 0 || !newest->authed) return;
    std::vector<qd_ctx *> mine;
    for (auto &kv : g_qd_pool.items) {
        qd_ctx *c = kv.second;
        if (c->share == QD_SHARE_DETACHED && c != newest && !c->thread && !c->claimed &&
            c->authed && strcmp(c->user, newest->user) == 0)
            mine.push_back(c);
    }
    if (mine.size() + 1 <= (size_t)cap) return;
    std::sort(mine.begin(), mine.end(), [](const qd_ctx *a, const qd_ctx *b) {
        return a->last_active != b->last_active ? a->last_active < b->last_active
                                                : a->share_seq < b->share_seq;
    });
    size_t drop = mine.size() + 1 - (size_t)cap;
    for (size_t i = 0; i < drop; i++) {
        log_info("del free ctx=0x%zx user=[%s] [max_detached_per_user=%d]", (size_t)mine[i],
                 mine[i]->user, cap);
        remove_locked(mine[i]);
        out->push_back(mine[i]);
    }
}

} // namespace

qd_pool g_qd_pool;

namespace
{

// authed logged-in sessions and detached ones counted for max_clients: the
// detached up to half of it.
uint32_t logged_in_of(uint32_t authed, uint32_t detached, int32_t max_clients)
{
    uint32_t half = max_clients > 0 ? (uint32_t)max_clients / 2 : 0;
    return authed + std::min(detached, half);
}

} // namespace

uint32_t pool_logged_in_locked(int32_t max_clients)
{
    return logged_in_of(g_qd_pool.authed, g_qd_pool.detached, max_clients);
}

bool pool_max_clients_full_locked(int32_t max_clients)
{
    if (max_clients <= 0) return false;
    if (pool_logged_in_locked(max_clients) < (uint32_t)max_clients) return false;
    // A session whose client has ended its connection ends as soon as its
    // thread gets to it, or stays detached (free_on_exit off): till then it
    // holds no place, or a detached session's. (A session's own thread
    // leaves the logged-in count before it closes the connection.)
    uint32_t ending = 0, detaching = 0;
    for (auto &kv : g_qd_pool.items) {
        const qd_ctx *c = kv.second;
        if (c->share != QD_SHARE_AUTHED || !ctx_client_gone(c)) continue;
        if (pl_atomic_load(c->free_on_exit))
            ending++;
        else
            detaching++;
    }
    const bool full =
        logged_in_of(g_qd_pool.authed - ending - detaching, g_qd_pool.detached + detaching,
                     max_clients) >= (uint32_t)max_clients;
    if (!full && qd_refusal_log_ok())
        log_info("max_clients=%d: %u logged-in sessions whose client left not counted, %u as "
                 "detached",
                 max_clients, ending, detaching);
    return full;
}

bool ctx_client_gone(const qd_ctx *ctx)
{
    if ((ctx->nc.type != NET_SOCK_TYPE && ctx->nc.type != NET_SOCK_ALT_TYPE) || !ctx->nc.handle)
        return false;
    pollfd p{static_cast<int>(ctx->nc.handle - 1), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool ctx_session_ending(const qd_ctx *ctx)
{
    return ctx && (pl_atomic_load(ctx->nc.req_stop) != 0 || ctx_client_gone(ctx));
}

void pool_set_share_locked(qd_ctx *c, uint8_t to)
{
    if (c->share == to) return;
    for (int side = 0; side < 2; side++) {
        uint8_t which = side == 0 ? c->share : to;
        uint32_t *count = which == QD_SHARE_WAITING    ? &g_qd_pool.waiting
                          : which == QD_SHARE_AUTHED   ? &g_qd_pool.authed
                          : which == QD_SHARE_DETACHED ? &g_qd_pool.detached
                                                       : nullptr;
        if (count) *count = side == 0 ? *count - 1 : *count + 1;
    }
    c->share = to;
    c->share_seq = ++g_qd_pool.seq;
}

uint64_t ctx_now_ms()
{
    return pl_clock_ms();
}

int32_t ctx_recv_buf_init(qd_ctx *ctx)
{
    if (ctx->recv_cap >= QD_RECV_BUF_SIZE) return 0;
    auto *p = static_cast<uint8_t *>(os_malloc(QD_RECV_BUF_SIZE));
    if (!p) {
        log_error("malloc %d failed", static_cast<int>(QD_RECV_BUF_SIZE));
        return -1;
    }
    // What the buffer held is the last request's.
    if (ctx->recv_buf) memcpy(p, ctx->recv_buf, ctx->recv_len + (ctx->recv_len ? 4 : 0));
    os_free(ctx->recv_buf);
    ctx->recv_buf = p;
    ctx->recv_cap = QD_RECV_BUF_SIZE;
    return 0;
}

int32_t ctx_item_init(qd_ctx *ctx, bool recv_buf)
{
    ctx->last_active = ctx_now_ms();
    ctx->free_on_exit = true;
    ctx->job_param = QD_JOB_PARAM;
    if (recv_buf && ctx_recv_buf_init(ctx) < 0) return -1;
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
    srv_read_new_conn(ctx);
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

qd_ctx *qd_ctx_new(bool recv_buf)
{
    auto *ctx = static_cast<qd_ctx *>(os_malloc0(sizeof(qd_ctx)));
    if (!ctx) return nullptr;
    if (ctx_item_init(ctx, recv_buf) < 0) {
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
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (g_qd_pool.alive) return 0;
        g_qd_pool.alive = true;
        g_qd_pool.stopping = false;
    }
    cmder_param p{};
    p.name = "check_timer";
    p.timer_interval_ms = TIMER_MS;
    p.timer_proc = timer_proc;
    g_qd_pool.timer = cmder_init(&p);
    if (!g_qd_pool.timer) {
        log_error("cmder_init error");
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        g_qd_pool.alive = false;
        return -1;
    }
    return 0;
}

bool ctx_pool_alive()
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return g_qd_pool.alive;
}

int32_t ctx_exit()
{
    log_debug("==>");
    if (g_qd_pool.timer) {
        cmder_exit(g_qd_pool.timer);
        g_qd_pool.timer = nullptr;
    }
    std::vector<std::pair<qd_ctx *, os_thread *>> running;
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (!g_qd_pool.alive && g_qd_pool.items.empty()) return 0;
        g_qd_pool.alive = false;
        g_qd_pool.stopping = true;
        for (auto &kv : g_qd_pool.items) {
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
    // The session threads waiting for a next session end with the pool.
    uint64_t now = os_clock_ms();
    os_thread_spares_exit(now < deadline ? (int32_t)(deadline - now) : 0);
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    for (auto &kv : g_qd_pool.items) {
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
    g_qd_pool.items.clear();
    g_qd_pool.waiting = g_qd_pool.authed = g_qd_pool.detached = 0;
    g_count.store(0);
    g_qd_pool.stopping = false;
    log_debug("<==");
    return (int32_t)kept.size();
}

bool pool_insert_locked(qd_ctx *ctx)
{
    for (int i = 0; i < 8 && ctx->id == 0; i++) {
        uint64_t id = 0;
        if (memory_random_reseed(&id, sizeof(id)) != (int64_t)sizeof(id)) break;
        if (id != 0 && !g_qd_pool.items.count(id)) ctx->id = id;
    }
    if (ctx->id == 0) {
        log_error("no random session id");
        return false;
    }
    g_qd_pool.items.emplace(ctx->id, ctx);
    g_count.store((uint32_t)g_qd_pool.items.size());
    return true;
}

qd_ctx *ctx_alloc()
{
    qd_ctx *ctx = qd_ctx_new();
    if (!ctx) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (g_qd_pool.alive && pool_insert_locked(ctx)) return ctx;
    }
    qd_ctx_free(ctx);
    return nullptr;
}

int32_t ctx_login_admit(qd_ctx *ctx)
{
    if (!ctx) return -1;
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    auto it = ctx->id ? g_qd_pool.items.find(ctx->id) : g_qd_pool.items.end();
    if (it == g_qd_pool.items.end() || it->second != ctx) {
        ctx->authed = true; // a record of its own, outside the pool
        return 0;
    }
    if (ctx->share != QD_SHARE_AUTHED) {
        int32_t maxc = ctx->conf ? ctx->conf->max_clients : g_qd_conf.max_clients;
        if (pool_max_clients_full_locked(maxc)) {
            qd_refusal_format(QD_MAX_CLIENTS_LIMIT, maxc, ctx->refusal, sizeof(ctx->refusal));
            qd_refusal_log(ctx->ip, ctx->refusal);
            return -1;
        }
        pool_set_share_locked(ctx, QD_SHARE_AUTHED);
    }
    ctx->authed = true;
    return 0;
}

ctx_census ctx_get_census()
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return {g_qd_pool.waiting, g_qd_pool.authed, g_qd_pool.detached};
}

uint32_t ctx_logged_in_count(int32_t max_clients)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return pool_logged_in_locked(max_clients);
}

int32_t ctx_free_fix(qd_ctx *ctx)
{
    if (!ctx) return -1;
    uint32_t stop = pl_atomic_load(ctx->nc.req_stop);
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (stop == 2 || g_qd_pool.stopping)
            return -1; // the stopper joins the thread and frees the record
        if (ctx->free_on_exit) remove_locked(ctx);
    }
    if (ctx->free_on_exit) {
        free_record(ctx);
        return 0;
    }
    // Detached: the connection goes, handles and objects stay for a re-attach,
    // but no listing walks on for nobody meanwhile. It leaves the logged-in
    // count first: others look at the connections of those counted.
    log_debug("==>");
    qd_rdir_cancel(ctx);
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        if (!g_qd_pool.stopping) pool_set_share_locked(ctx, QD_SHARE_DETACHED);
    }
    srv_read_new_conn(ctx);
    net_close(&ctx->nc);
    std::vector<qd_ctx *> over;
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        // req_stop is written by others under the pool lock.
        memset(&ctx->nc, 0, sizeof(ctx->nc));
        ctx->tls = false;
        ctx->send_failed = false;
        if (g_qd_pool.stopping) return -1;
        if (ctx->thread) {
            os_thread_free(ctx->thread);
            ctx->thread = nullptr;
        }
        pool_set_share_locked(ctx, QD_SHARE_DETACHED);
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
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    uint64_t now = ctx_now_ms();
    int i = 0;
    for (auto &kv : g_qd_pool.items) {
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
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    if (!g_qd_pool.alive) return -1;
    return start_thread_locked(ctx);
}

bool ctx_is_valid(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    return find_owned_locked(caller, id) != nullptr;
}

int32_t ctx_get_reply_count(qd_ctx *caller, uint64_t id, uint64_t *count)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    *count = t->reply_count;
    return 0;
}

int32_t ctx_call_owned(qd_ctx *caller, uint64_t id, void (*fn)(qd_ctx *target, void *arg),
                       void *arg)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    fn(t, arg);
    return 0;
}

int32_t ctx_get_run_status(qd_ctx *caller, uint64_t id, int32_t *running)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    *running = t->thread ? 1 : 0;
    return 0;
}

int32_t ctx_req_stop(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t) return -1;
    pl_atomic_store(t->nc.req_stop, 3u);
    return 0;
}

qd_ctx *ctx_claim(qd_ctx *caller, uint64_t id)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    if (!g_qd_pool.alive) return nullptr;
    qd_ctx *t = find_owned_locked(caller, id);
    if (!t || t == caller || t->thread || t->claimed || t->free_on_exit) return nullptr;
    t->claimed = true;
    return t;
}

void ctx_unclaim(qd_ctx *target)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    if (target) target->claimed = false;
}

int32_t ctx_attach(qd_ctx *caller, qd_ctx *target, bool resend)
{
    if (!caller || !target || !target->claimed) return -1;
    {
        // The connection record moves (req_stop is written by others under
        // the pool lock); a TLS session follows it.
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        net_conn_move(&target->nc, &caller->nc);
        net_clear_flags(&target->nc);
        target->tls = target->nc.ssl != nullptr;
        target->send_failed = false;
        // Bytes the caller received ahead belong to the connection; what
        // the target had left from its old one is dropped with the caller.
        std::swap(target->rx_buf, caller->rx_buf);
        std::swap(target->rx_pos, caller->rx_pos);
        std::swap(target->rx_end, caller->rx_end);
        caller->rx_pos = caller->rx_end = 0;
        caller->free_on_exit = true;
        target->last_active = ctx_now_ms();
        srv_read_new_conn(target);
    }
    if (resend && srv_read_redo(target) == 0) srv_send_reply(target);
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    target->claimed = false;
    if (!g_qd_pool.alive || start_thread_locked(target) < 0) {
        // No thread to serve it: the connection ends here.
        net_close(&target->nc);
        memset(&target->nc, 0, sizeof(target->nc));
        return -1;
    }
    pool_set_share_locked(target, QD_SHARE_AUTHED);
    return 0;
}

void ctx_check_timer_run()
{
    std::vector<qd_ctx *> dead;
    {
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        uint64_t now = ctx_now_ms();
        for (auto it = g_qd_pool.items.begin(); it != g_qd_pool.items.end();) {
            qd_ctx *c = it->second;
            // A running session writes its own free_on_exit: the flag is
            // read only once no thread runs it.
            if (!c->thread && !c->claimed && !c->free_on_exit && now > c->last_active &&
                now - c->last_active > DETACHED_IDLE_MS) {
                log_debug("del free ctx=0x%zx", (size_t)c);
                dead.push_back(c);
                pool_set_share_locked(c, QD_SHARE_NONE);
                it = g_qd_pool.items.erase(it);
            } else {
                ++it;
            }
        }
        g_count.store((uint32_t)g_qd_pool.items.size());
    }
    for (qd_ctx *c : dead)
        free_record(c);
}
