// Outgoing TCP connects with a timeout and the proxy exchanges (HTTP
// CONNECT, SOCKS4/4a, SOCKS5 with RFC 1929 authentication).
#include "libnet/sock_tcp.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/network/resolve.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"

constexpr int32_t CONNECT_SLICE_MS = 200;
constexpr size_t PROXY_REQ_MAX = 4096;
constexpr size_t PROXY_HDR_MAX = 65536; // bytes of proxy reply headers read at most

static void set_errno_code(errp *e, int32_t eno)
{
    if (e) ERRP_SET(e, os_verr_get(eno), "%s", os_strerror(eno));
}

static bool aborted(const net_abort_check *a, int32_t timeout)
{
    if (!a) return false;
    if (pl_atomic_load(a->cancelled, std::memory_order_relaxed)) return true;
    return a->check && a->check(a->user, timeout) != 0;
}

// ---- direct connect ----

os_socket sock_tcp_connect(const char *host, int32_t port, sock_tcp_opts *opts, errp *e)
{
    PL_CHK_ASSERT(host, 0);
    sock_tcp_opts dflt;
    if (!opts) {
        memset(&dflt, 0, sizeof(dflt));
        dflt.connect_timeout = 6000;
        opts = &dflt;
    }
    if (opts->proxy.proto != PROXY_NONE) return proxy_tcp_connect(host, port, opts, e);

    if (port <= 0 || port > 0xffff) {
        log_error("port %d out of range\n", port);
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "port %d out of range", port);
        return 0;
    }
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (!os_addrinfo_addr(host, &a)) {
        log_debug("addrinfo_addr %s failed", host);
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
        return 0;
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    char atext[OS_IPADDR_CSTR_MAXN];
    if (!os_ipaddr_cstr(&a, atext, sizeof(atext))) atext[0] = '\0';

    os_unique_socket s(os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&a)));
    if (!s) {
        int eno = errno;
        log_error_eno("os_socket_init failed: ");
        set_errno_code(e, eno);
        return 0;
    }
    if (opts->buf_size > 0) {
        if (!os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, opts->buf_size))
            log_warn("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opts->buf_size);
        if (!os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, opts->buf_size))
            log_warn("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opts->buf_size);
    }
    if (!os_socket_ctrl(s.get(), OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        log_warn("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");

    auto refused = [&]() {
        if (e) ERRP_SET(e, NET_ERR_REFUSED, "connection refused");
    };
    if (opts->nowait) {
        if (os_socket_connect(s.get(), &a) >= 0) return s.release();
        int eno = errno;
        if (eno == ECONNREFUSED)
            refused();
        else
            set_errno_code(e, eno);
        return 0;
    }

    uint64_t start = os_clock_ms();
    int32_t timeout = opts->connect_timeout;
    for (;;) {
        int32_t r = os_socket_connect(s.get(), &a);
        if (r == 1) return s.release();
        if (r < 0) {
            int eno = errno;
            if (eno == ECONNREFUSED) {
                log_debug("os_socket_connect %s refused", atext);
                refused();
            } else {
                log_debug("os_socket_connect %s error: %s", atext, os_strerror(eno));
                set_errno_code(e, eno);
            }
            break;
        }
        // In progress: wait in slices until it is decided.
        int32_t w = 0;
        for (;;) {
            uint64_t spent = os_clock_ms() - start;
            if (timeout >= 0 && spent >= static_cast<uint64_t>(timeout)) {
                if (e) ERRP_SET(e, VERR_TIMEOUT, "connection timeout");
                w = -2;
                break;
            }
            if (aborted(opts->abort, timeout)) {
                if (e) ERRP_SET(e, VERR_CANCELLED, "connection aborted");
                w = -2;
                break;
            }
            int32_t slice = CONNECT_SLICE_MS;
            if (timeout >= 0 &&
                static_cast<uint64_t>(timeout) - spent < static_cast<uint64_t>(slice))
                slice = static_cast<int32_t>(static_cast<uint64_t>(timeout) - spent);
            w = os_socket_wait(s.get(), OS_SOCKET_WRITE, slice);
            if (w != 0) break;
        }
        if (w == -2) break;
        if (w < 0) {
            int eno = errno;
            if (os_verr_get(eno) == NET_ERR_REFUSED) {
                refused();
            } else {
                log_debug("os_socket_wait %s error: %s", atext, os_strerror(eno));
                set_errno_code(e, eno);
            }
            break;
        }
    }
    return 0;
}

os_socket sock_close(os_socket sock)
{
    if (sock) {
        os_socket_kill(sock, 2);
        os_socket_exit(sock);
    }
    return 0;
}

os_socket sock_udp_open(const char *host, int32_t port, errp *e)
{
    PL_CHK_ASSERT(host, 0);
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (port <= 0 || port > 0xffff || !os_addrinfo_addr(host, &a)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
        return 0;
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    os_socket s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&a));
    if (!s) {
        set_errno_code(e, errno);
        return 0;
    }
    if (os_socket_connect(s, &a) < 0) {
        set_errno_code(e, errno);
        os_socket_exit(s);
        return 0;
    }
    return s;
}

