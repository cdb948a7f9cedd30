// Listeners and the shared poller thread "listen".
#include "libnet/sock_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/network/poller.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"

// ---- the poller environment ----

struct sock_event_env {
    os_poller *poller;
    lbuf *events;
    os_thread *thread;
    std::atomic<int32_t> stop;
    int32_t wait_ms;
    std::mutex to_mu; // guards to
    sock_event_timeouts to;
    pcond *started;
    // A descriptor held in reserve: when the process has none left, it is
    // given up for one accept, so that the connection can be closed at
    // once instead of waiting in the queue (and the poller spinning on it).
    int spare = -1;
};

static std::mutex g_env_mu;
static sock_event_env *g_env = nullptr;
static std::atomic<os_poller *> g_poller{nullptr};

static int32_t sock_events_callback(os_poller *poller, os_poller_object *obj, uint32_t events,
                                    void *arg);

static void event_delete(sock_event_env *env, sock_event_ctx *ectx)
{
    PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
    sock_event_ctx *ctx = ectx;
    os_poller_object o = {OS_POLLER_OBJECT_SOCK, ctx->sock};
    os_poller_remove(env->poller, &o);
    os_socket_exit(ctx->sock);
    lbuf_free_item(env->events, ctx);
}

static void events_housekeeping(sock_event_env *env)
{
    sock_event_timeouts to;
    {
        std::lock_guard<std::mutex> g(env->to_mu);
        to = env->to;
    }
    uint64_t now = os_clock_ms();
    lbuf_lock(env->events);
    lbuf_iter it;
    lbuf_iter_init(env->events, &it);
    while (auto *ctx = static_cast<sock_event_ctx *>(lbuf_iter_next(&it))) {
        if (pl_atomic_load(ctx->req_del, std::memory_order_acquire)) {
            log_debug("ectx=%p req_del", static_cast<void *>(ctx));
            event_delete(env, ctx);
        } else if (ctx->first_recv && to.first_recv_timeout > 0 &&
                   now - ctx->last_ms >= static_cast<uint64_t>(to.first_recv_timeout)) {
            log_debug("ectx=%p first_recv_timeout=%d kill", static_cast<void *>(ctx),
                      to.first_recv_timeout);
            event_delete(env, ctx);
        } else if (to.idle_timeout > 0 &&
                   now - ctx->last_ms >= static_cast<uint64_t>(to.idle_timeout)) {
            log_debug("ectx=%p, idle_timeout=%d kill", static_cast<void *>(ctx), to.idle_timeout);
            event_delete(env, ctx);
        }
    }
    lbuf_unlock(env->events);
    if (to.hook) to.hook(to.hook_user);
}

static void *sock_events_thread(void *arg)
{
    auto *env = static_cast<sock_event_env *>(arg);
    pcond_signal(env->started);
    for (;;) {
        int32_t r = os_poller_wait(env->poller, sock_events_callback, env->wait_ms);
        if (env->stop.load()) {
            log_verb("<==");
            break;
        }
        if (r < 0) {
            log_debug("os_poller_wait error: %s", os_strerror_last());
            os_sleep_ms(10);
        }
        events_housekeeping(env);
    }
    return nullptr;
}

