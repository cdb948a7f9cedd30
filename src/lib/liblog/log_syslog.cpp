// Log lines sent to a syslog collector (RFC 3164) over UDP or TCP.
//
// The collector is never allowed to hold up a log call: its address is
// resolved once per target, a TCP connect waits about a second at most,
// sends never block (a line that does not fit into the socket is dropped
// and counted), and after a failure no new connection is tried for a few
// seconds.
#include <cstddef>
#define SYSLOG_NAMES
#include <syslog.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "liblog/log_ctx.h"
#include "libpal/basic/clock.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"

namespace
{

constexpr size_t SYSLOG_MSG_MAX = 1536;
constexpr int CONNECT_WAIT_MS = 1000;
constexpr uint64_t RETRY_AFTER_MS = 5000;

// Severity names of the levels crit (2) to verb (8).
constexpr const char *severity_names[] = {"crit", "error", "warn", "notice",
                                          "info", "debug", "debug"};

const char *host_name()
{
    static char name[129];
    static std::once_flag once;
    std::call_once(once, [] {
        char buf[256] = "";
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        buf[sizeof buf - 1] = '\0';
        if (!buf[0] || strcmp(buf, "(none)") == 0)
            str_safecopy_trunc(name, sizeof name, "unknown");
        else
            str_safecopy_trunc(name, sizeof name, buf);
    });
    return name;
}

int code_of(const CODE *tab, const char *name)
{
    for (const CODE *c = tab; c->c_name; c++)
        if (strcmp(c->c_name, name) == 0) return c->c_val;
    return -1;
}

// PRI of a priority text "facility.severity".
int priority_of(const char *prio)
{
    char fac[64];
    str_safecopy_trunc(fac, sizeof fac, prio);
    char *dot = strchr(fac, '.');
    const char *sev = "";
    if (dot) {
        *dot = '\0';
        sev = dot + 1;
    }
    int f = code_of(facilitynames, fac);
    if (f < 0) fprintf(stderr, "unknown facility name: %s\n", fac);
    int s = code_of(prioritynames, sev);
    if (s < 0) fprintf(stderr, "unknown priority name: %s\n", sev);
    return (f & 0x3f8) | (s & 7);
}

void close_fd(log_syslog_part *sp)
{
    if (sp->fd >= 0) close(sp->fd);
    sp->fd = -1;
    sp->tail_len = 0;
    if (sp->state == 2) sp->state = 1;
}

const char *port_text(const log_syslog_part *sp)
{
    if (sp->port[0]) return sp->port;
    return sp->transport == LOG_SYSLOG_STREAM ? "syslog-conn" : "syslog";
}

// Connects to the resolved address; the connect of a stream waits at most
// CONNECT_WAIT_MS. Failures are reported once until a connect succeeds.
bool connect_target(log_syslog_part *sp)
{
    if (!sp->resolved) {
        if (syslog_resolve(sp->host, sp->port, sp->transport, &sp->addr, &sp->addr_len) != 0)
            return false;
        sp->resolved = true;
    }
    int type = sp->transport == LOG_SYSLOG_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(sp->addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok && connect(fd, reinterpret_cast<sockaddr *>(&sp->addr), sp->addr_len) != 0) {
        ok = false;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t el = sizeof err;
            ok = poll(&p, 1, CONNECT_WAIT_MS) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
        }
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        if (!sp->err_reported)
            fprintf(stderr, "failed to connect to %s port %s\n", sp->host, port_text(sp));
        sp->err_reported = true;
        return false;
    }
    sp->fd = fd;
    sp->state = 2;
    sp->err_reported = false;
    return true;
}

// Sends without blocking: bytes sent, 0 when the socket is full, -1 on an
// error of the connection.
ssize_t send_now(int fd, const char *p, size_t n)
{
    ssize_t w = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return w;
}

// One message on a connected socket: 1 sent (or its end kept for later),
// 0 dropped because the socket is full, -1 connection error.
int send_msg(log_syslog_part *sp, const char *msg, size_t len)
{
    if (sp->transport != LOG_SYSLOG_STREAM) {
        ssize_t w = send_now(sp->fd, msg, len);
        return w < 0 ? -1 : w == 0 ? 0 : 1;
    }
    // A stream carries whole messages only: the end of one that did not
    // fit goes out before anything else.
    if (sp->tail_len) {
        ssize_t w = send_now(sp->fd, sp->tail, sp->tail_len);
        if (w < 0) return -1;
        memmove(sp->tail, sp->tail + w, sp->tail_len - static_cast<size_t>(w));
        sp->tail_len -= static_cast<size_t>(w);
        if (sp->tail_len) return 0;
    }
    ssize_t w = send_now(sp->fd, msg, len);
    if (w < 0) return -1;
    if (w == 0) return 0;
    size_t rest = len - static_cast<size_t>(w);
    if (rest) {
        memcpy(sp->tail, msg + w, rest);
        sp->tail_len = rest;
    }
    return 1;
}

} // namespace