int32_t sock_send(os_socket sock, const void *buf, size_t len)
{
    return os_socket_send(sock, buf, len);
}

int32_t sock_recv(os_socket sock, void *buf, size_t len)
{
    return os_socket_recv(sock, buf, len);
}

int32_t sock_usend(os_socket sock, const void *buf, size_t len)
{
    return os_socket_send(sock, buf, len);
}

int32_t sock_shutdown(os_socket sock, int32_t how)
{
    return os_socket_kill(sock, how) ? 0 : -1;
}

// ---- proxy exchanges ----

namespace
{

struct target {
    const char *host;
    int32_t port;
    bool v6;         // the host text looks like an IPv6 address
    bool socks4a;    // SOCKS4: the proxy resolves the name
    uint8_t ip4[4];  // SOCKS4: the resolved address
    std::string req; // the request, built before anything is sent
};

int32_t fail(errp *e, int32_t code, const char *text)
{
    if (e) ERRP_SET(e, code, "%s", text);
    return -1;
}

bool has_ctl(const char *s)
{
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) <= 0x20 || *s == 0x7f) return true;
    return false;
}

// HTTP CONNECT request, or -2 naming the field that does not fit.
int32_t http_request(const proxy_conf *px, target *t, errp *e)
{
    if (!*t->host || has_ctl(t->host)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy target host invalid");
        return -2;
    }
    char line[PROXY_REQ_MAX];
    const char *fmt = t->v6 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                            : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
    int n = snprintf(line, sizeof(line), fmt, t->host, t->port, t->host, t->port);
    if (n < 0 || static_cast<size_t>(n) + 2 >= sizeof(line)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy target host too long");
        return -2;
    }
    t->req.assign(line, static_cast<size_t>(n));
    if (px->user[0]) {
        std::string cred = std::string(px->user) + ":" + px->pwd;
        std::string b64(PL_BASE64_ENCODE_LEN(cred.size()), '\0');
        int64_t bn = str_base64_encode(cred.data(), cred.size(), b64.data(), b64.size());
        std::fill(cred.begin(), cred.end(), '\0');
        if (bn < 0) return fail(e, VERR_INVALID_PARAMETER, "proxy user or password invalid");
        b64.resize(static_cast<size_t>(bn));
        if (t->req.size() + 27 + b64.size() + 2 + 2 >= PROXY_REQ_MAX) {
            std::fill(b64.begin(), b64.end(), '\0');
            if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy user and password too long");
            return -2;
        }
        t->req += "Proxy-Authorization: Basic ";
        t->req += b64;
        t->req += "\r\n";
        std::fill(b64.begin(), b64.end(), '\0');
    }
    t->req += "\r\n";
    return 0;
}

int32_t socks4_request(const proxy_conf *px, target *t, errp *e)
{
    if (t->v6) return fail(e, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV4);
    bool resolved = os_addrinfo_addr(t->host, &a);
    if (resolved && os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6)
        return fail(e, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    static const uint8_t bcast[4] = {255, 255, 255, 255};
    t->socks4a = !resolved || memcmp(os_ipaddr_ipv4(&a)->addr, bcast, 4) == 0;
    size_t ulen = strlen(px->user);
    if (ulen > PROXY_REQ_MAX - 9) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "socks4 user id too long");
        return -2;
    }
    size_t hlen = strlen(t->host);
    if (t->socks4a && (hlen == 0 || 8 + ulen + 1 + hlen + 1 > PROXY_REQ_MAX)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "socks4a host name too long");
        return -2;
    }
    if (t->socks4a) {
        static const uint8_t one[4] = {0, 0, 0, 1};
        memcpy(t->ip4, one, 4);
    } else {
        memcpy(t->ip4, os_ipaddr_ipv4(&a)->addr, 4);
    }
    uint8_t head[8] = {4,
                       1,
                       static_cast<uint8_t>(t->port >> 8),
                       static_cast<uint8_t>(t->port),
                       t->ip4[0],
                       t->ip4[1],
                       t->ip4[2],
                       t->ip4[3]};
    t->req.assign(reinterpret_cast<const char *>(head), 8);
    t->req.append(px->user, ulen);
    t->req.push_back('\0');
    if (t->socks4a) {
        t->req.append(t->host, hlen);
        t->req.push_back('\0');
    }
    return 0;
}

