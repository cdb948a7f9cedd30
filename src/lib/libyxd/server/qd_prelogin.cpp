// The fair share among connections waiting to log in (see qd_prelogin.h):
// the verdict on a newcomer, who gives way to it, the trim back under the
// caps, an address's memory of what it lost, and the refusal text.
#include "libyxd/server/qd_prelogin.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libnet/sock_server.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_pool.h"
#include "libyxd/server/qd_server.h"

namespace
{

// Addresses whose waiting connections are remembered at most (those with
// connections waiting are always).
constexpr size_t ADDR_TABLE_MAX = 16384;
// Losses remembered per address.
constexpr size_t ADDR_LOSSES_MAX = 256;
// Connections on probation at most, in all and per address (when
// max_prelogin_per_ip is 0).
constexpr uint32_t PROBATION_MAX = 256;
constexpr uint32_t PROBATION_PER_IP = 4;
// The window in which an address's losses are weighed against its share.
constexpr uint64_t SHARE_WINDOW_MS = 1000;

// A waiting connection an address lost without progress: when, and since
// when it had made none.
struct addr_loss {
    uint64_t when;
    uint64_t mark;
};

// An address: its connections waiting to log in or on probation, and those
// it lost, oldest first, for QD_PRELOGIN_RECONNECT_MS.
struct addr_rec {
    uint32_t waiting = 0;
    uint32_t probation = 0;
    std::deque<addr_loss> losses;
    uint64_t stepped = 0; // when a connection of it last made a step
};

// Under the pool lock.
std::unordered_map<std::string, addr_rec> g_addrs;

uint64_t now_ms()
{
    return ctx_now_ms();
}

// Whether an address record has nothing left to count or remember.
bool addr_unused(const addr_rec &a)
{
    return a.waiting == 0 && a.probation == 0 && a.losses.empty() &&
           (a.stepped == 0 || ctx_now_ms() - a.stepped >= QD_PRELOGIN_RECONNECT_MS);
}

void addr_leave_locked(const char *ip, uint32_t addr_rec::*count)
{
    auto it = g_addrs.find(ip);
    if (it == g_addrs.end() || it->second.*count == 0) return;
    it->second.*count -= 1;
    if (addr_unused(it->second)) g_addrs.erase(it);
}

// ip lost a waiting connection at now that had made no progress since mark.
void note_loss_locked(const char *ip, uint64_t now, uint64_t mark)
{
    auto it = g_addrs.find(ip);
    if (it == g_addrs.end()) {
        if (g_addrs.size() >= ADDR_TABLE_MAX) return;
        it = g_addrs.emplace(ip, addr_rec{}).first;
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

// Whether ip lost more than its share of connections within the last
// SHARE_WINDOW_MS (an address that connects many times a second).
bool over_share_locked(const addr_rec &a, uint64_t now, const qd_conf *conf)
{
    uint32_t share =
        conf->max_prelogin_per_ip > 0 ? (uint32_t)conf->max_prelogin_per_ip : PROBATION_PER_IP;
    uint32_t n = 0;
    for (auto it = a.losses.rbegin(); it != a.losses.rend() && now - it->when < SHARE_WINDOW_MS;
         ++it)
        if (++n > share) return true;
    return false;
}

// Whether a new connection from ip comes back for one it lost, and since
// when that one had made no progress (*mark); with take, that loss is
// settled by it. One that brings its whole request at once does not,
// unless its address is over its share.
bool comes_back_locked(const char *ip, uint64_t now, bool whole, const qd_conf *conf, bool take,
                       uint64_t *mark)
{
    auto it = g_addrs.find(ip);
    if (it == g_addrs.end()) return false;
    expire_losses(&it->second, now);
    if (it->second.losses.empty()) {
        if (addr_unused(it->second)) g_addrs.erase(it);
        return false;
    }
    // An address whose connections make steps (clients logging in) is no
    // staller: what it loses meanwhile is no reason to hold its next ones.
    if (it->second.stepped && now - it->second.stepped < QD_PRELOGIN_RECONNECT_MS) return false;
    if (whole && !over_share_locked(it->second, now, conf)) return false;
    *mark = it->second.losses.front().mark;
    if (take) it->second.losses.pop_front();
    return true;
}

uint32_t waiting_of_locked(const char *ip)
{
    auto it = g_addrs.find(ip);
    return it == g_addrs.end() ? 0 : it->second.waiting;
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

// Whether a waiting connection has made its step without its thread having
// taken it yet: a whole request frame in the socket of a plain one, or
// bytes after the TLS handshake (a record of its request) in that of a
// TLS one.
bool step_waiting(const qd_ctx *c)
{
    if (!pl_atomic_load(c->prelogin_tls)) return whole_frame_in(c->nc.handle);
    if (!c->nc.handle || pl_atomic_load(c->prelogin_handshaking) == 1) return false;
    int queued = 0;
    return ioctl(static_cast<int>(c->nc.handle - 1), FIONREAD, &queued) == 0 && queued > 0;
}

// Whether ip is locked out for its failed logins.
bool locked_out(const char *ip, const qd_conf *conf)
{
    libpwd_ctx *store = conf ? conf->pwd : nullptr;
    ipcheck *t = store ? libpwd_ipcheck(store) : nullptr;
    char err[160];
    return t && ipcheck_check(t, ip, err, sizeof err) == 2;
}

// Which waiting connections may give way: those whose last progress is
// QD_PRELOGIN_GRACE_MS old (and those that failed a login), or any.
enum give_way { PAST_GRACE, ANY };

// The waiting connection (of ip only, unless NULL) that gives way first,
// under the pool lock (qd_prelogin.h has the order); NULL when none may.
qd_ctx *first_to_give_way_locked(const char *ip, uint64_t now, give_way which)
{
    qd_ctx *found = nullptr;
    int found_rank = 0;
    uint64_t found_ms = 0;
    for (auto &kv : g_qd_pool.items) {
        qd_ctx *c = kv.second;
        if (c->share != QD_SHARE_WAITING) continue;
        if (ip && strcmp(c->ip, ip) != 0) continue;
        bool busy = pl_atomic_load(c->prelogin_busy) != 0;
        uint64_t heard = pl_atomic_load(c->prelogin_heard_ms);
        uint64_t since = pl_atomic_load(c->prelogin_active_ms);
        int rank;
        if (pl_atomic_load(c->prelogin_failed)) {
            // Whatever it asks now, its logins fail: even a request being
            // answered does not keep it.
            rank = 0;
        } else {
            if (busy && !(now > heard && now - heard >= QD_PRELOGIN_GRACE_MS)) continue;
            if (!busy && step_waiting(c)) {
                pl_atomic_store(c->prelogin_active_ms, now);
                continue;
            }
            // A TLS handshake is young for a moment after it began (one
            // coming back began where the lost one stood), moved or ended
            // (until its first request is read); of the young ones, the one
            // that moved longest ago goes first.
            uint64_t moved = std::max(since, pl_atomic_load(c->prelogin_moved_ms));
            bool young = pl_atomic_load(c->prelogin_handshaking) != 0 &&
                         (now < moved || now - moved < QD_PRELOGIN_HANDSHAKE_MS);
            bool fresh = young || now < since || now - since < QD_PRELOGIN_GRACE_MS;
            if (fresh && which == PAST_GRACE) continue;
            rank = young ? 3 : fresh ? 2 : 1;
            if (young) since = moved;
        }
        if (!found || rank < found_rank ||
            (rank == found_rank &&
             (since < found_ms || (since == found_ms && c->share_seq < found->share_seq)))) {
            found = c;
            found_rank = rank;
            found_ms = since;
        }
    }
    return found;
}

// Ends a waiting connection from the pool's side: it no longer counts, is a
// loss of its address, its reads end and its thread tells the client why
// (when the protocol has a place for it) and frees it. limit names the cap
// that made room for another.
void evict_locked(qd_ctx *c, const char *limit, int32_t cap)
{
    qd_refusal_format(limit, cap, c->refusal, sizeof(c->refusal));
    qd_refusal_log(c->ip, c->refusal);
    pool_set_share_locked(c, QD_SHARE_EVICTED);
    note_loss_locked(c->ip, now_ms(), pl_atomic_load(c->prelogin_active_ms));
    pl_atomic_store(c->prelogin_evicted, uint8_t(1));
    // The thread's wait for the client ends (within a read slice); nothing
    // of the connection is shut, and a TLS session stays whole, so that the
    // thread's reply goes out before the connection closes.
    pl_atomic_store(c->nc.req_stop, 1u);
}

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
    bool failed = false;    // its address is locked out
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
    uint32_t in = pool_logged_in_locked(maxc);
    uint32_t room = in < (uint32_t)maxc ? (uint32_t)maxc - in : 0;
    return std::max(room, (uint32_t)cap);
}

// Whether a new connection from ip may wait to log in, under the pool lock;
// takes nothing from the pool (run again after the allocation). locked:
// the address is locked out for its failed logins.
verdict accept_verdict_locked(const char *ip, const qd_conf *conf, bool whole_request, bool locked)
{
    verdict v;
    int32_t per_ip = conf->max_prelogin_per_ip;
    int32_t maxc = conf->max_clients;
    int32_t cap = qd_conf_prelogin_cap(conf);
    if (!g_qd_pool.alive) {
        v.why = CTX_REFUSED_STOPPING;
        return v;
    }
    if (maxc > 0 && pool_logged_in_locked(maxc) >= (uint32_t)maxc) {
        v.why = CTX_REFUSED_MAX_CLIENTS;
        v.limit = "max_clients";
        v.cap = maxc;
        return v;
    }
    uint64_t now = now_ms();
    v.mark = now;
    v.failed = locked;
    v.comes_back = comes_back_locked(ip, now, whole_request, conf, false, &v.mark);
    // An address's cap holds once half of all may be taken: clients that
    // start several sessions at once from one host are not cut short while
    // there is room.
    bool pressed = cap == 0 || g_qd_pool.waiting * 2 >= (uint32_t)cap;
    bool at_ip_cap = per_ip > 0 && pressed && waiting_of_locked(ip) >= (uint32_t)per_ip;
    bool at_cap = cap > 0 && g_qd_pool.waiting >= (uint32_t)cap;
    uint32_t hard = hard_limit_locked(conf, cap);
    bool at_hard = hard > 0 && g_qd_pool.waiting >= hard;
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
    // An address locked out pushes out no one: its logins fail.
    if (locked) return v;
    // Coming back, it takes no place and pushes out no one until it shows
    // a step: an address that reconnects at once earns nothing.
    if (v.comes_back) {
        auto it = g_addrs.find(ip);
        uint32_t mine = it == g_addrs.end() ? 0 : it->second.probation;
        uint32_t per = per_ip > 0 ? (uint32_t)per_ip : PROBATION_PER_IP;
        if (g_qd_pool.probation < PROBATION_MAX && mine < per) {
            v.probation = true;
            v.why = 0;
        }
        return v;
    }
    // At its address's cap it may only take the place of its own.
    const char *whose = at_ip_cap ? ip : nullptr;
    v.victim = first_to_give_way_locked(whose, now, PAST_GRACE);
    if (!v.victim && at_hard) v.victim = first_to_give_way_locked(whose, now, ANY);
    if (v.victim || !at_hard) v.why = 0;
    return v;
}

// Settles what the verdict took from ip's memory, under the pool lock: a
// connection coming back settles a loss, a refused one is a new loss.
void settle_locked(const char *ip, const verdict &v, const qd_conf *conf)
{
    uint64_t now = now_ms();
    uint64_t mark = now;
    if (v.comes_back) comes_back_locked(ip, now, false, conf, true, &mark);
    if (v.why == CTX_REFUSED_PER_IP || v.why == CTX_REFUSED_PRELOGIN)
        note_loss_locked(ip, now, v.mark);
}

// A connection of ip made a step: the address is no staller, whatever it
// lost before is forgotten, and what it loses within
// QD_PRELOGIN_RECONNECT_MS holds none of its next connections.
void forgive(const char *ip)
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    auto it = g_addrs.find(ip);
    if (it == g_addrs.end()) {
        if (g_addrs.size() >= ADDR_TABLE_MAX) return;
        it = g_addrs.emplace(ip, addr_rec{}).first;
    }
    it->second.losses.clear();
    it->second.stepped = now_ms();
}

} // namespace

void qd_refusal_format(const char *limit, int32_t cap, char *out, size_t size)
{
    if (!out || !size) return;
    str_sprintf_s(out, size, "%s [%s=%d]", SOCK_BUSY_TEXT, limit ? limit : "max_prelogin_clients",
                  cap);
}

void qd_refusal_log(const char *ip, const char *text)
{
    if (qd_refusal_log_ok()) log_warn("cli_ip=[%s] error: %s", ip ? ip : "", text);
}

void ctx_refusal_text(int32_t why, const qd_conf *conf, char *out, size_t size)
{
    const char *limit = "max_prelogin_clients";
    int32_t cap = conf ? qd_conf_prelogin_cap(conf) : 0;
    if (why == CTX_REFUSED_MAX_CLIENTS) {
        limit = "max_clients";
        cap = conf ? conf->max_clients : 0;
    } else if (why == CTX_REFUSED_PER_IP) {
        limit = "max_prelogin_per_ip";
        cap = conf ? conf->max_prelogin_per_ip : 0;
    }
    qd_refusal_format(limit, cap, out, size);
}

qd_ctx *ctx_accept(const char *ip, os_socket sock, const qd_conf *conf, int32_t *why)
{
    int32_t dummy;
    if (!why) why = &dummy;
    if (!ip) ip = "";
    // Whether the client's whole first request is there already (never on
    // a TLS connection, whose bytes are no frame), and whether its address
    // is locked out (outside the pool lock: the table has its own).
    bool whole = whole_frame_in(sock);
    bool locked = locked_out(ip, conf);
    {
        // Refusals cost no allocation.
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        verdict v = accept_verdict_locked(ip, conf, whole, locked);
        if ((*why = v.why) != 0) {
            settle_locked(ip, v, conf);
            return nullptr;
        }
    }
    // Without the receive buffer of its first capacity (1 MiB), which comes
    // with the login: the poller thread that runs this only makes the
    // record, and a connection that never logs in never maps it.
    qd_ctx *ctx = qd_ctx_new(false);
    if (!ctx) {
        *why = CTX_REFUSED_NO_MEMORY;
        return nullptr;
    }
    str_safecopy_trunc(ctx->ip, sizeof(ctx->ip), ip);
    {
        // Sessions may have come and gone meanwhile: judged again.
        std::lock_guard<std::mutex> g(g_qd_pool.mu);
        verdict v = accept_verdict_locked(ctx->ip, conf, whole, locked);
        *why = v.why;
        if (v.why == 0 && pool_insert_locked(ctx)) {
            settle_locked(ctx->ip, v, conf);
            if (v.victim) evict_locked(v.victim, v.limit, v.cap);
            ctx->nc.type = NET_SOCK_TYPE;
            ctx->nc.handle = sock;
            ctx->accept_ms = os_clock_ms();
            // One coming back has made no progress since the one it lost.
            ctx->prelogin_accept_ms = now_ms();
            ctx->prelogin_active_ms = v.mark;
            ctx->prelogin_failed = v.failed ? 1 : 0;
            if (v.probation) {
                // What it is told should its probation end without a step.
                qd_refusal_format(v.limit, v.cap, ctx->refusal, sizeof(ctx->refusal));
                ctx->prelogin_probation = 1;
                pool_set_share_locked(ctx, QD_SHARE_PROBATION);
            } else {
                pool_set_share_locked(ctx, QD_SHARE_WAITING);
            }
            return ctx;
        }
        if (v.why == 0) *why = CTX_REFUSED_NO_MEMORY;
        settle_locked(ctx->ip, v, conf);
    }
    qd_ctx_free(ctx);
    return nullptr;
}

void ctx_prelogin_trim()
{
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    if (!g_qd_pool.alive) return;
    const qd_conf *conf = &g_qd_conf;
    uint64_t now = now_ms();
    int32_t cap = qd_conf_prelogin_cap(conf);
    int32_t per_ip = conf->max_prelogin_per_ip;
    // An address beyond its cap first, then all beyond theirs.
    if (per_ip > 0 && (cap == 0 || g_qd_pool.waiting * 2 >= (uint32_t)cap)) {
        std::vector<std::string> over;
        for (auto &kv : g_addrs)
            if (kv.second.waiting > (uint32_t)per_ip) over.push_back(kv.first);
        for (const std::string &ip : over) {
            while (waiting_of_locked(ip.c_str()) > (uint32_t)per_ip) {
                qd_ctx *c = first_to_give_way_locked(ip.c_str(), now, PAST_GRACE);
                if (!c) break;
                evict_locked(c, "max_prelogin_per_ip", per_ip);
            }
        }
    }
    while (cap > 0 && g_qd_pool.waiting > (uint32_t)cap) {
        qd_ctx *c = first_to_give_way_locked(nullptr, now, PAST_GRACE);
        if (!c) break;
        evict_locked(c, "max_prelogin_clients", cap);
    }
    // What addresses lost long ago is forgotten.
    for (auto it = g_addrs.begin(); it != g_addrs.end();) {
        expire_losses(&it->second, now);
        if (addr_unused(it->second))
            it = g_addrs.erase(it);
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
    std::lock_guard<std::mutex> g(g_qd_pool.mu);
    if (ctx->share != QD_SHARE_PROBATION) return 0;
    const qd_conf *conf = ctx->conf ? ctx->conf : &g_qd_conf;
    verdict v = accept_verdict_locked(ctx->ip, conf, true, false);
    if (v.why != 0) {
        ctx_refusal_text(v.why, conf, ctx->refusal, sizeof(ctx->refusal));
        qd_refusal_log(ctx->ip, ctx->refusal);
        return -1;
    }
    if (v.victim) evict_locked(v.victim, v.limit, v.cap);
    pl_atomic_store(ctx->prelogin_active_ms, now_ms());
    pl_atomic_store(ctx->prelogin_probation, uint8_t(0));
    pool_set_share_locked(ctx, QD_SHARE_WAITING);
    return 0;
}

bool ctx_prelogin_evicted(const qd_ctx *ctx)
{
    return ctx && pl_atomic_load(ctx->prelogin_evicted) != 0;
}

void ctx_prelogin_tls(qd_ctx *ctx)
{
    if (!ctx) return;
    pl_atomic_store(ctx->prelogin_tls, uint8_t(1));
    pl_atomic_store(ctx->prelogin_handshaking, uint8_t(1));
}

void ctx_prelogin_handshake_moved(qd_ctx *ctx)
{
    if (ctx) pl_atomic_store(ctx->prelogin_moved_ms, now_ms());
}

void ctx_prelogin_heard(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    pl_atomic_store(ctx->prelogin_handshaking, uint8_t(0));
    pl_atomic_store(ctx->prelogin_heard_ms, now_ms());
    pl_atomic_store(ctx->prelogin_busy, uint8_t(1));
}

void ctx_prelogin_handshake_done(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    // Progress of the connection, not yet a step of its address: a staller
    // too can finish a handshake.
    pl_atomic_store(ctx->prelogin_handshaking, uint8_t(2));
    pl_atomic_store(ctx->prelogin_active_ms, now_ms());
}

void ctx_prelogin_answered(qd_ctx *ctx)
{
    if (!ctx || ctx->authed) return;
    if (!pl_atomic_load(ctx->prelogin_failed)) {
        forgive(ctx->ip);
        pl_atomic_store(ctx->prelogin_active_ms, now_ms());
        pl_atomic_store(ctx->prelogin_stepped, uint8_t(1));
    }
    pl_atomic_store(ctx->prelogin_busy, uint8_t(0));
}

void ctx_prelogin_failed(qd_ctx *ctx)
{
    if (ctx && !ctx->authed) pl_atomic_store(ctx->prelogin_failed, uint8_t(1));
}

void prelogin_share_moved_locked(const qd_ctx *c, uint8_t from, uint8_t to)
{
    if (from == QD_SHARE_WAITING) addr_leave_locked(c->ip, &addr_rec::waiting);
    if (from == QD_SHARE_PROBATION) addr_leave_locked(c->ip, &addr_rec::probation);
    if (to == QD_SHARE_WAITING) g_addrs[c->ip].waiting++;
    if (to == QD_SHARE_PROBATION) g_addrs[c->ip].probation++;
}

void prelogin_removed_locked(const qd_ctx *c)
{
    if ((c->share == QD_SHARE_WAITING || c->share == QD_SHARE_PROBATION) &&
        !pl_atomic_load(c->prelogin_stepped))
        note_loss_locked(c->ip, now_ms(), pl_atomic_load(c->prelogin_active_ms));
}

void prelogin_reset_locked()
{
    g_addrs.clear();
}
