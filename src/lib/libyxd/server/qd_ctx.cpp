// The session record and the session pool.
#include "libyxd/server/qd_ctx.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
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

namespace
{

constexpr uint64_t DETACHED_IDLE_MS = 60000;
constexpr int32_t TIMER_MS = 5000;
// How long a stop waits for the session threads in all.
constexpr uint64_t STOP_WAIT_MS = 1200;

struct pool_t {
    std::mutex mu;
    std::unordered_map<uint64_t, qd_ctx *> items;
    // Sessions by how they count (QD_SHARE_*), and the waiting ones by
    // address.
    uint32_t waiting = 0, authed = 0, detached = 0;
    uint64_t seq = 0; // orders the sessions' moves between counts
    std::unordered_map<std::string, uint32_t> waiting_by_ip;
    bool alive = false;
    bool stopping = false;
    cmder *timer = nullptr;
};

pool_t g_pool;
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
    case QD_SHARE_WAITING: {
        g_pool.waiting--;
        auto it = g_pool.waiting_by_ip.find(c->ip);
        if (it != g_pool.waiting_by_ip.end() && --it->second == 0) g_pool.waiting_by_ip.erase(it);
        break;
    }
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
        g_pool.waiting_by_ip[c->ip]++;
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

// Removes a session from the pool, under its lock; the caller frees it.
void remove_locked(qd_ctx *c)
{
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
    auto it = g_pool.waiting_by_ip.find(ip);
    return it == g_pool.waiting_by_ip.end() ? 0 : it->second;
}

// Whether a waiting connection may be pushed out, under the pool lock: it
// is not in the middle of a request, or that request stalled.
bool evictable_locked(const qd_ctx *c, uint64_t now)
{
    if (c->share != QD_SHARE_WAITING) return false;
    if (!pl_atomic_load(c->prelogin_busy)) return true;
    uint64_t active = pl_atomic_load(c->prelogin_active_ms);
    return now > active && now - active >= QD_PRELOGIN_STALL_MS;
}

// The connection to close when a new one from ip finds the waiting ones at
// a cap, of those that may be pushed out: with own_only, the one silent for
// longest of ip itself (its address is at its own cap); otherwise the one
// silent for longest of the address that has the most (of those addresses,
// when several have as many), ip's own when it has as many as any other:
// no address pushes out one that has fewer. NULL when there is none, and
// the new connection is refused instead.
qd_ctx *prelogin_victim_locked(const char *ip, bool own_only)
{
    uint64_t now = ctx_now_ms();
    std::unordered_map<std::string, uint32_t> open;
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        if (!evictable_locked(c, now)) continue;
        // Bytes that wait in the socket are a request its thread has not
        // read yet: the client spoke at once, which silent ones never do.
        if (c->nc.handle && !pl_atomic_load(c->prelogin_busy)) {
            char b;
            if (recv(static_cast<int>(c->nc.handle - 1), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
                ctx_prelogin_heard(c);
                continue;
            }
        }
        open[c->ip]++;
    }
    uint32_t most = 0;
    for (auto &kv : open)
        most = std::max(most, kv.second);
    auto own = open.find(ip);
    uint32_t own_n = own == open.end() ? 0 : own->second;
    if (most == 0 || (own_only && own_n == 0)) return nullptr;
    bool from_own = own_only || own_n >= most;
    qd_ctx *quietest = nullptr;
    uint64_t quiet_since = 0;
    for (auto &kv : g_pool.items) {
        qd_ctx *c = kv.second;
        if (!evictable_locked(c, now)) continue;
        if (from_own ? strcmp(c->ip, ip) != 0 : open[c->ip] != most) continue;
        uint64_t since = pl_atomic_load(c->prelogin_active_ms);
        if (!quietest || since < quiet_since ||
            (since == quiet_since && c->share_seq < quietest->share_seq)) {
            quietest = c;
            quiet_since = since;
        }
    }
    return quietest;
}

// Ends a waiting connection from the pool's side: it no longer counts, its
// reads fail at once, and its thread frees it. limit names the cap that
// made room for the newcomer.
void evict_locked(qd_ctx *c, const char *limit, int32_t cap)
{
    if (qd_refusal_log_ok())
        log_warn("cli_ip=[%s] error: too many connected, please try later [%s=%d]", c->ip, limit,
                 cap);
    set_share_locked(c, QD_SHARE_EVICTED);
    pl_atomic_store(c->nc.req_stop, 3u);
    net_shutdown(&c->nc, 2);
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
    g_pool.waiting_by_ip.clear();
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

// Whether a new connection from ip may wait to log in, under the pool
// lock: 0, with in *victim the waiting connection it replaces (or NULL), or
// the reason of the refusal.
static int32_t accept_verdict_locked(const char *ip, const qd_conf *conf, qd_ctx **victim,
                                     bool *own_cap)
{
    *victim = nullptr;
    *own_cap = false;
    int32_t per_ip = conf->max_prelogin_per_ip;
    int32_t maxc = conf->max_clients;
    int32_t cap = qd_conf_prelogin_cap(conf);
    if (!g_pool.alive) return CTX_REFUSED_STOPPING;
    // An address's cap holds once half of all may be taken: clients that
    // start several sessions at once from one host are not cut short while
    // there is room.
    bool pressed = cap == 0 || g_pool.waiting * 2 >= (uint32_t)cap;
    if (maxc > 0 && logged_in_locked(maxc) >= (uint32_t)maxc) return CTX_REFUSED_MAX_CLIENTS;
    // An address at its cap replaces its own connection that has been
    // silent for longest, if any: its client may be among silent ones.
    if (per_ip > 0 && pressed && waiting_of_locked(ip) >= (uint32_t)per_ip) {
        *victim = prelogin_victim_locked(ip, true);
        *own_cap = true;
        return *victim ? 0 : CTX_REFUSED_PER_IP;
    }
    if (cap > 0 && g_pool.waiting >= (uint32_t)cap) {
        *victim = prelogin_victim_locked(ip, false);
        if (!*victim) return CTX_REFUSED_PRELOGIN;
    }
    return 0;
}

qd_ctx *ctx_accept(const char *ip, os_socket sock, const qd_conf *conf, int32_t *why)
{
    int32_t dummy;
    if (!why) why = &dummy;
    if (!ip) ip = "";
    qd_ctx *victim = nullptr;
    bool own_cap = false;
    {
        // Refusals cost no allocation.
        std::lock_guard<std::mutex> g(g_pool.mu);
        if ((*why = accept_verdict_locked(ip, conf, &victim, &own_cap)) != 0) return nullptr;
    }
    qd_ctx *ctx = qd_ctx_new();
    if (!ctx) {
        *why = CTX_REFUSED_NO_MEMORY;
        return nullptr;
    }
    str_safecopy_trunc(ctx->ip, sizeof(ctx->ip), ip);
    {
        // Sessions may have ended meanwhile: judged again.
        std::lock_guard<std::mutex> g(g_pool.mu);
        *why = accept_verdict_locked(ctx->ip, conf, &victim, &own_cap);
        if (*why == 0 && insert_locked(ctx)) {
            // It takes the place of a waiting connection that is slow.
            if (victim && own_cap)
                evict_locked(victim, "max_prelogin_per_ip", conf->max_prelogin_per_ip);
            else if (victim)
                evict_locked(victim, "max_prelogin_clients", qd_conf_prelogin_cap(conf));
            ctx->nc.type = NET_SOCK_TYPE;
            ctx->nc.handle = sock;
            ctx->accept_ms = os_clock_ms();
            ctx->prelogin_active_ms = ctx_now_ms();
            set_share_locked(ctx, QD_SHARE_WAITING);
            return ctx;
        }
        if (*why == 0) *why = CTX_REFUSED_NO_MEMORY;
    }
    qd_ctx_free(ctx);
    return nullptr;
}

void ctx_prelogin_heard(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    pl_atomic_store(ctx->prelogin_active_ms, ctx_now_ms());
    pl_atomic_store(ctx->prelogin_busy, 1);
}

void ctx_prelogin_answered(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    pl_atomic_store(ctx->prelogin_active_ms, ctx_now_ms());
    pl_atomic_store(ctx->prelogin_busy, 0);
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