int32_t socks5_check(const proxy_conf *px, target *t, errp *e)
{
    if (strlen(px->user) > 255) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "socks5 user name too long");
        return -2;
    }
    if (px->user[0] && strlen(px->pwd) > 255) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "socks5 password too long");
        return -2;
    }
    os_ipv4 v4;
    os_ipv6 v6;
    uint8_t port[2] = {static_cast<uint8_t>(t->port >> 8), static_cast<uint8_t>(t->port)};
    t->req.assign("\x05\x01\x00", 3);
    if (os_ipaddr_cstr_is_ipv4(t->host) && os_ipv4_cstr_set(&v4, t->host)) {
        t->req.push_back('\x01');
        t->req.append(reinterpret_cast<const char *>(v4.addr), 4);
    } else if (t->v6 && os_ipv6_cstr_set(&v6, t->host)) {
        t->req.push_back('\x04');
        t->req.append(reinterpret_cast<const char *>(v6.addr), 16);
    } else {
        size_t hlen = strlen(t->host);
        if (hlen == 0 || hlen > 255) {
            if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "socks5 host name too long");
            return -2;
        }
        t->req.push_back('\x03');
        t->req.push_back(static_cast<char>(hlen));
        t->req.append(t->host, hlen);
    }
    t->req.append(reinterpret_cast<const char *>(port), 2);
    return 0;
}

int32_t send_all(net_conn *nc, const void *p, size_t n, errp *e)
{
    int32_t r = net_write(nc, p, n);
    if (r != static_cast<int32_t>(n)) return fail(e, VERR_GENERAL_FAILURE, "proxy send error");
    return 0;
}

int32_t http_exchange(net_conn *nc, const proxy_conf *px, target *t, errp *e)
{
    log_verb("==> %s", px->host);
    size_t eol = t->req.find("\r\n");
    log_verb("[%s]", t->req.substr(0, eol).c_str());
    int32_t rc = send_all(nc, t->req.data(), t->req.size(), e);
    std::fill(t->req.begin(), t->req.end(), '\0');
    if (rc < 0) return -1;
    char buf[13] = {0};
    int32_t r = net_read(nc, buf, 12);
    if (r != 12) {
        log_debug("ret=%d\n", r);
        log_debug("net_read ret=%d !=12 error\n", r);
        return fail(e, VERR_GENERAL_FAILURE, "proxy recv len error");
    }
    if (buf[9] != '2') {
        for (char &c : buf)
            if (c && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) c = '.';
        log_debug("net_read [%s] buf[9]=%c !=2 error\n", buf, buf[9]);
        return fail(e, VERR_GENERAL_FAILURE,
                    buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    }
    log_verb("read last...\n");
    // The rest of the header up to the empty line.
    uint32_t tail = 0;
    for (size_t n = 0; n < PROXY_HDR_MAX; n++) {
        int32_t got = 0;
        int32_t c = net_getc(nc, &got);
        if (c < 0 || !got) break;
        tail = (tail << 8) | static_cast<uint8_t>(c);
        if (tail == 0x0d0a0d0a || (tail & 0xffffff) == 0x0d0a0a) {
            log_debug("proxy init ok!!\n");
            return 0;
        }
    }
    return fail(e, VERR_GENERAL_FAILURE, "proxy read return error");
}

int32_t socks4_exchange(net_conn *nc, target *t, errp *e)
{
    log_verb("==>");
    log_verb("hostaddr=%x\n", (static_cast<uint32_t>(t->ip4[0]) << 24) |
                                  (static_cast<uint32_t>(t->ip4[1]) << 16) |
                                  (static_cast<uint32_t>(t->ip4[2]) << 8) | t->ip4[3]);
    if (t->socks4a) log_debug("use socks4a\n");
    if (send_all(nc, t->req.data(), t->req.size(), e) < 0) return -1;
    uint8_t buf[8];
    int32_t r = net_read(nc, buf, sizeof(buf));
    if (r != 8 || buf[0] != 0 || buf[1] != 90) {
        log_debug("ret=%d error\n", r);
        return fail(e, VERR_GENERAL_FAILURE, "proxy read return error");
    }
    return 0;
}

const char *socks5_reply_text(int32_t r)
{
    static const char *const texts[] = {
        "General SOCKS server failure!", "Connection not allowed by ruleset!",
        "Network unreachable!",          "Host unreachable!",
        "Connection refused!",           "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",  "Address type not supported!",
    };
    return r >= 1 && r <= 8 ? texts[r - 1] : nullptr;
}

int32_t socks5_exchange(net_conn *nc, const proxy_conf *px, target *t, errp *e)
{
    log_verb("=>");
    bool auth = px->user[0] != '\0';
    const uint8_t hello_auth[4] = {5, 2, 0, 2};
    const uint8_t hello[3] = {5, 1, 0};
    if (send_all(nc, auth ? hello_auth : hello, auth ? 4 : 3, e) < 0) return -1;
    uint8_t buf[300];
    int32_t r = net_read(nc, buf, 2);
    if (r == 2 && !auth && buf[1] != 0) buf[1] = 0xff;
    if (r < 2 || buf[0] != 5 || buf[1] == 0xff) {
        log_debug("nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, r > 0 ? buf[0] : 0,
                  r > 1 ? buf[1] : 0);
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -2;
    }
    if (buf[1] == 2) {
        size_t ul = strlen(px->user), pl = strlen(px->pwd);
        std::string a;
        a.push_back('\x01');
        a.push_back(static_cast<char>(ul));
        a.append(px->user, ul);
        a.push_back(static_cast<char>(pl));
        a.append(px->pwd, pl);
        int32_t rc = send_all(nc, a.data(), a.size(), e);
        std::fill(a.begin(), a.end(), '\0');
        if (rc < 0) return -1;
        r = net_read(nc, buf, 2);
        if (r != 2 || buf[1] != 0) {
            log_debug("auth ret=%d error\n", r);
            if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "Proxy password or user name error");
            return -2;
        }
    }
    if (send_all(nc, t->req.data(), t->req.size(), e) < 0) return -1;
    r = net_read(nc, buf, 4);
    if (r != 4 || buf[0] != 5) {
        log_debug("ret=%d error\n", r);
        return fail(e, VERR_GENERAL_FAILURE, "proxy read return error");
    }
    if (buf[1] != 0) {
        const char *text = socks5_reply_text(buf[1]);
        if (text) return fail(e, VERR_GENERAL_FAILURE, text);
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy unkown error: %d", buf[1]);
        return -1;
    }
    // The bound address that follows; its type gives its length.
    size_t rest;
    switch (buf[3]) {
    case 1:
        rest = 6;
        break;
    case 4:
        rest = 18;
        break;
    case 3:
        r = net_read(nc, buf, 1);
        if (r != 1) {
            log_debug("socks5 reply short read ret=%d\n", r);
            return fail(e, VERR_GENERAL_FAILURE, "proxy read return error");
        }
        rest = static_cast<size_t>(buf[0]) + 2;
        break;
    default:
        log_debug("socks5 reply address type %d\n", buf[3]);
        return fail(e, VERR_GENERAL_FAILURE, "Address type not supported!");
    }
    r = net_read(nc, buf, rest);
    if (r != static_cast<int32_t>(rest)) {
        log_debug("socks5 reply short read ret=%d\n", r);
        return fail(e, VERR_GENERAL_FAILURE, "proxy read return error");
    }
    return 0;
}

} // namespace