static void spare_take(sock_event_env *env)
{
    if (env && env->spare < 0) env->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

static void env_free(sock_event_env *env)
{
    if (!env) return;
    if (env->spare >= 0) close(env->spare);
    if (env->poller) os_poller_exit(env->poller);
    if (env->events) {
        // Sockets of event contexts still registered.
        lbuf_lock(env->events);
        lbuf_iter it;
        lbuf_iter_init(env->events, &it);
        while (auto *ctx = static_cast<sock_event_ctx *>(lbuf_iter_next(&it))) {
            os_socket_exit(ctx->sock);
            lbuf_free_item(env->events, ctx);
        }
        lbuf_unlock(env->events);
        lbuf_exit(env->events);
    }
    pcond_free(env->started);
    delete env;
}

sock_event_env *poller_event_open()
{
    std::unique_ptr<sock_event_env, pl_closer<env_free>> env(new (std::nothrow) sock_event_env());
    if (!env) {
        log_crit("poller_event_open: out of memory\n");
        return nullptr;
    }
    env->wait_ms = 1000;
    spare_take(env.get());
    env->started = pcond_new();
    env->poller = os_poller_init(env.get());
    if (!env->poller) {
        log_crit("os_poller_init failed\n");
        return nullptr;
    }
    lbuf_param lp = {"events", nullptr, nullptr, nullptr, 0};
    env->events = lbuf_init(&lp);
    if (!env->events) {
        log_crit("lbuf_init failed");
        return nullptr;
    }
    env->thread = os_thread_init("listen", sock_events_thread, env.get(), 0);
    if (!env->thread) {
        log_crit("os_thread_init failed");
        return nullptr;
    }
    // The thread runs before the first listener is handed to it.
    pcond_wait(env->started, 1000);
    return env.release();
}

int32_t poller_event_stop(sock_event_env *env)
{
    if (!env || !env->thread) return 0;
    int32_t expect = 0;
    if (!env->stop.compare_exchange_strong(expect, 1)) return 0;
    os_poller_kill(env->poller);
    int32_t r = os_thread_wait_kill_exit(env->thread, 1000, nullptr);
    if (r != 0) log_error("os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
    env->thread = nullptr;
    return 0;
}

int32_t sock_env_init()
{
    std::lock_guard<std::mutex> g(g_env_mu);
    if (g_env) return 0;
    sock_event_env *env = poller_event_open();
    if (!env) return -1;
    g_env = env;
    g_poller.store(env->poller);
    return 0;
}

int32_t sock_env_exit()
{
    std::lock_guard<std::mutex> g(g_env_mu);
    if (!g_env) return 0;
    poller_event_stop(g_env);
    g_poller.store(nullptr);
    env_free(g_env);
    g_env = nullptr;
    return 0;
}

void sock_event_set_timeouts(const sock_event_timeouts *t)
{
    PL_CHK_ASSERT_VOID(t);
    if (sock_env_init() < 0) return;
    std::lock_guard<std::mutex> g(g_env->to_mu);
    g_env->to = *t;
}

// ---- dispatch on the thread "listen" ----

// Out of descriptors: the spare one makes room for the pending
// connection, which is told why where the server can (refuse_cb) and
// closed at once; false when there was no spare.
static bool refuse_with_spare(sock_server *srv, os_socket lsock)
{
    sock_event_env *env = g_env;
    if (!env || env->spare < 0) return false;
    close(env->spare);
    env->spare = -1;
    os_ipaddr peer;
    os_ipaddr_clear(&peer);
    os_socket s = os_socket_accept(lsock, &peer);
    if (s) {
        // A few lines a second at most (this runs on the poller thread
        // only); the others are counted.
        static uint64_t window = 0;
        static uint32_t lines = 0, skipped = 0;
        uint64_t now = os_clock_ms();
        if (now - window >= 1000) {
            if (skipped)
                log_warn("name=[%s] accept: %u more refusals not logged", srv->name, skipped);
            window = now;
            lines = skipped = 0;
        }
        if (lines < 20) {
            char ip[80] = "";
            os_ipaddr_host_cstr(&peer, ip, sizeof(ip));
            log_warn("name=[%s] cli_ip=[%s] error: %s [accept: Too many open files]", srv->name, ip,
                     SOCK_BUSY_TEXT);
            lines++;
        } else {
            skipped++;
        }
        if (srv->refuse_cb) srv->refuse_cb(s, &peer, srv->user);
        os_socket_exit(s);
    }
    spare_take(env);
    return s != 0;
}

// Accepts what the listener's queue holds, a batch of SOCK_ACCEPT_BATCH at
// most: the poller reports the listener again while more wait, after the
// other ready sockets had their turn.
static void accept_all(sock_server *srv, os_socket lsock)
{
    for (int32_t n = 0; n < SOCK_ACCEPT_BATCH; n++) {
        if (srv->room_cb && !srv->room_cb(srv->user)) {
            // The connections wait in the kernel's queue until there is room.
            os_sleep_ms(SOCK_ROOM_WAIT_MS);
            return;
        }
        os_ipaddr peer;
        os_ipaddr_clear(&peer);
        errno = 0;
        os_socket s = os_socket_accept(lsock, &peer);
        if (!s) {
            if (errno == EMFILE || errno == ENFILE) {
                if (refuse_with_spare(srv, lsock)) continue;
                // No spare either (another thread took the descriptor):
                // the connection stays pending and the listener readable;
                // give the process a moment instead of spinning.
                log_warn("name=[%s] accept: %s", srv->name, os_strerror_last());
                spare_take(g_env);
                os_sleep_ms(100);
            }
            return;
        }
        if (srv->cb) {
            reinterpret_cast<sock_accept_proc>(srv->cb)(s, &peer, srv->user);
            continue;
        }
        const sock_server *tctx = srv;
        // clang-format off
        PL_ASSERT(tctx->work_proc!=NULL);
        // clang-format on
        char name[300];
        str_sprintf_s2(name, sizeof(name), "%s_work", srv->name ? srv->name : "");
        os_thread *t = os_thread_init(name, srv->work_proc, reinterpret_cast<void *>(s), 0);
        if (!t) {
            log_error_eno("os_thread_init error: ");
            os_socket_exit(s);
            return;
        }
        os_thread_free(t);
    }
}

static int32_t sock_events_callback(os_poller *poller, os_poller_object *obj, uint32_t events,
                                    void *arg)
{
    const void *ctx = arg;
    // clang-format off
    PL_ASSERT(ctx!=NULL);
    // clang-format on
    uint32_t kind = *static_cast<uint32_t *>(arg);
    switch (kind) {
    case SOCKET_TYPE_TCP:
        accept_all(static_cast<sock_server *>(arg), obj->sock);
        break;
    case SOCKET_TYPE_UDP: {
        auto *srv = static_cast<sock_server *>(arg);
        reinterpret_cast<sock_recv_proc>(srv->cb)(obj->sock, nullptr, srv->user);
        break;
    }
    case SOCKET_TYPE_EVENT: {
        auto *ctx = static_cast<sock_event_ctx *>(arg);
        ctx->last_ms = os_clock_ms();
        ctx->first_recv = 0;
        if (ctx->cb(ctx->sock, events, ctx->user) < 0) {
            pl_atomic_store(ctx->req_del, 1u, std::memory_order_release);
            os_poller_spak(poller);
        }
        break;
    }
    default:
        log_crit("invalid ctx=%p\n", arg);
        break;
    }
    return 0;
}

// ---- binding ----

static const char *bind_scheme(uint32_t kind, int32_t family)
{
    bool v6 = family == OS_IPADDR_FAMILY_IPV6;
    if (kind == SOCKET_TYPE_TCP && family == OS_IPADDR_FAMILY_IPV4) return "tcp";
    if (kind == SOCKET_TYPE_TCP && v6) return "tcp6";
    if (kind == SOCKET_TYPE_UDP && family == OS_IPADDR_FAMILY_IPV4) return "udp";
    if (kind == SOCKET_TYPE_UDP && v6) return "udp6";
    return "unkown";
}

static void fail(errp *e, int32_t code, const char *fmt, const char *addr, int32_t port)
{
    if (e) errp_set(e, __FILE__, __LINE__, "sock_bind", code, fmt, addr, port);
}

// One address: the listening (or datagram) socket, or 0. *port is the
// requested port on entry and the bound one on return.
static os_socket sock_bind(const char *addr, int32_t *port, uint32_t kind,
                           const sock_server_conf *conf, int32_t *family)
{
    errp *e = conf->err;
    if (*port < 0 || *port > 0xffff) {
        log_error("addr [%s]:%d port out of range\n", addr, *port);
        fail(e, VERR_INVALID_PARAMETER, "addr [%s]:%d port out of range", addr, *port);
        return 0;
    }
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
        log_error("addr [%s]:%d error\n", addr, *port);
        fail(e, VERR_INVALID_PARAMETER, "addr [%s]:%d error", addr, *port);
        return 0;
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(*port));
    *family = os_ipaddr_family(&a);
    bool tcp = kind == SOCKET_TYPE_TCP;
    os_unique_socket s(os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, *family));
    if (!s) {
        int eno = errno;
        log_error_eno("socket_init [%s]:%d error: ", addr, *port);
        if (e)
            errp_set(e, __FILE__, __LINE__, "sock_bind", os_verr_get(eno), "%s", os_strerror(eno));
        return 0;
    }
    if (tcp) {
        if (conf->reuse) os_socket_reuse_addr_port(s.get());
        if (!os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
            log_warn("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
        if (conf->rcvbuf > 0 &&
            !os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, conf->rcvbuf))
            log_warn("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", conf->rcvbuf);
        if (conf->sndbuf > 0 &&
            !os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, conf->sndbuf))
            log_warn("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", conf->sndbuf);
        int defer = conf->defer_accept_s;
        if (defer > 0 && setsockopt(static_cast<int>(s.get() - 1), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                                    &defer, sizeof(defer)) != 0)
            log_warn("TCP_DEFER_ACCEPT %d error: %s", defer, strerror(errno));
    }
    if (!os_socket_bind(s.get(), &a)) {
        int eno = errno;
        if (tcp)
            LOG2_CALL_(LOG_LV_WARN | LOG_F_ERRNO, "socket_bind %s:%d error: ", addr, *port);
        else
            LOG2_CALL_(LOG_LV_WARN | LOG_F_ERRNO, "socket_bind port [%s]:%d error: ", addr, *port);
        if (e)
            errp_set(e, __FILE__, __LINE__, "sock_bind", os_verr_get(eno), "bind %s:%d: %s", addr,
                     *port, os_strerror(eno));
        return 0;
    }
    if (tcp && !os_socket_listen(s.get(), conf->backlog > 0 ? conf->backlog : 16)) {
        int eno = errno;
        log_error_eno("socket_listen %s:%d error: ", addr, *port);
        if (e)
            errp_set(e, __FILE__, __LINE__, "sock_bind", os_verr_get(eno), "listen %s:%d: %s", addr,
                     *port, os_strerror(eno));
        return 0;
    }
    if (*port == 0) {
        os_ipaddr local;
        if (os_socket_local(s.get(), &local)) *port = os_ipaddr_port(&local);
    }
    return s.release();
}

