// The server: listeners on the configured addresses, whose accepts go to
// the wait before login (qd_prelogin.h: TLS handshakes and requests before
// login are served there by a fixed set of threads), and the session loop
// of a logged-in session on a thread of its own (requests until the peer
// leaves, the session idles out or a stop is requested).
#include "libyxd/server/qd_server.h"
#include "libyxd/server/qd_lease.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_thread.h"
#include "libssl/ssl_wrap.h"
#include "libpal/log/log2.h"
#include "libyxd/block/lsblk.h"
#include "libyxd/block/vdev.h"
#include "libyxd/client/qd_client.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl2_jobs.h"
#include "libyxd/server/qd_prelogin.h"
#include "libyxd/server/qd_prelogin_policy.h"
#include "libyxd/server/qd_vfile.h"

struct qd_listener {
    bool tls;
    sock_server *srv;
    int32_t port;
};

namespace
{

qd_listener *g_yxp = nullptr;
qd_listener *g_yxps = nullptr;
ssl_srv_conf *g_ssl_conf = nullptr;
// Session threads the last stop left running: they still read the
// settings and the TLS configuration, which then stay allocated.
std::atomic<int32_t> g_kept_threads{0};
std::atomic<uint32_t> g_threads{0};
// Refusals of connections logged per second at most; the rest are counted.
constexpr uint32_t REFUSAL_LINES_PER_S = 20;
// Allocations from this size on are mapped and unmapped on their own.
constexpr int MMAP_THRESHOLD = 128 * 1024;

// Descriptors: the soft limit raised to the hard one, so that the
// per-connection handle cap rather than the process limit is what a client
// meets first. The limit in force, 0 when unknown.
uint64_t raise_open_files_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    log_info("open files limit=%llu", (unsigned long long)rl.rlim_cur);
    return rl.rlim_cur == RLIM_INFINITY ? uint64_t(INT64_MAX) : uint64_t(rl.rlim_cur);
}

// What logged-in sessions may hold, from the descriptor limit: the limit
// less room for the listeners, logs and devices (128), the waiting
// connections with those chosen to give way (prelogin_held_most), the
// logged-in connections themselves and a sixteenth; one account at most
// half of that, so that it leaves room for the others. When max_clients sessions of
// max_open_handles each would pass it, max_open_handles is scaled down.
void set_handle_budget(qd_conf *c, uint64_t limit)
{
    if (limit == 0) return;
    int64_t lim = limit > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(limit);
    int64_t maxc = c->max_clients > 0 ? c->max_clients : 0;
    int64_t room = 128 + prelogin_held_most(prelogin_cap_of(limit)) + maxc + lim / 16;
    int64_t total = std::max(lim > room ? lim - room : 0, lim / 4);
    if (total < 1) total = 1;
    int64_t per_account = std::max<int64_t>(total / 2, 1);
    vf_set_handle_budget(total, per_account);
    log_info("open handles of all sessions at most %lld, of one account at most %lld "
             "[open files limit=%lld]",
             (long long)total, (long long)per_account, (long long)lim);
    int64_t per_session = c->max_open_handles > 0 ? c->max_open_handles : INT64_MAX;
    if (maxc > 0 && per_session > total / maxc) {
        int32_t scaled = int32_t(std::max<int64_t>(total / maxc, 1));
        log_warn("max_open_handles=%d scaled to %d: max_clients=%lld sessions of it stay below "
                 "the open files limit %lld",
                 c->max_open_handles, scaled, (long long)maxc, (long long)lim);
        c->max_open_handles = scaled;
    }
}

// Session buffers (a 1 MiB receive buffer, reply and codec buffers) are
// allocated by many threads. With the allocator's moving threshold they
// land in its per-thread arenas after the first frees and stay there when
// the sessions end; a fixed threshold maps and unmaps them each time, so
// the memory goes back to the system with the connection.
void fix_mmap_threshold()
{
    if (mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) != 1)
        log_debug("mallopt M_MMAP_THRESHOLD failed");
}

