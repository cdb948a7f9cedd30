// The debug shell's TCP server. Sessions run on threads of a per-connection
// pool; the listener admits loopback peers only and at most
// DBG_SHELL_MAX_SESSIONS at once. A session first reads the login message
// within DBG_LOGIN_TIMEOUT_MS, checks it in constant time against the pair
// taken from the settings for this session, and only then runs the shell's
// loop on the connection; a failed login gets DBG_LOGIN_FAILED, a short
// delay and the close, and nothing of it runs. Failed logins count per
// address toward the lock-out the web console shares (dbg_login.h).
#include "libdbg/dbg_shell_srv.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libdbg/dbg_login.h"
#include "libpal/log/log2.h"
#include "libnet/sock_server.h"
#include "libnet/sock_tcp_ctx.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpwd/ipcheck.h"
#include "libsh/libsh.h"
#include "libsh/libsh_ctx.h"

namespace
{

std::mutex g_lock;
dbg_login_pair_proc g_login = nullptr;
dbgsrv *g_tcp = nullptr;
dbgsrv *g_pipe = nullptr;

std::atomic<int32_t> g_fail_delay_ms{500};

struct shell_ctx {
    sock_tcp_ctx base; // first: the pool's part
    libsh_ctx sh;
};

bool ct_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned diff = static_cast<unsigned>(la ^ lb);
    for (size_t i = 0; i < n; i++)
        diff |= (i < la ? static_cast<unsigned char>(a[i]) : 0u) ^
                (i < lb ? static_cast<unsigned char>(b[i]) : 0u);
    return diff == 0;
}

// The login message (up to its NUL) within the deadline: true when whole.
bool read_login(net_conn *nc, std::string &msg)
{
    uint64_t deadline = os_clock_ms() + DBG_LOGIN_TIMEOUT_MS;
    int32_t saved = nc->timeout;
    bool ok = false;
    for (;;) {
        uint64_t now = os_clock_ms();
        if (now >= deadline || msg.size() >= DBG_LOGIN_MAX) break;
        nc->timeout = static_cast<int32_t>(deadline - now);
        char c;
        if (net_read(nc, &c, 1) != 1) break;
        if (c == '\0') {
            ok = true;
            break;
        }
        if (c != '\r' && c != '\n') msg += c;
        // Anything but a login (an HTTP request line, a command) fails at once.
        size_t k = std::min(msg.size(), sizeof DBG_LOGIN_PREFIX - 1);
        if (msg.compare(0, k, DBG_LOGIN_PREFIX, k) != 0) break;
    }
    nc->timeout = saved;
    return ok;
}

// The address a session's failed logins count under: the peer of a TCP
// session, "local" for the pipe and standard input.
std::string peer_of(const net_conn *nc)
{
    char addr[80] = "local";
    os_ipaddr peer{};
    if ((nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK_ALT_TYPE) && nc->handle &&
        os_socket_peer(static_cast<os_socket>(nc->handle), &peer))
        os_ipaddr_host_cstr(&peer, addr, sizeof addr);
    return addr;
}

// Sends the refusal text (when the login came whole) and pauses.
void refuse(net_conn *nc, bool whole, const char *why)
{
    if (whole) {
        std::string text = why && why[0] ? std::string("error: ") + why + "\r\n"
                                         : std::string(DBG_LOGIN_FAILED);
        net_write(nc, text.data(), text.size());
        char zero = 0;
        net_write(nc, &zero, 1);
    }
    os_sleep_ms(static_cast<uint32_t>(g_fail_delay_ms.load()));
}