int32_t syslog_resolve(const char *host, const char *port, int32_t transport, sockaddr_storage *out,
                       socklen_t *out_len)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = transport == LOG_SYSLOG_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    const char *service = port && *port                    ? port
                          : transport == LOG_SYSLOG_STREAM ? "syslog-conn"
                                                           : "syslog";
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc == EAI_SERVICE && !(port && *port)) {
        // Default names the services file may lack: the registered ports.
        service = transport == LOG_SYSLOG_STREAM ? "601" : "514";
        rc = getaddrinfo(host, service, &hints, &res);
    }
    if (rc != 0 || !res) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        fprintf(stderr, "failed to resolve name %s port %s\n", host, service);
        return -1;
    }
    memcpy(out, res->ai_addr, res->ai_addrlen);
    *out_len = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

size_t syslog_format(char *buf, size_t size, uint32_t ctx_flags, const char *prio,
                     const char *module, const char *line)
{
    size_t skip = (ctx_flags & LOG_FLAG_TIME_MS) ? 13 : (ctx_flags & LOG_FLAG_TIME) ? 9 : 0;
    size_t ll = strlen(line);
    if (skip > ll) skip = ll;
    time_t now = time(nullptr);
    char tbuf[64];
    if (!ctime_r(&now, tbuf) || strlen(tbuf) < 19)
        str_safecopy(tbuf, sizeof tbuf, "??? ??? ?? ??:??:??");
    char pid[16];
    snprintf(pid, sizeof pid, "[%d]", static_cast<int>(os_getpid()));
    int n = snprintf(buf, size, "<%d>%.15s %.32s %.64s%s: %.800s", priority_of(prio), tbuf + 4,
                     host_name(), module && *module ? module : "<someone>", pid, line + skip);
    if (n < 0) return 0;
    size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    return len + 1;
}

int32_t log_net_open(log2_ctx *ctx, const char *target)
{
    log_syslog_part *sp = &ctx->syslog;
    if (!target) return -1;
    char work[URL_BUF_SIZE];
    pl_url u;
    if (url_parse(&u, work, sizeof work, target) != 0 || !u.host || !u.host[0] ||
        strlen(u.host) >= sizeof sp->host)
        return -2;
    close_fd(sp);
    str_safecopy_trunc(sp->target, sizeof sp->target, target);
    str_safecopy(sp->host, sizeof sp->host, u.host);
    if (u.port) snprintf(sp->port, sizeof sp->port, "%u", static_cast<unsigned>(u.port));
    sp->transport = strcmp(u.proto, "tcp") == 0 ? LOG_SYSLOG_STREAM : LOG_SYSLOG_DGRAM;
    sp->resolved = false;
    sp->retry_at_ms = 0;
    sp->err_reported = false;
    sp->state = 1;
    return 0;
}

void log_net_close(log_syslog_part *sp)
{
    close_fd(sp);
    sp->state = 0;
    sp->target[0] = '\0';
}

void log_net_write(log2_ctx *ctx, int32_t level, const char *module, const char *line)
{
    log_syslog_part *sp = &ctx->syslog;
    if (sp->state == 0) return;
    char prio[32];
    const char *sev = level >= LOG_LV_CRIT && level <= LOG_LV_VERB
                          ? severity_names[level - LOG_LV_CRIT]
                          : "debug";
    snprintf(prio, sizeof prio, "user.%s", sev);
    char msg[SYSLOG_MSG_MAX];
    size_t len = syslog_format(msg, sizeof msg, ctx->flags.load(std::memory_order_relaxed), prio,
                               module, line);
    if (len == 0) return;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (sp->fd < 0) {
            uint64_t now = os_clock_ms();
            if (now < sp->retry_at_ms || !connect_target(sp)) {
                if (now >= sp->retry_at_ms) sp->retry_at_ms = now + RETRY_AFTER_MS;
                sp->dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        int r = send_msg(sp, msg, len);
        if (r > 0) return;
        if (r == 0) {
            sp->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        close_fd(sp);
    }
    fprintf(stderr, "syslog_write %s err\n", sp->target);
    sp->retry_at_ms = os_clock_ms() + RETRY_AFTER_MS;
    sp->dropped.fetch_add(1, std::memory_order_relaxed);
}
