// The connection object: open by URL, dispatch by type, close, the memory
// buffer and the library's start and end.
#include "libnet/net_conn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libnet/sock_server.h"
#include "libnet/sock_tcp.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/pl_init.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/speed_meter.h"
#include "libpal/utils/url.h"

#include <atomic>

// ---- the TLS layer ----

static std::atomic<const net_tls_procs *> g_tls{nullptr};

void net_set_tls_procs(const net_tls_procs *procs)
{
    g_tls.store(procs, std::memory_order_release);
}

static const net_tls_procs *tls_procs()
{
    return g_tls.load(std::memory_order_acquire);
}

// ---- timeouts from the URL ----

int32_t net_url_read_timeout(const char *url)
{
    int32_t s = url_query_get_int(url, "read_timeout", 15);
    return var_int_check(s, "read_timeout", 2, 600, 15) * 1000;
}

void net_url_tcp_opts(const char *url, sock_tcp_opts *opts, net_abort_check *abort)
{
    memset(opts, 0, sizeof(*opts));
    int32_t s = url_query_get_int(url, "connect_timeout", 6);
    opts->connect_timeout = var_int_check(s, "connect_timeout", 1, 600, 6) * 1000;
    opts->abort = abort;
}

// ---- opening ----

static bool scheme_is_net(const char *p)
{
    static const char *const names[] = {"tcp", "tcps", "http", "https", "yxp", "yxps", "nbd"};
    for (const char *n : names)
        if (strcmp(p, n) == 0) return true;
    return false;
}

static bool scheme_is_tls(const char *p)
{
    return strcmp(p, "tcps") == 0 || strcmp(p, "https") == 0 || strcmp(p, "yxps") == 0;
}

