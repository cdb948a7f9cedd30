// Sessions on the connection's non-blocking socket, the handshake and the
// reads and writes with the connection's timeouts, the shared context
// settings and the library's start and end.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/pl_init.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/network/socket.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

namespace
{

constexpr int32_t READ_SLICE_MS = 300;
constexpr int32_t WRITE_SLICE_MS = 500;

// TLS 1.2: suites with forward secrecy and AEAD first, then the others
// with forward secrecy; of the plain RSA key exchange only 0x35
// (AES256-SHA), last, which the clients that force that one suite need; no
// RC4, export, NULL, DES or MD5.
constexpr const char *SUITES_TLS12 =
    "ECDHE+AESGCM+AES128:ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM+AES128:DHE+AESGCM:DHE+CHACHA20:"
    "ECDHE+AES:DHE+AES:AES256-SHA:"
    "!aNULL:!eNULL:!EXPORT:!RC4:!DES:!3DES:!MD5:!PSK:!SRP:!DSS:!kECDH:!kDH:!CAMELLIA:!ARIA:!SEED:"
    "!IDEA:!AESCCM8";
// TLS 1.3: every suite is AEAD with forward secrecy; AES-128-GCM first.
constexpr const char *SUITES_TLS13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::atomic<bool> g_collect{true};

int fd_of(const net_conn *nc)
{
    return static_cast<int>(static_cast<os_socket>(nc->handle) - 1);
}

void set_code(net_conn *nc, int32_t code)
{
    os_set_verr(code);
    ERRP_SET(&nc->err, code, "%s", verr2str(code));
}

void set_errno(net_conn *nc, int eno)
{
    ERRP_SET(&nc->err, os_verr_get(eno), "%s", os_strerror(eno));
    errno = eno;
}

bool stop_requested(const net_conn *nc)
{
    return pl_atomic_load(nc->req_stop, std::memory_order_relaxed) != 0;
}

bool abort_requested(const net_conn *nc)
{
    net_abort_check *a = nc->abort;
    if (!a) return false;
    if (pl_atomic_load(a->cancelled, std::memory_order_relaxed)) return true;
    return a->check && a->check(a->user, nc->timeout) != 0;
}

enum class waited { ready, timeout, stopped, failed };

// Waits in slices for the socket to take (or give) bytes, as the library
// asked (SSL_ERROR_WANT_WRITE or else a read), until the deadline (0:
// none). A stop request (and, for reads, the abort check) ends the wait
// with NET_ERR_STOPPED; the deadline with VERR_TIMEOUT; a failed wait with
// its errno. The error is left in the connection.
waited wait_io(net_conn *nc, int ssl_err, uint64_t deadline)
{
    const bool wr = ssl_err == SSL_ERROR_WANT_WRITE;
    const int32_t flag = wr ? OS_SOCKET_WRITE : OS_SOCKET_READ;
    for (;;) {
        if (stop_requested(nc) || (!wr && abort_requested(nc))) {
            set_code(nc, NET_ERR_STOPPED);
            return waited::stopped;
        }
        int32_t ms = wr ? WRITE_SLICE_MS : READ_SLICE_MS;
        if (deadline) {
            uint64_t now = os_clock_ms();
            if (now >= deadline) {
                set_code(nc, VERR_TIMEOUT);
                return waited::timeout;
            }
            if (deadline - now < static_cast<uint64_t>(ms)) ms = static_cast<int32_t>(deadline - now);
        }
        int32_t w = os_socket_wait(static_cast<os_socket>(nc->handle), flag, ms);
        if (w < 0) {
            int eno = errno;
            set_errno(nc, eno);
            log_verb("socket_wait error [%d] [%s]\n", eno, os_strerror(eno));
            return waited::failed;
        }
        if (w & flag) return waited::ready;
    }
}

uint64_t deadline_of(const net_conn *nc)
{
    return nc->timeout > 0 ? os_clock_ms() + static_cast<uint64_t>(nc->timeout) : 0;
}

// Counts the writes that reach the socket from the collector.
long count_writes(BIO *b, int oper, const char *, size_t, int, long, int ret, size_t *)
{
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0) {
        auto *ses = reinterpret_cast<ssl_session *>(BIO_get_callback_arg(b));
        if (ses) ses->out_calls++;
    }
    return ret;
}