// The session loop of a logged-in session; returns when the session ends.
// Its requests before login were answered by the pre-login loop's workers.
void serve(qd_ctx *ctx)
{
    const int32_t rt = ctx->conf ? ctx->conf->read_timeout : 10000;
    const int32_t idle = ctx->conf ? ctx->conf->idle_session_timeout : 600000;
    for (;;) {
        int32_t timeout = rt;
        if (!ctx->authed) {
            // Only a logged-in session has a thread of its own; one that is
            // not keeps to the login deadline all the same.
            int32_t left = qd_login_ms_left(ctx->accept_ms, os_clock_ms());
            if (left == 0) {
                log_warn("ip=[%s] login timeout", ctx->ip);
                return;
            }
            timeout = std::min(left, rt);
        }
        ctx->nc.timeout = timeout;
        int32_t code = 0;
        int32_t r = srv_recv_request(ctx, &code);
        if (r == SRV_RECV_OK) {
            if (srv_dispatch(ctx, code) != 0) return;
            continue;
        }
        uint32_t stop = pl_atomic_load(ctx->nc.req_stop);
        if (stop) {
            log_debug("ctx->nc.req_stop=%d exit", (int)stop);
            return;
        }
        switch (r) {
        case SRV_RECV_TIMEOUT:
            if (ctx->authed && ctx_now_ms() - ctx->last_active >= (uint64_t)(uint32_t)idle) {
                log_info("ip=[%s] idle session timeout", ctx->ip);
                return;
            }
            continue;
        case SRV_RECV_BAD_MAGIC:
            log_error("ret=%d RET_DATA_ERROR", r);
            return;
        case SRV_RECV_READ_ERROR:
            return;
        default:
            log_error("srv_recv error ret=%d!!", r);
            return;
        }
    }
}

} // namespace

uint32_t qd_srv_thread_count()
{
    return g_threads.load();
}

void *qd_srv_thread(void *arg)
{
    auto *ctx = static_cast<qd_ctx *>(arg);
    size_t addr = (size_t)ctx;
    log_debug("ctx=0x%zx ip=[%s]==>", addr, ctx->ip);
    // Requests before login are small; the buffer of the larger ones after
    // it comes with the login.
    if (ctx_recv_buf_init(ctx) == 0) serve(ctx);
    ctx_free_fix(ctx);
    log_debug("ctx=0x%zx <==", addr);
    g_threads--;
    return nullptr;
}

os_thread *qd_srv_thread_start(qd_ctx *ctx)
{
    g_threads++;
    // Sessions that log in and leave again and again take their threads
    // from the spares.
    os_thread *t = os_thread_init_spare(ctx->nc.ssl || ctx->tls ? "yxps_cli" : "yxp_cli",
                                        qd_srv_thread, ctx, 0);
    if (!t) g_threads--;
    return t;
}

bool qd_refusal_log_ok()
{
    static std::mutex mu;
    static uint64_t window = 0;
    static uint32_t lines = 0, skipped = 0;
    std::lock_guard<std::mutex> g(mu);
    uint64_t now = os_clock_ms();
    if (now - window >= 1000) {
        if (skipped) log_warn("%s: %u more refusals not logged", SOCK_BUSY_TEXT, skipped);
        window = now;
        lines = skipped = 0;
    }
    if (lines < REFUSAL_LINES_PER_S) {
        lines++;
        return true;
    }
    skipped++;
    return false;
}

int32_t qd_accept_proc(os_socket sock, const os_ipaddr *peer, void *user)
{
    auto *l = static_cast<qd_listener *>(user);
    char ip[QD_IP_SIZE] = "";
    if (peer) os_ipaddr_host_cstr(peer, ip, sizeof(ip));
    return prelogin_add(sock, ip, l && l->tls);
}

// Whether the wait before login takes one more connection now.
static bool qd_room_proc(void *)
{
    return prelogin_has_room();
}

// A connection accepted only to be closed for want of descriptors: told
// why over yxp (a yxps client would need a handshake for it).
static void qd_refuse_proc(os_socket sock, const os_ipaddr *, void *user)
{
    auto *l = static_cast<qd_listener *>(user);
    if (l && l->tls) return;
    rlimit rl{};
    int32_t cap = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < INT32_MAX
                      ? (int32_t)rl.rlim_cur
                      : INT32_MAX;
    prelogin_tell_plain(static_cast<int>(sock - 1), QD_OPEN_FILES_LIMIT, cap);
}