int32_t net_open3(net_conn *nc, const char *url, sock_tcp_opts *opts, errp *e)
{
    if (!e) { // the record is the caller's duty: a programming error
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                    "expr[%s]: assert failed\n", "errp!=NULL");
        pl_assert_trap();
    }
    PL_CHK_ASSERT(nc && url, -1);

    char work[URL_BUF_SIZE];
    pl_url u;
    if (url_parse(&u, work, sizeof(work), url) < 0) {
        char shown[URL_BUF_SIZE];
        log_error("url [%s] syntax error\n", url_log_fmt(url, shown));
        ERRP_SET(e, VERR_INVALID_PARAMETER, "url syntax error");
        return -1;
    }

    if (strcmp(u.proto, "net") == 0 && strcmp(u.host, "mem") == 0) {
        net_mem *m = net_mem_new();
        if (!m) {
            ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        nc->type = NET_MEM_TYPE;
        nc->handle = reinterpret_cast<intptr_t>(m);
        return 0;
    }

    if (nc->timeout == 0) nc->timeout = net_url_read_timeout(url);

    if (!scheme_is_net(u.proto)) {
        log_error("unkouwn protocol [%s]\n", u.proto);
        ERRP_SET(e, VERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }

    // The options record is large; the default one lives on the heap.
    sock_tcp_opts *own = nullptr;
    if (!opts) {
        own = static_cast<sock_tcp_opts *>(os_malloc0(sizeof(sock_tcp_opts)));
        if (!own) {
            ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        net_url_tcp_opts(url, own, nc->abort);
        opts = own;
    }
    int32_t rc = -1;
    do {
        char proxy_name[256];
        char proxy_url[256];
        if (url_query_get_imp(url, "proxy", "", proxy_name, sizeof(proxy_name)) < 0 ||
            url_query_get_imp(url, "proxy_url", "", proxy_url, sizeof(proxy_url)) < 0) {
            log_error("proxy query value too long\n");
            ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy query value too long");
            break;
        }
        errp_reset(e);
        int32_t pr = conf_proxy_get2(proxy_url, proxy_name, u.host, &opts->proxy, e);
        if (pr < 0) {
            log_error("conf_proxy_get [%s] error: %s", proxy_name, errp_str(e));
            if (e->code == 0) ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy failed");
            rc = pr;
            break;
        }

        int32_t port = u.port ? u.port : url_default_port(&u);
        if (port == 0) {
            log_error("needs to specify the port");
            ERRP_SET(e, VERR_INVALID_PARAMETER, "needs to specify the port");
            break;
        }

        bool tls = scheme_is_tls(u.proto);
        bool retried = false;
        for (;;) {
            os_socket s = sock_tcp_connect(u.host, port, opts, e);
            if (!s) {
                char shown[URL_BUF_SIZE];
                log_debug("tcp_connect %s error: %s\n", url_log_fmt(url, shown), errp_str(e));
                break;
            }
            nc->type = NET_SOCK_TYPE;
            nc->handle = s;
            nc->ssl = nullptr;
            if (!tls) {
                rc = 0;
                break;
            }
            int32_t serr = 0;
            const net_tls_procs *tp = tls_procs();
            ssl_session *ses = tp ? tp->connect(nc, u.host, opts->connect_timeout, &serr) : nullptr;
            if (!tp) log_error("no TLS layer in this program\n");
            if (ses) {
                nc->ssl = ses;
                rc = 0;
                break;
            }
            log_debug("ssl_cli_connect failed");
            sock_close(nc->handle);
            nc->handle = 0;
            if (serr == VERR_TRY_AGAIN && !retried) {
                log_debug("ssl_cli_connect aggin ...");
                retried = true;
                net_clear_flags(nc);
                continue;
            }
            ERRP_SET(e, VERR_GENERAL_FAILURE, "ssl connection failed");
            break;
        }
    } while (0);
    os_free(own);
    return rc;
}

// ---- dispatch ----

int32_t net_serial_read(net_conn *nc, void *buf, size_t len);
int32_t net_serial_write(net_conn *nc, const void *buf, size_t len);

static int32_t stdio_read(void *buf, size_t len)
{
    size_t n = fread(buf, 1, len, stdin);
    return static_cast<int32_t>(n);
}

static int32_t stdio_write(const void *buf, size_t len)
{
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
    return static_cast<int32_t>(len);
}

// What each connection kind does, indexed by net_conn::type.
struct net_conn_ops {
    // Up to len bytes (len <= INT32_MAX; buf may be NULL only for 0): the
    // count, short when the kind's wait ended (timeout, a closed peer, end of
    // input), or -1. Sockets record the cause in nc->err; the others leave it
    // in errno.
    int32_t (*read)(net_conn *nc, void *buf, size_t len);
    // len > 0 bytes: the count written, short only when the wait ended, or
    // -1, the cause kept as read does.
    int32_t (*write)(net_conn *nc, const void *buf, size_t len);
    // Releases what the connection holds and clears nc->handle where the
    // kind owns it: 0, or -1 when the kind cannot be closed this way.
    int32_t (*close)(net_conn *nc);
};

static int32_t sock_read(net_conn *nc, void *buf, size_t len)
{
    return nc->ssl ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
}

static int32_t sock_write(net_conn *nc, const void *buf, size_t len)
{
    return nc->ssl ? net_ssl_write_proc(nc, buf, len) : net_sock_write(nc, buf, len);
}

static int32_t sock_close_conn(net_conn *nc)
{
    if (nc->ssl) {
        if (const net_tls_procs *tp = tls_procs()) tp->free(nc->ssl);
        nc->ssl = nullptr;
        nc->ssl_sendfile = nullptr;
    }
    if (nc->handle) sock_close(nc->handle);
    nc->handle = 0;
    nc->kernel_waits = 0;
    return 0;
}

static int32_t stdio_conn_read(net_conn *, void *buf, size_t len)
{
    return stdio_read(buf, len);
}

static int32_t stdio_conn_write(net_conn *, const void *buf, size_t len)
{
    return stdio_write(buf, len);
}

// Standard streams and pipe ends belong to someone else.
static int32_t close_nothing(net_conn *)
{
    return 0;
}

static int32_t close_refused(net_conn *)
{
    return -1;
}

// Nothing left to read is the end of the peer's stream, as on a socket: a
// reader that waits for more (a line loop) ends instead of spinning.
static int32_t mem_read(net_conn *nc, void *buf, size_t len)
{
    int32_t n = net_mem_read(reinterpret_cast<net_mem *>(nc->handle), buf, len);
    if (n == 0 && len > 0) nc->peer_closed = 1;
    return n;
}

static int32_t mem_write(net_conn *nc, const void *buf, size_t len)
{
    return net_mem_write(reinterpret_cast<net_mem *>(nc->handle), buf, len);
}

static int32_t mem_close(net_conn *nc)
{
    int32_t r = net_mem_free(reinterpret_cast<net_mem *>(nc->handle));
    nc->handle = 0;
    return r;
}

static const net_conn_ops sock_ops = {sock_read, sock_write, sock_close_conn};
static const net_conn_ops stdio_ops = {stdio_conn_read, stdio_conn_write, close_nothing};
static const net_conn_ops pipe_ops = {npipe_read, npipe_write, close_nothing};
// A serial port is closed by its owner with os_serial_close, not here.
static const net_conn_ops serial_ops = {net_serial_read, net_serial_write, close_refused};
static const net_conn_ops mem_ops = {mem_read, mem_write, mem_close};

static const net_conn_ops *const conn_ops[] = {
    &sock_ops,  // NET_SOCK_TYPE
    &sock_ops,  // NET_SOCK_ALT_TYPE
    &stdio_ops, // NET_STDIO_TYPE
    &pipe_ops,  // NET_PIPE_SRV_TYPE
    &pipe_ops,  // NET_PIPE_CLI_TYPE
    &serial_ops, // NET_SERIAL_TYPE
    &mem_ops,   // NET_MEM_TYPE
};

// The operations of the connection's kind, NULL for an unknown type.
static const net_conn_ops *ops_of(const net_conn *nc)
{
    return nc->type < sizeof(conn_ops) / sizeof(conn_ops[0]) ? conn_ops[nc->type] : nullptr;
}

int32_t net_read(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    const net_conn_ops *ops = ops_of(nc);
    return ops ? ops->read(nc, buf, len) : -1;
}

int32_t net_write(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (len == 0) return 0;
    const net_conn_ops *ops = ops_of(nc);
    return ops ? ops->write(nc, buf, len) : -1;
}

void net_conn_move(net_conn *to, net_conn *from)
{
    PL_CHK_ASSERT_VOID(to && from && to != from);
    *to = *from;
    memset(from, 0, sizeof(*from));
    if (to->ssl) {
        const net_tls_procs *tp = tls_procs();
        PL_ASSERT(tp != nullptr); // a session exists only through the TLS layer
        tp->rebind(to->ssl, to);
    }
}

void net_clear_flags(net_conn *nc)
{
    PL_CHK_ASSERT_VOID(nc);
    nc->peer_closed = 0;
    pl_atomic_store(nc->req_stop, 0u, std::memory_order_relaxed);
}

void net_set_req_stop(net_conn *nc)
{
    PL_CHK_ASSERT_VOID(nc);
    pl_atomic_store(nc->req_stop, 1u, std::memory_order_relaxed);
}

int32_t net_close(net_conn *nc)
{
    PL_CHK_ASSERT(nc, -1);
    net_clear_flags(nc);
    const net_conn_ops *ops = ops_of(nc);
    return ops ? ops->close(nc) : -1;
}

const char *net_errstr(const net_conn *nc)
{
    PL_CHK_ASSERT(nc, "");
    return errp_str(&nc->err);
}

int32_t net_shutdown(net_conn *nc, int32_t how)
{
    PL_CHK_ASSERT(nc, -1);
    if (nc->type != NET_SOCK_TYPE || !nc->handle) return -1;
    return os_socket_kill(nc->handle, how) ? 0 : -1;
}

// ---- TLS procedures ----

static net_read_proc g_ssl_read_proc = nullptr;
static net_write_proc g_ssl_write_proc = nullptr;

void net_set_ssl_procs(net_conn *nc, net_read_proc rd, net_write_proc wr)
{
    PL_CHK_ASSERT_VOID(nc);
    nc->ssl_read = rd;
    nc->ssl_write = wr;
}

void net_set_ssl_sendfile_proc(net_conn *nc, net_sendfile_proc proc)
{
    PL_CHK_ASSERT_VOID(nc);
    nc->ssl_sendfile = proc;
}

void net_ssl_set_global_procs(net_read_proc rd, net_write_proc wr)
{
    g_ssl_read_proc = rd;
    g_ssl_write_proc = wr;
}

int32_t net_ssl_read_proc(net_conn *nc, void *buf, size_t len)
{
    if (nc->ssl_read) return nc->ssl_read(nc, buf, len);
    // clang-format off
    PL_ASSERT(g_ssl_read_proc!=NULL);
    // clang-format on
    return g_ssl_read_proc(nc, buf, len);
}

int32_t net_ssl_write_proc(net_conn *nc, const void *buf, size_t len)
{
    if (nc->ssl_write) return nc->ssl_write(nc, buf, len);
    // clang-format off
    PL_ASSERT(g_ssl_write_proc!=NULL);
    // clang-format on
    return g_ssl_write_proc(nc, buf, len);
}

// ---- whole-length helpers ----

int32_t net_read_all(net_conn *nc, void *buf, size_t len, size_t piece)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (piece == 0) piece = len;
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < piece ? len - done : piece;
        int32_t r = net_read(nc, p + done, n);
        if (r <= 0) return -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(len);
}

int32_t net_write_all(net_conn *nc, const void *buf, size_t len, size_t piece)
{
    PL_CHK_ASSERT(nc && (buf || !len) && len <= INT32_MAX, -1);
    if (piece == 0) piece = len;
    auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < piece ? len - done : piece;
        int32_t r = net_write(nc, p + done, n);
        if (r <= 0) return -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(len);
}

int32_t net_read_all2(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc, -1);
    return net_read_all(nc, buf, len, nc->bsize > 0 ? static_cast<size_t>(nc->bsize) : 0);
}