int32_t sock_max_backlog()
{
    int32_t v = 0;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (fscanf(f, "%d", &v) != 1) v = 0;
        fclose(f);
    }
    return v > 0 ? v : SOMAXCONN;
}

int32_t sock_server_close(sock_server *srv)
{
    if (!srv) return 0;
    os_poller *p = g_poller.load();
    for (int32_t i = 0; i < srv->count; i++) {
        os_poller_object o = {OS_POLLER_OBJECT_SOCK, srv->socks[i]};
        if (p) os_poller_remove(p, &o);
        os_socket_exit(srv->socks[i]);
    }
    os_free(srv->name);
    os_free(srv);
    return 0;
}

// Binds one address and hands it to the poller; false when it failed.
static bool bind_one(sock_server *srv, const char *addr, int32_t *port, bool *have_port,
                     sock_server_conf *conf)
{
    int32_t p = *port;
    int32_t family = 0;
    os_socket s = sock_bind(addr, &p, srv->kind, conf, &family);
    if (!s) return false;
    os_poller_object o = {OS_POLLER_OBJECT_SOCK, s};
    if (!os_poller_insert(g_poller.load(), &o, OS_POLLER_READ, srv)) {
        // A refusal here must not take the process down: this address fails.
        log_error("os_poller_insert_sock failed\n");
        if (conf->err) ERRP_SET(conf->err, VERR_GENERAL_FAILURE, "os_poller_insert_sock failed");
        os_socket_exit(s);
        return false;
    }
    srv->socks[srv->count++] = s;
    if (!*have_port) {
        *port = p;
        *have_port = true;
    }
    if (conf->log_bind)
        log_debug("name=[%s] bind=%s://%s:%d", srv->name, bind_scheme(srv->kind, family), addr, p);
    return true;
}