bool login_ok(net_conn *nc)
{
    std::string msg;
    bool whole = read_login(nc, msg);
    // A stop that cut the wait short is no attempt.
    if (!whole && pl_atomic_load(nc->req_stop, std::memory_order_relaxed) != 0) return false;
    // The lock-out the web console counts toward too: a locked address is
    // refused whatever pair it sends.
    std::string addr = peer_of(nc);
    std::shared_ptr<ipcheck> fails = dbg_login_lockout();
    char why[IPCHECK_ERR_SIZE] = "";
    if (fails && ipcheck_check(fails.get(), addr.c_str(), why, sizeof why) != 0) {
        std::fill(msg.begin(), msg.end(), '\0');
        log_warn("debug shell login from %s refused: %s\n", addr.c_str(), why);
        refuse(nc, whole, why);
        return false;
    }
    char want_user[128] = "", want_pass[128] = "", user[128] = "", pass[128] = "";
    dbg_login_pair_proc pair;
    {
        std::lock_guard<std::mutex> g(g_lock);
        pair = g_login;
    }
    if (pair) pair(want_user, sizeof want_user, want_pass, sizeof want_pass);
    bool ok = whole && want_user[0] && want_pass[0] &&
              dbg_login_parse(msg.c_str(), user, sizeof user, pass, sizeof pass);
    // Both compared in full, so that the time taken tells neither one.
    bool user_ok = ct_equal(user, want_user), pass_ok = ct_equal(pass, want_pass);
    ok = ok && user_ok && pass_ok;
    memset(want_pass, 0, sizeof want_pass);
    memset(pass, 0, sizeof pass);
    std::fill(msg.begin(), msg.end(), '\0');
    if (ok) {
        char zero = 0;
        return net_write(nc, &zero, 1) == 1;
    }
    // A wait cut short by the server's stop is no failed attempt: it ends
    // at once and the stop goes on.
    if (!whole && pl_atomic_load(nc->req_stop, std::memory_order_relaxed) != 0) return false;
    log_warn("debug shell login from %s failed%s\n", addr.c_str(),
             want_user[0] ? "" : ": no user and passwd configured");
    if (fails) ipcheck_login_failed(fails.get(), addr.c_str(), user);
    memset(user, 0, sizeof user);
    refuse(nc, whole, nullptr);
    return false;
}

// The shell's loop on the connection, which closes it at its end: false
// when it could not start. The loop's set-up takes the connection for a
// socket; it keeps its own kind.
bool run_shell(libsh_ctx *sh, net_conn *nc)
{
    uint32_t type = nc->type;
    bool ok = libsh_loop_ctx_init(sh, nc, NET_MODE, nc->handle) == 0;
    nc->type = type;
    if (ok) libsh_loop_imp(sh);
    return ok;
}

void netsh_srv_thread(sock_tcp_ctx *base)
{
    auto *c = reinterpret_cast<shell_ctx *>(base);
    log_verb("==>\n");
    if (login_ok(&c->base.conn)) run_shell(&c->sh, &c->base.conn);
    log_verb("<==\n");
}

} // namespace

struct dbgsrv {
    uint32_t kind;
    int32_t port;
    sock_tcp_ctx_pool *pool;
    sock_server *listener;
    void *pipe; // the pipe server's state (dbg_shell_pipe.cpp)
};

// The pipe and stdio kinds (dbg_shell_pipe.cpp).
void *dbg_pipe_srv_open(const char *name);
void dbg_pipe_srv_close(void *state);

int32_t dbgsrv_run_session(net_conn *nc)
{
    if (!nc) return -1;
    // Closed here unless the shell loop took it.
    std::unique_ptr<net_conn, pl_closer<net_close>> owned(nc);
    if (!login_ok(nc)) return -1;
    const std::unique_ptr<libsh_ctx> sh(new (std::nothrow) libsh_ctx{});
    if (!sh) return 0;
    if (run_shell(sh.get(), nc)) owned.release();
    return 0;
}

void dbgsrv_set_login_fail_delay(int32_t ms)
{
    g_fail_delay_ms.store(ms < 0 ? 0 : ms);
}

void dbgsrv_set_login(dbg_login_pair_proc proc)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_login = proc;
}

int32_t netsh_accept_proc(os_socket sock, const os_ipaddr *peer, void *pool)
{
    char addr[80] = "";
    os_ipaddr_host_cstr(peer, addr, sizeof addr);
    auto *p = static_cast<sock_tcp_ctx_pool *>(pool);
    os_unique_socket owned(sock); // closed unless a session takes it
    if (!dbg_addr_is_loopback(addr)) {
        log_warn("debug shell connection from %s refused: not loopback\n", addr);
        return -1;
    }
    if (sock_tcp_ctx_count(p) >= DBG_SHELL_MAX_SESSIONS) {
        log_warn("debug shell connection from %s closed: %d sessions running\n", addr,
                 DBG_SHELL_MAX_SESSIONS);
        return -1;
    }
    if (!sock_tcp_ctx_open(p, sock)) {
        log_error(" malloc_ctx error\n");
        return -1;
    }
    owned.release();
    return 0;
}