// Sends what the collector holds; true when it is all out. A wait without
// progress is bounded by the connection's timeout.
bool flush_out(ssl_session *ses)
{
    if (!ses->collecting) return true;
    net_conn *nc = ses->nc;
    BIO *wbio = SSL_get_wbio(ses->ssl);
    uint64_t deadline = deadline_of(nc);
    for (;;) {
        size_t before = static_cast<size_t>(BIO_wpending(wbio));
        if (before == 0) return true;
        if (BIO_flush(wbio) > 0) return true;
        if (!BIO_should_retry(wbio)) {
            int eno = errno ? errno : EPIPE;
            set_errno(nc, eno);
            log_verb("socket_send error [%d] [%s]\n", eno, os_strerror(eno));
            return false;
        }
        if (static_cast<size_t>(BIO_wpending(wbio)) < before) deadline = deadline_of(nc);
        if (wait_io(nc, SSL_ERROR_WANT_WRITE, deadline) != waited::ready) return false;
    }
}

// The end of the stream under the record layer: an end of file, with or
// without the peer's close notification.
bool stream_ended(SSL *ssl, int ssl_err)
{
    if (ssl_err == SSL_ERROR_ZERO_RETURN) return true;
    if (ssl_err == SSL_ERROR_SYSCALL) return errno == 0 && ERR_peek_error() == 0;
    if (ssl_err == SSL_ERROR_SSL)
        return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    (void)ssl;
    return false;
}

} // namespace

// ---- contexts ----

bool ssl_ctx_setup(SSL_CTX *ctx)
{
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, SUITES_TLS12) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, SUITES_TLS13) != 1)
        return false;
    // No renegotiation and no compression, as before; the kernel's TLS where
    // it has it (the library falls back to its own records where it has not).
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS);
    // A write returns after each record it handed on, so that a large write
    // shows its progress; the buffer of a write cut by a full socket may be
    // given again at another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take what the socket holds, up to a record and its header per
    // receive. (The buffer keeps its usual size: where the kernel opens
    // the records, one receive must not bring more than one.)
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return true;
}

const char *ssl_errtext(int ret, char *buf, size_t size)
{
    unsigned long e = ERR_peek_last_error();
    if (e)
        ERR_error_string_n(e, buf, size);
    else if (errno)
        snprintf(buf, size, "%s", os_strerror(errno));
    else
        snprintf(buf, size, "error %d", ret);
    ERR_clear_error();
    return buf;
}

// ---- sessions ----

ssl_session *ssl_session_new(SSL_CTX *ctx, net_conn *nc)
{
    ssl_session_ptr ses(static_cast<ssl_session *>(os_malloc0(sizeof(ssl_session))));
    if (!ses) return nullptr;
    ses->nc = nc;
    ses->ssl = SSL_new(ctx);
    ssl_bio_ptr sock(BIO_new_socket(fd_of(nc), BIO_NOCLOSE));
    if (!ses->ssl || !sock) {
        log_error("SSL_new failed");
        return nullptr;
    }
    ses->collecting = g_collect.load(std::memory_order_relaxed);
    BIO *wbio = sock.get();
    if (ses->collecting) {
        // Records of one write gather in a buffer of SSL_OUT_BUF_SIZE bytes
        // before the socket: few large writes instead of one per record.
        ssl_bio_ptr buf(BIO_new(BIO_f_buffer()));
        if (!buf || BIO_set_write_buffer_size(buf.get(), SSL_OUT_BUF_SIZE) != 1) {
            log_error("BIO_f_buffer failed");
            return nullptr;
        }
        BIO_up_ref(sock.get()); // one reference for each side of SSL_set_bio
        wbio = BIO_push(buf.release(), sock.get());
        BIO_set_callback_arg(sock.get(), reinterpret_cast<char *>(ses.get()));
        BIO_set_callback_ex(sock.get(), count_writes);
    }
    ses->sock = sock.release();
    SSL_set_bio(ses->ssl, ses->sock, wbio);
    return ses.release();
}

