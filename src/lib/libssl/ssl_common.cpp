// Sessions, the transport callbacks, reading and writing, the random
// generator record and the library's start and end.
#include <atomic>
#include <cstring>
#include <new>

#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

// ---- random generator ----

ssl_rng::ssl_rng()
{
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
}

ssl_rng::~ssl_rng()
{
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

int ssl_rng::seed(const char *pers)
{
    return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                 reinterpret_cast<const unsigned char *>(pers), strlen(pers));
}

int ssl_rng_func(void *p, unsigned char *out, size_t len)
{
    auto *r = static_cast<ssl_rng *>(p);
    std::lock_guard<std::mutex> g(r->mu);
    return mbedtls_ctr_drbg_random(&r->drbg, out, len);
}

const char *ssl_errtext(int ret, char *buf, size_t size)
{
    mbedtls_strerror(ret, buf, size);
    return buf;
}

void ssl_conf_tls12(mbedtls_ssl_config *conf)
{
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}

// ---- sessions ----

ssl_session *ssl_session_new()
{
    auto *ses = static_cast<ssl_session *>(os_malloc0(sizeof(ssl_session)));
    if (ses) mbedtls_ssl_init(&ses->ssl);
    return ses;
}

void ssl_session_drop(ssl_session *ses)
{
    if (!ses) return;
    mbedtls_ssl_free(&ses->ssl);
    if (ses->cli) ssl_cli_conf_free(ses->cli);
    os_free(ses->out);
    os_free(ses);
}

int32_t ssl_ctx_free(ssl_session *ses)
{
    if (!ses) return 0;
    if (ses->nc && ses->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
        // A bounded close notification: a peer that stopped reading does
        // not hold the teardown for long.
        ses->deadline = os_clock_ms() + 1000;
        mbedtls_ssl_close_notify(&ses->ssl);
    }
    ssl_session_drop(ses);
    return 0;
}

int32_t net_ssl_ctx_free(ssl_session *ses)
{
    return ssl_ctx_free(ses);
}

const char *ssl_session_version(const ssl_session *ses)
{
    return ses ? mbedtls_ssl_get_version(&ses->ssl) : "";
}

const char *ssl_session_ciphersuite(const ssl_session *ses)
{
    return ses ? mbedtls_ssl_get_ciphersuite(&ses->ssl) : "";
}

// ---- transport ----

// The connection's timeout for one transfer, cut to the session's deadline;
// false when the deadline has passed.
static bool bounded_timeout(ssl_session *ses, int32_t *timeout)
{
    *timeout = ses->nc->timeout;
    if (!ses->deadline) return true;
    uint64_t now = os_clock_ms();
    if (now >= ses->deadline) return false;
    uint64_t left = ses->deadline - now;
    if (*timeout < 0 || left < static_cast<uint64_t>(*timeout))
        *timeout = static_cast<int32_t>(left);
    return true;
}

int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *ses = static_cast<ssl_session *>(ctx);
    net_conn *nc = ses->nc;
    int32_t t;
    if (!bounded_timeout(ses, &t)) return 0;
    int32_t saved = nc->timeout;
    nc->timeout = t;
    int32_t r = net_sock_read(nc, buf, len);
    nc->timeout = saved;
    return r < 0 ? -1 : r;
}

namespace
{
std::atomic<bool> g_collect{true};

// Sends the collected records; 0, or -1 when they did not all go out.
int flush_out(ssl_session *ses)
{
    if (!ses->out_len) return 0;
    net_conn *nc = ses->nc;
    int32_t t;
    if (!bounded_timeout(ses, &t)) t = 0;
    int32_t saved = nc->timeout;
    nc->timeout = t;
    int32_t r = net_sock_write(nc, ses->out, ses->out_len);
    nc->timeout = saved;
    ses->out_calls++;
    if (r < 0 || static_cast<size_t>(r) != ses->out_len) {
        if (r >= 0) ERRP_SET(&nc->err, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        ses->out_len = 0;
        return -1;
    }
    ses->out_len = 0;
    return 0;
}
} // namespace

bool ssl_set_collect_records(bool on)
{
    return g_collect.exchange(on);
}

uint64_t ssl_session_out_calls(const ssl_session *ses)
{
    return ses ? ses->out_calls : 0;
}

int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *ses = static_cast<ssl_session *>(ctx);
    net_conn *nc = ses->nc;
    if (ses->collecting) {
        if (ses->out_len + len > SSL_OUT_BUF_SIZE && flush_out(ses) < 0) return -1;
        if (len <= SSL_OUT_BUF_SIZE) {
            memcpy(ses->out + ses->out_len, buf, len);
            ses->out_len += len;
            return static_cast<int>(len);
        }
    }
    int32_t t;
    // Nothing sent must not read as success to the record layer, which
    // would then drop the rest of the record: ask to be called again.
    if (!bounded_timeout(ses, &t)) return MBEDTLS_ERR_SSL_WANT_WRITE;
    int32_t saved = nc->timeout;
    nc->timeout = t;
    int32_t r = net_sock_write(nc, buf, len);
    nc->timeout = saved;
    if (r < 0) return -1;
    return r == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : r;
}