int32_t net_write_all2(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc, -1);
    return net_write_all(nc, buf, len, nc->bsize > 0 ? static_cast<size_t>(nc->bsize) : 0);
}

int32_t net_put_nul(net_conn *nc)
{
    char z = 0;
    return net_write(nc, &z, 1);
}

int32_t net_printf(net_conn *nc, const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int32_t n = str_vsprintf_s2(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    (void)n;
    return net_write(nc, buf, strlen(buf));
}

// ---- memory buffer ----

struct net_mem {
    mem_buf buf;
    uint32_t rpos;    // read position
    uint32_t written; // bytes written since the last read
    bool reading;     // a read has happened since the last write
    bool split;       // writes are dropped (net_mem_split)
};

net_mem *net_mem_new()
{
    auto *m = static_cast<net_mem *>(os_malloc0(sizeof(net_mem)));
    if (!m) return nullptr;
    if (mem_buf_init(&m->buf, 4096) < 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

void net_mem_split(net_mem *m)
{
    PL_CHK_ASSERT_VOID(m);
    m->split = true;
}

int32_t net_mem_read(net_mem *m, void *buf, size_t len)
{
    PL_CHK_ASSERT(m && (buf || !len), -1);
    m->reading = true;
    m->written = 0;
    size_t left = m->buf.len - m->rpos;
    size_t n = len < left ? len : left;
    if (n) memcpy(buf, m->buf.data + m->rpos, n);
    m->rpos += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

int32_t net_mem_write(net_mem *m, const void *buf, size_t len)
{
    PL_CHK_ASSERT(m && (buf || !len) && len <= INT32_MAX, -1);
    if (m->split) return static_cast<int32_t>(len);
    if (m->reading) {
        mem_buf_clear(&m->buf);
        m->rpos = 0;
        m->reading = false;
    }
    if (static_cast<uint64_t>(m->buf.len) + len >= UINT32_MAX) return -1;
    if (mem_buf_append(&m->buf, buf, static_cast<uint32_t>(len)) < 0) return -1;
    m->written += static_cast<uint32_t>(len);
    return static_cast<int32_t>(len);
}

int32_t net_mem_free(net_mem *m)
{
    if (!m) return 0;
    mem_buf_exit(&m->buf);
    os_free(m);
    return 0;
}

// ---- addresses ----

char *net_ipaddr_cstr(const os_ipaddr *addr, char *buf, size_t size)
{
    return os_ipaddr_cstr(addr, buf, size);
}

char *net_ipaddr_host_cstr(const os_ipaddr *addr, char *buf, size_t size)
{
    return os_ipaddr_host_cstr(addr, buf, size);
}

void net_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src)
{
    os_ipaddr_copy(dst, src);
}

// ---- library start and end ----

int32_t libnet_init()
{
    os_socket_init_env();
    if (const net_tls_procs *tp = tls_procs()) tp->init();
    return 0;
}

int32_t libnet_exit()
{
    if (const net_tls_procs *tp = tls_procs()) tp->exit();
    sock_env_exit();
    return 0;
}