void ssl_session_drop(ssl_session *ses)
{
    if (!ses) return;
    SSL_free(ses->ssl);
    if (ses->cli) ssl_cli_conf_free(ses->cli);
    os_free(ses);
}

bool ssl_handshake(ssl_session *ses, bool client, int *ssl_err, bool *peer_ended,
                   void (*moved)(void *user), void *user)
{
    net_conn *nc = ses->nc;
    // One deadline for the whole handshake: a peer that trickles bytes
    // cannot hold the connection's thread longer than one timeout.
    uint64_t deadline = deadline_of(nc);
    *peer_ended = false;
    *ssl_err = 0;
    BIO *out = SSL_get_wbio(ses->ssl);
    uint64_t written = out ? BIO_number_written(out) : 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = client ? SSL_connect(ses->ssl) : SSL_accept(ses->ssl);
        if (moved && out && BIO_number_written(out) != written) {
            written = BIO_number_written(out);
            moved(user);
        }
        if (r == 1) {
            ses->established = true;
            return true;
        }
        int e = SSL_get_error(ses->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait_io(nc, e, deadline) == waited::ready) continue;
            return false;
        }
        // The peer ended the stream: worth telling apart from a refusal.
        *peer_ended = stream_ended(ses->ssl, e) || (e == SSL_ERROR_SYSCALL && errno == ECONNRESET);
        *ssl_err = e;
        return false;
    }
}

int32_t ssl_ctx_free(ssl_session *ses)
{
    if (!ses) return 0;
    if (ses->nc && ses->established && !(SSL_get_shutdown(ses->ssl) & SSL_SENT_SHUTDOWN)) {
        // A bounded close notification: a peer that stopped reading does
        // not hold the teardown for long.
        net_conn *nc = ses->nc;
        int32_t saved = nc->timeout;
        nc->timeout = 1000;
        uint64_t deadline = deadline_of(nc);
        for (;;) {
            ERR_clear_error();
            int r = SSL_shutdown(ses->ssl);
            if (r >= 0) break;
            int e = SSL_get_error(ses->ssl, r);
            if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) ||
                wait_io(nc, SSL_ERROR_WANT_WRITE, deadline) != waited::ready)
                break;
        }
        flush_out(ses);
        nc->timeout = saved;
        ERR_clear_error();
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
    return ses ? SSL_get_version(ses->ssl) : "";
}

namespace
{
// The suite's registered name, words joined by '-': "TLS-AES-128-GCM-SHA256".
thread_local char t_suite[96];
} // namespace

const char *ssl_session_ciphersuite(const ssl_session *ses)
{
    const SSL_CIPHER *c = ses ? SSL_get_current_cipher(ses->ssl) : nullptr;
    const char *std_name = c ? SSL_CIPHER_standard_name(c) : nullptr;
    if (!std_name) return "";
    snprintf(t_suite, sizeof t_suite, "%s", std_name);
    for (char *p = t_suite; *p; p++)
        if (*p == '_') *p = '-';
    return t_suite;
}

const char *ssl_session_cipher(const ssl_session *ses)
{
    const SSL_CIPHER *c = ses ? SSL_get_current_cipher(ses->ssl) : nullptr;
    int nid = c ? SSL_CIPHER_get_cipher_nid(c) : NID_undef;
    const char *ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    return ln ? ln : "";
}