int32_t ssl_recv_proc(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && nc->ssl && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->peer_closed) {
        ERRP_SET(&nc->err, NET_ERR_PEER_CLOSED, "%s", verr2str(NET_ERR_PEER_CLOSED));
        return -1;
    }
    ssl_session *ses = nc->ssl;
    uint64_t start = os_clock_ms();
    ses->deadline = nc->timeout > 0 ? start + static_cast<uint64_t>(nc->timeout) : 0;
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        int ret = mbedtls_ssl_read(&ses->ssl, p + done, len - done);
        if (ret > 0) {
            done += static_cast<size_t>(ret);
            continue;
        }
        // The peer's close notification, or the end of the stream under the
        // record layer (the transport then marked the connection): the bytes
        // read so far are the answer, as on a plain socket.
        if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || nc->peer_closed) {
            log_verb("peer closed, %zu of %zu bytes read\n", done, len);
            nc->peer_closed = 1;
            break;
        }
        if (ret < 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            char text[256];
            log_verb("mbedtls_ssl_read = %d\n", ret);
            if (nc->err.code == 0 || ret != -1)
                ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "mbedtls_ssl_read -0x%04x [%s]", -ret,
                         ssl_errtext(ret, text, sizeof text));
            ses->deadline = 0;
            return -1;
        }
        if (ses->deadline && os_clock_ms() >= ses->deadline) break;
    }
    ses->deadline = 0;
    return static_cast<int32_t>(done);
}

int32_t ssl_send_proc(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && nc->ssl && (buf || !len) && len <= INT32_MAX, -1);
    ssl_session *ses = nc->ssl;
    uint64_t start = os_clock_ms();
    ses->deadline = nc->timeout > 0 ? start + static_cast<uint64_t>(nc->timeout) : 0;
    auto *p = static_cast<const unsigned char *>(buf);
    // The records of this write are collected and leave together; any
    // record the library still holds from an earlier call goes first.
    if (g_collect.load(std::memory_order_relaxed) && len > 0 && !ses->out)
        ses->out = static_cast<uint8_t *>(os_malloc(SSL_OUT_BUF_SIZE));
    ses->collecting = ses->out && g_collect.load(std::memory_order_relaxed);
    size_t done = 0;
    int32_t result = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(&ses->ssl, p + done, len - done);
        if (ret > 0) {
            // As on plain sockets, the timeout bounds a wait without
            // progress, not the whole of a large write.
            done += static_cast<size_t>(ret);
            if (ses->deadline) ses->deadline = os_clock_ms() + static_cast<uint64_t>(nc->timeout);
            continue;
        }
        if (ret < 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            log_verb("mbedtls_ssl_write = %d\n", ret);
            result = -1;
            break;
        }
        if (ses->deadline && os_clock_ms() >= ses->deadline) break;
    }
    ses->collecting = false;
    if (flush_out(ses) < 0) {
        log_verb("ssl write of %zu bytes: records not sent [%s]\n", len, errp_str(&nc->err));
        result = -1;
    }
    ses->deadline = 0;
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

// ---- diagnostics ----

void my_debug(void *ctx, int level, const char *file, int line, const char *str)
{
    (void)ctx;
    (void)level;
    log_debug("%s:%04d: %s", file, line, str);
}

void mbedtls_ssl_ciphersuite_dump()
{
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; id++)
        log_debug("[%s]", mbedtls_ssl_get_ciphersuite_name(*id));
}