qd_listener *qd_server_bind(const char *addrs, int32_t port, bool tls)
{
    auto *l = static_cast<qd_listener *>(os_malloc0(sizeof(qd_listener)));
    if (!l) return nullptr;
    l->tls = tls;
    errp e;
    errp_reset(&e);
    sock_server_conf c{};
    c.name = tls ? "yxps" : "yxp";
    c.log_bind = 1;
    c.reuse = 1;
    c.rcvbuf = 0x100000;
    c.sndbuf = 0x100000;
    // A burst of connects must not wait for SYNs sent again.
    c.backlog = sock_max_backlog();
    // A yxps client waits to log in from its ClientHello on: a refused one
    // can be told why only after a handshake, and one that sends nothing
    // holds no place meanwhile.
    c.defer_accept_s = tls ? WAIT_TLS_FIRST_FLIGHT_S : 0;
    c.accept_cb = qd_accept_proc;
    c.room_cb = qd_room_proc;
    c.refuse_cb = qd_refuse_proc;
    c.err = &e;
    c.user = l;
    l->srv = sock_server_bind_tcp(addrs, port, &c);
    if (!l->srv) {
        log_error("bind %s port=%d failed: %s", c.name, port, errp_str(&e));
        os_free(l);
        return nullptr;
    }
    l->port = c.port ? c.port : port;
    return l;
}

int32_t qd_server_stop(qd_listener *l)
{
    if (!l) return -1;
    log_debug("==>");
    sock_server_close(l->srv);
    os_free(l);
    return 0;
}

int32_t yxd_server_port(bool tls)
{
    qd_listener *l = tls ? g_yxps : g_yxp;
    return l ? l->port : 0;
}

int32_t libyxd_init()
{
    if (!g_qd_conf.name) qd_conf_defaults(&g_qd_conf);
    // The client serves the block layer's remote devices.
    yxd_cli_init();
    return 0;
}

int32_t libyxd_exit()
{
    if (g_kept_threads.load() > 0) {
        log_error("%d session threads still running: settings kept", (int)g_kept_threads.load());
        return -1;
    }
    qd_conf_free(&g_qd_conf);
    if (g_ssl_conf) {
        ssl_srv_conf_free(g_ssl_conf);
        g_ssl_conf = nullptr;
    }
    vdev_exit();
    lsblk_free_blacklist();
    return 0;
}

int32_t yxd_start_server()
{
    qd_conf *c = &g_qd_conf;
    if (!c->name) qd_conf_defaults(c);
    uint64_t open_files = raise_open_files_limit();
    set_handle_budget(c, open_files);
    fix_mmap_threshold();
    if (!qd_lease_init()) log_warn("no read leases: plain replies are copied");
    if (vf_init() < 0) {
        log_error("vf_init failed");
        return -1;
    }
    qd_conf_apply(c);
    if (ctx_init() < 0) return -1;
    bool tls = false;
    if (c->yxps_server_port) {
        log_info("cert_file=[%s] key_file=[%s]", c->yxps_crt_file ? c->yxps_crt_file : "",
                 c->yxps_key_file ? c->yxps_key_file : "");
        if (c->yxps_crt_file && c->yxps_crt_file[0] && c->yxps_key_file && c->yxps_key_file[0]) {
            if (!g_ssl_conf) g_ssl_conf = ssl_srv_conf_new(c->yxps_crt_file, c->yxps_key_file);
            tls = g_ssl_conf != nullptr;
            if (!tls) log_error("yxps_server_start failed: certificate or key not loaded");
        }
    }
    // Connections wait to log in in the pre-login loop, which the listeners
    // hand them to.
    if (prelogin_start(tls ? g_ssl_conf : nullptr, prelogin_cap_of(open_files)) < 0) {
        ctx_exit();
        return -1;
    }
    if (c->yxp_server_port) {
        g_yxp = qd_server_bind(c->yxp_server_addr, c->yxp_server_port, false);
        if (!g_yxp) {
            log_error("yxp_server_start failed");
            prelogin_stop();
            ctx_exit();
            return -1;
        }
    }
    if (tls) {
        g_yxps = qd_server_bind(c->yxps_server_addr, c->yxps_server_port, true);
        if (!g_yxps) log_error("yxps_server_start failed");
    }
    return 0;
}

int32_t yxd_stop_server()
{
    log_debug("==>");
    // Listeners first: closing one waits for an accept in progress, so no
    // session record is made after the pool below has freed them all.
    if (g_yxp) {
        qd_server_stop(g_yxp);
        g_yxp = nullptr;
    }
    if (g_yxps) {
        qd_server_stop(g_yxps);
        g_yxps = nullptr;
    }
    // Then the connections waiting to log in, before the sessions.
    prelogin_stop();
    int32_t kept = ctx_exit();
    g_kept_threads += kept;
    // The pool the sessions' hash jobs shared, once none is left to use it.
    if (kept == 0) qd_ioctl2_jobs_exit();
    log_debug("<==");
    return 0;
}