dbgsrv *netsh_srv_open(const char *addrs, int32_t *port)
{
    std::string list = addrs && addrs[0] ? addrs : DBG_LOOPBACK_ADDRS;
    if (!dbg_addrs_loopback(list.c_str())) {
        log_error("debug shell: address [%s] refused: only loopback addresses may serve it\n",
                  list.c_str());
        return nullptr;
    }
    auto *s = static_cast<dbgsrv *>(os_malloc0(sizeof(dbgsrv)));
    if (!s) return nullptr;
    sock_tcp_ctx_create cc{};
    cc.name = "netsh_srv";
    cc.ctx_size = sizeof(shell_ctx);
    cc.proc = netsh_srv_thread;
    s->pool = sock_tcp_ctx_init(&cc);
    errp e{};
    sock_server_conf conf{};
    conf.name = "netsh";
    conf.log_bind = 1;
    conf.reuse = 1;
    conf.accept_cb = netsh_accept_proc;
    conf.user = s->pool;
    conf.err = &e;
    s->listener = sock_server_bind_tcp(list.c_str(), port ? *port : 0, &conf);
    if (!s->listener) {
        log_error("debug shell: bind [%s]:%d failed: %s\n", list.c_str(), port ? *port : 0, e.msg);
        sock_tcp_ctx_exit(s->pool);
        os_free(s);
        return nullptr;
    }
    s->kind = DBGSRV_TCP;
    s->port = conf.port;
    if (port) *port = conf.port;
    return s;
}

dbgsrv *dbgsrv_open(const char *url)
{
    if (!url) return nullptr;
    std::string u = url;
    if (u.rfind("tcp://", 0) == 0) {
        std::string rest = u.substr(6);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            log_error("url_parse error\n");
            return nullptr;
        }
        std::string host = rest.substr(0, colon);
        if (host.size() > 1 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        int32_t port = atoi(rest.c_str() + colon + 1);
        return netsh_srv_open(host.c_str(), &port);
    }
    if (u.rfind("pipe://", 0) == 0) {
        std::string name;
        for (char c : u.substr(7))
            if (c != '/' && c != '\\') name += c;
        if (name.rfind(".", 0) == 0) name = name.substr(1);
        void *state = dbg_pipe_srv_open(name.c_str());
        if (!state) return nullptr;
        auto *s = static_cast<dbgsrv *>(os_malloc0(sizeof(dbgsrv)));
        if (!s) {
            dbg_pipe_srv_close(state);
            return nullptr;
        }
        s->kind = DBGSRV_PIPE;
        s->pipe = state;
        return s;
    }
    log_error("not supprot [%s]\n", url);
    return nullptr;
}

int32_t dbgsrv_close(dbgsrv *srv)
{
    if (!srv) return 0;
    if (srv->kind == DBGSRV_TCP) {
        sock_server_close(srv->listener);
        sock_tcp_ctx_exit(srv->pool);
    } else if (srv->kind == DBGSRV_PIPE) {
        dbg_pipe_srv_close(srv->pipe);
    } else {
        log_error("invalid type=%d\n", static_cast<int>(srv->kind));
        return -1;
    }
    os_free(srv);
    return 0;
}

int32_t debug_shell_server_init(const char *addrs, int32_t port)
{
    if (port == 0) return 0;
    dbgsrv *s = netsh_srv_open(addrs, &port);
    if (!s) return -1;
    std::lock_guard<std::mutex> g(g_lock);
    g_tcp = s;
    log_info("debug shell on port %d\n", port);
    return 0;
}

int32_t debug_shell_server_port()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_tcp ? g_tcp->port : 0;
}

int32_t debug_shell_server_exit()
{
    dbgsrv *s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s = g_tcp;
        g_tcp = nullptr;
    }
    return dbgsrv_close(s);
}

int32_t debug_pipe_server_init(const char *name)
{
    if (!name || !name[0]) return 0;
    dbgsrv *s = dbgsrv_open((std::string("pipe://./") + name).c_str());
    if (!s) return -1;
    std::lock_guard<std::mutex> g(g_lock);
    g_pipe = s;
    return 0;
}

int32_t debug_pipe_server_exit()
{
    dbgsrv *s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s = g_pipe;
        g_pipe = nullptr;
    }
    return dbgsrv_close(s);
}