bool ssl_session_ktls_send(const ssl_session *ses)
{
    return ses && BIO_get_ktls_send(SSL_get_wbio(ses->ssl));
}

bool ssl_session_ktls_recv(const ssl_session *ses)
{
    return ses && BIO_get_ktls_recv(SSL_get_rbio(ses->ssl));
}

void ssl_session_rebind(ssl_session *ses, net_conn *nc)
{
    if (ses) ses->nc = nc;
}

bool ssl_session_has_pending(const ssl_session *ses)
{
    return ses && SSL_has_pending(ses->ssl) == 1;
}

bool ssl_set_collect_records(bool on)
{
    return g_collect.exchange(on);
}

uint64_t ssl_session_out_calls(const ssl_session *ses)
{
    return ses ? ses->out_calls : 0;
}

// ---- the transport of the connection layer ----

int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *ses = static_cast<ssl_session *>(ctx);
    int32_t r = net_sock_read(ses->nc, buf, len);
    return r < 0 ? -1 : r;
}

int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *ses = static_cast<ssl_session *>(ctx);
    int32_t r = net_sock_write(ses->nc, buf, len);
    return r < 0 ? -1 : r;
}

// ---- reading and writing ----

int32_t ssl_recv_proc(net_conn *nc, void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && nc->ssl && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->peer_closed) {
        set_code(nc, NET_ERR_PEER_CLOSED);
        return -1;
    }
    ssl_session *ses = nc->ssl;
    // As on a plain socket, the timeout bounds the whole read.
    const uint64_t deadline = deadline_of(nc);
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        int ret = SSL_read_ex(ses->ssl, p + done, len - done, &got);
        if (ret == 1) {
            done += got;
            continue;
        }
        int e = SSL_get_error(ses->ssl, ret);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            waited w = wait_io(nc, e, deadline);
            if (w == waited::ready) continue;
            if (w == waited::stopped) return -1;
            break; // timeout or a failed wait: the bytes read so far
        }
        // The peer's close notification, or the end of the stream under the
        // record layer: the bytes read so far are the answer, as on a plain
        // socket.
        if (stream_ended(ses->ssl, e)) {
            log_verb("peer closed, %zu of %zu bytes read\n", done, len);
            nc->peer_closed = 1;
            ERR_clear_error();
            break;
        }
        int eno = errno;
        char text[256];
        log_verb("SSL_read_ex = %d\n", -e);
        if (e == SSL_ERROR_SYSCALL && eno) {
            set_errno(nc, eno);
            ERR_clear_error();
        } else {
            ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "SSL_read %d [%s]", e,
                     ssl_errtext(ret, text, sizeof text));
        }
        return -1;
    }
    return static_cast<int32_t>(done);
}

int32_t ssl_send_proc(net_conn *nc, const void *buf, size_t len)
{
    PL_CHK_ASSERT(nc && nc->ssl && (buf || !len) && len <= INT32_MAX, -1);
    if (nc->peer_closed) {
        set_code(nc, NET_ERR_PEER_CLOSED);
        return -1;
    }
    ssl_session *ses = nc->ssl;
    uint64_t deadline = deadline_of(nc);
    auto *p = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    int32_t result = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        size_t put = 0;
        int ret = SSL_write_ex(ses->ssl, p + done, len - done, &put);
        if (ret == 1) {
            // As on plain sockets, the timeout bounds a wait without
            // progress, not the whole of a large write.
            done += put;
            deadline = deadline_of(nc);
            continue;
        }
        int e = SSL_get_error(ses->ssl, ret);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // A collector that drained makes progress too.
            waited w = wait_io(nc, e, deadline);
            if (w == waited::ready) continue;
            if (w == waited::stopped) result = -1;
            break;
        }
        int eno = errno;
        char text[256];
        log_verb("SSL_write_ex = %d\n", -e);
        if (e == SSL_ERROR_SYSCALL && eno)
            set_errno(nc, eno);
        else
            ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "SSL_write %d [%s]", e,
                     ssl_errtext(ret, text, sizeof text));
        ERR_clear_error();
        result = -1;
        break;
    }
    // The records of this write leave now, also those of a write cut short.
    if (!flush_out(ses)) {
        log_verb("ssl write of %zu bytes: records not sent [%s]\n", len, errp_str(&nc->err));
        result = -1;
    }
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