os_socket proxy_tcp_connect(const char *host, int32_t port, sock_tcp_opts *opts, errp *e)
{
    PL_CHK_ASSERT(host && opts, 0);
    log_verb("==>");
    proxy_conf *px = &opts->proxy;
    if (port <= 0 || port > 0xffff) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "port %d out of range", port);
        return 0;
    }
    target t{};
    t.host = host;
    t.port = port;
    t.v6 = str_is_ipv6_text(host);
    // Every field is checked and the request built before anything is sent.
    int32_t rc;
    switch (px->proto) {
    case PROXY_HTTP:
        rc = http_request(px, &t, e);
        break;
    case PROXY_SOCKS4:
        rc = socks4_request(px, &t, e);
        break;
    case PROXY_SOCKS5:
        rc = socks5_check(px, &t, e);
        break;
    default:
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", px->proto);
        rc = -1;
        break;
    }
    if (rc < 0) {
        log_debug("proxy request refused: %s", e ? errp_str(e) : "");
        return 0;
    }

    int32_t proto = px->proto;
    px->proto = PROXY_NONE;
    os_socket s = sock_tcp_connect(px->host, px->port, opts, e);
    px->proto = proto;
    if (!s) {
        log_debug("connect proxy server %s:%d failed\n", px->host, px->port);
        return 0;
    }
    log_debug("connect proxy ip=%s port=%d ok!\n", px->host, px->port);

    std::unique_ptr<net_conn> nc(new (std::nothrow) net_conn());
    if (nc) {
        nc->type = NET_SOCK_TYPE;
        nc->handle = s;
        nc->timeout = opts->connect_timeout;
        nc->abort = opts->abort;
        switch (proto) {
        case PROXY_HTTP:
            rc = http_exchange(nc.get(), px, &t, e);
            break;
        case PROXY_SOCKS4:
            rc = socks4_exchange(nc.get(), &t, e);
            break;
        default:
            rc = socks5_exchange(nc.get(), px, &t, e);
            break;
        }
        nc.reset();
    } else {
        if (e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        rc = -1;
    }
    std::fill(t.req.begin(), t.req.end(), '\0');
    if (rc < 0) {
        sock_close(s);
        return 0;
    }
    return s;
}