sock_server *sock_server_bind(const char *addrs, int32_t port, uint32_t kind,
                              sock_server_conf *conf)
{
    PL_CHK_ASSERT(conf && (kind == SOCKET_TYPE_TCP || kind == SOCKET_TYPE_UDP), nullptr);
    if (port == 1) port = 0;
    if (sock_env_init() < 0) return nullptr;

    std::unique_ptr<sock_server, pl_closer<sock_server_close>> srv(
        static_cast<sock_server *>(os_malloc0(sizeof(sock_server))));
    if (!srv) return nullptr;
    srv->kind = kind;
    srv->name = os_strdup(conf->name ? conf->name : "");
    srv->cb = kind == SOCKET_TYPE_TCP ? reinterpret_cast<void *>(conf->accept_cb)
                                      : reinterpret_cast<void *>(conf->recv_cb);
    srv->work_proc = conf->work_proc;
    srv->user = conf->user;
    srv->refuse_cb = kind == SOCKET_TYPE_TCP ? conf->refuse_cb : nullptr;
    srv->room_cb = kind == SOCKET_TYPE_TCP ? conf->room_cb : nullptr;
    if (!srv->name || (kind == SOCKET_TYPE_UDP && !srv->cb)) return nullptr;

    bool have_port = port != 0;
    if (addrs && *addrs) {
        // Items 0..31 of the list; empty ones are skipped.
        const char *p = addrs;
        for (int32_t i = 0; i < SOCK_SERVER_MAX_ADDRS && p; i++) {
            const char *end = strpbrk(p, ";,");
            size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
            if (n > 0) {
                char item[512];
                if (n < sizeof(item)) {
                    memcpy(item, p, n);
                    item[n] = '\0';
                    bind_one(srv.get(), item, &port, &have_port, conf);
                } else {
                    log_error("addr [%.*s...]:%d error\n", 64, p, port);
                    if (conf->err)
                        ERRP_SET(conf->err, VERR_INVALID_PARAMETER, "addr [%.*s...]:%d error", 64,
                                 p, port);
                }
            }
            p = end ? end + 1 : nullptr;
        }
    } else {
        bind_one(srv.get(), "0.0.0.0", &port, &have_port, conf);
        bind_one(srv.get(), "::", &port, &have_port, conf);
    }
    os_poller *pl = g_poller.load();
    if (pl) os_poller_spak(pl);
    if (srv->count == 0) return nullptr;
    conf->port = port;
    return srv.release();
}