int32_t ssl_sendfile(net_conn *nc, int fd, int64_t offset, size_t len)
{
    PL_CHK_ASSERT(nc && fd >= 0 && len <= INT32_MAX, -1);
    ssl_session *ses = nc->ssl;
    if (!ses || !ssl_session_ktls_send(ses)) {
        set_code(nc, VERR_NOT_SUPPORTED);
        return -1;
    }
    if (nc->peer_closed) {
        set_code(nc, NET_ERR_PEER_CLOSED);
        return -1;
    }
    // Records collected before go first.
    if (!flush_out(ses)) return -1;
    off_t pos = offset >= 0 ? static_cast<off_t>(offset) : lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        set_errno(nc, errno);
        return -1;
    }
    uint64_t deadline = deadline_of(nc);
    size_t done = 0;
    int32_t result = 0;
    while (done < len) {
        ERR_clear_error();
        errno = 0;
        ossl_ssize_t r = SSL_sendfile(ses->ssl, fd, pos + static_cast<off_t>(done), len - done, 0);
        if (r > 0) {
            // The timeout bounds a wait without progress.
            done += static_cast<size_t>(r);
            deadline = deadline_of(nc);
            continue;
        }
        if (r == 0) {
            // The file ended first: no errno tells that, the record does.
            ERRP_SET(&nc->err, VERR_EOF, "%s", verr2str(VERR_EOF));
            break;
        }
        int eno = errno;
        int e = SSL_get_error(ses->ssl, static_cast<int>(r));
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            waited w = wait_io(nc, e, deadline);
            if (w == waited::ready) continue;
            if (w == waited::stopped) result = -1;
            break;
        }
        if (eno == EPIPE || eno == ECONNRESET) nc->peer_closed = 1;
        set_errno(nc, eno ? eno : EIO);
        log_verb("sendfile error [%d] [%s]\n", eno, os_strerror(eno));
        ERR_clear_error();
        result = -1;
        break;
    }
    if (offset < 0) lseek(fd, pos + static_cast<off_t>(done), SEEK_SET);
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

void ssl_session_installed(ssl_session *ses)
{
    if (ses->collecting && ssl_session_ktls_send(ses) && BIO_wpending(SSL_get_wbio(ses->ssl)) == 0) {
        // The kernel makes the records from what each write hands it: the
        // collector goes, so that no alert the library sends later (its
        // record type set on the socket) can meet collected data.
        BIO_up_ref(ses->sock);
        SSL_set0_wbio(ses->ssl, ses->sock);
        BIO_set_callback_ex(ses->sock, nullptr);
        ses->collecting = false;
    }
    net_set_ssl_procs(ses->nc, ssl_recv_proc, ssl_send_proc);
    net_set_ssl_sendfile_proc(ses->nc, ssl_session_ktls_send(ses) ? ssl_sendfile : nullptr);
}

// ---- the library's start and end ----

void ssl_lib_env()
{
    // A write to a socket the peer closed fails with EPIPE rather than
    // ending the process.
    os_socket_init_env();
    OPENSSL_init_ssl(0, nullptr);
}

// ---- diagnostics ----

void my_debug(void *ctx, int level, const char *file, int line, const char *str)
{
    (void)ctx;
    (void)level;
    log_debug("%s:%04d: %s", file, line, str);
}

void ssl_ciphersuite_dump()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return;
    if (ssl_ctx_setup(ctx)) {
        STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); i++)
            log_debug("[%s]", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    }
    SSL_CTX_free(ctx);
}