sock_server *sock_server_bind_tcp(const char *addrs, int32_t port, sock_server_conf *conf)
{
    return sock_server_bind(addrs, port, SOCKET_TYPE_TCP, conf);
}

sock_server *sock_server_bind_udp(const char *addrs, int32_t port, sock_server_conf *conf)
{
    return sock_server_bind(addrs, port, SOCKET_TYPE_UDP, conf);
}

os_socket sock_server2(const char *addr, int32_t port, int32_t *out_port, int32_t reuse,
                       int32_t buf_size, int32_t backlog)
{
    PL_CHK_ASSERT(addr, 0);
    if (port < 0 || port > 0xffff) return 0;
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) return 0;
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    os_unique_socket s(os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&a)));
    if (!s) {
        log_error_eno("os_socket_init error: ");
        return 0;
    }
    if (reuse) os_socket_reuse_addr_port(s.get());
    if (buf_size > 0) {
        os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, buf_size);
        os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, buf_size);
    }
    if (!os_socket_bind(s.get(), &a)) {
        log_error_eno("os_socket_bind port %d error: ", port);
        return 0;
    }
    if (!os_socket_listen(s.get(), backlog > 0 ? backlog : 16)) {
        log_error_eno("os_socket_listen error: ");
        return 0;
    }
    if (out_port) {
        os_ipaddr local;
        *out_port = os_socket_local(s.get(), &local) ? os_ipaddr_port(&local) : port;
    }
    return s.release();
}

// ---- event sockets ----

sock_event_ctx *sock_add_event(os_socket sock, uint32_t events, sock_event_proc cb, void *user)
{
    PL_CHK_ASSERT(sock && cb, nullptr);
    os_unique_socket owned(sock); // closed on failure, as the caller handed it over
    if (sock_env_init() < 0) return nullptr;
    sock_event_env *env = g_env;
    auto *ctx = static_cast<sock_event_ctx *>(lbuf_malloc0(env->events, sizeof(sock_event_ctx)));
    if (!ctx) return nullptr;
    ctx->type = SOCKET_TYPE_EVENT;
    ctx->cb = cb;
    ctx->user = user;
    ctx->sock = sock;
    ctx->last_ms = os_clock_ms();
    ctx->first_recv = 1;
    os_poller_object o = {OS_POLLER_OBJECT_SOCK, sock};
    if (!os_poller_insert(env->poller, &o, events, ctx)) {
        lbuf_free_item(env->events, ctx);
        return nullptr;
    }
    owned.release();
    os_poller_spak(env->poller);
    return ctx;
}

void sock_del_event_proc(sock_event_ctx *ectx)
{
    PL_CHK_ASSERT_VOID(ectx);
    PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
    pl_atomic_store(ectx->req_del, 1u, std::memory_order_release);
    os_poller *p = g_poller.load();
    if (p) os_poller_spak(p);
}

// ---- one-shot listener ----

struct sock_once {
    sock_server *srv;
    std::atomic<os_socket> first;
    pcond *ev;
};

static int32_t once_accept(os_socket sock, const os_ipaddr *, void *user)
{
    auto *o = static_cast<sock_once *>(user);
    os_socket none = 0;
    if (!o->first.compare_exchange_strong(none, sock)) {
        os_socket_exit(sock);
        return -1;
    }
    pcond_signal(o->ev);
    return 0;
}

sock_once *sock_server_once_range(const char *addrs, int32_t first_port, int32_t end_port,
                                  sock_server_conf *conf)
{
    PL_CHK_ASSERT(conf, nullptr);
    auto *o = new (std::nothrow) sock_once();
    if (!o) return nullptr;
    o->ev = pcond_new();
    sock_server_conf c = *conf;
    c.accept_cb = once_accept;
    c.work_proc = nullptr;
    c.user = o;
    if (end_port < first_port) end_port = first_port;
    for (int32_t p = first_port; p <= end_port && !o->srv; p++)
        o->srv = sock_server_bind_tcp(addrs, p, &c);
    conf->port = c.port;
    if (!o->srv || !o->ev) {
        sock_server_once_free(o);
        return nullptr;
    }
    return o;
}

sock_once *sock_server_once(const char *addrs, int32_t port, sock_server_conf *conf)
{
    return sock_server_once_range(addrs, port, port, conf);
}

bool sock_server_wait_accept(sock_once *once, int32_t count)
{
    PL_CHK_ASSERT(once, false);
    for (int32_t i = 0; i <= count; i++) {
        if (once->first.load()) return true;
        if (i < count) os_sleep_ms(1);
    }
    return once->first.load() != 0;
}

os_socket sock_server_first_sock(sock_once *once)
{
    PL_CHK_ASSERT(once, 0);
    return once->first.exchange(0);
}

void sock_server_once_free(sock_once *once)
{
    if (!once) return;
    sock_server_close(once->srv);
    os_socket s = once->first.exchange(0);
    if (s) os_socket_exit(s);
    pcond_free(once->ev);
    delete once;
}
