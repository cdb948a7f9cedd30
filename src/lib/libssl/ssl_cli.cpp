// The client side: the shared configurations and the client handshake.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_tools.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

constexpr int SSL_FORCED_SUITE = 0x35; // TLS_RSA_WITH_AES_256_CBC_SHA
constexpr const char *SSL_FORCED_SUITE_NAME = "AES256-SHA";

static std::mutex g_cli_mu;      // guards the three below
static ssl_cli_conf *g_cli;      // every supported suite
static ssl_cli_conf *g_cli_aes;  // the forced suite
static std::string g_trust_file; // trusted certificates of clients

ssl_cli_conf::~ssl_cli_conf()
{
    SSL_CTX_free(ctx);
}

// The library decodes a certificate's extensions into its cache on first
// use; two handshakes of one configuration verifying at once may both fill
// it, one writing what the other reads. A trusted certificate has them
// filled here, before any handshake shares it.
static void cache_extensions(X509 *x)
{
    X509_check_purpose(x, -1, 0);
}

// Adds the certificates of a PEM file (any number) or of a DER file (one)
// to the store; how many were added.
static int load_trust(X509_STORE *store, const std::string &path)
{
    BIO *in = BIO_new_file(path.c_str(), "rb");
    if (!in) return 0;
    int n = 0;
    for (;;) {
        X509 *x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (!x) break;
        cache_extensions(x);
        if (X509_STORE_add_cert(store, x) == 1) n++;
        X509_free(x);
    }
    if (n == 0 && BIO_reset(in) == 0) {
        X509 *x = d2i_X509_bio(in, nullptr);
        if (x) cache_extensions(x);
        if (x && X509_STORE_add_cert(store, x) == 1) n++;
        X509_free(x);
    }
    BIO_free(in);
    ERR_clear_error();
    return n;
}

static ssl_cli_conf *cli_conf_make(bool forced, const std::string &trust_file)
{
    log_verb("==>");
    std::unique_ptr<ssl_cli_conf> c(new (std::nothrow) ssl_cli_conf());
    if (!c) return nullptr;
    char err[512];
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx || !ssl_ctx_setup(c->ctx)) {
        log_error("SSL_CTX_new failed %s", ssl_errtext(0, err, sizeof(err)));
        return nullptr;
    }
    if (forced) {
        // Exactly one suite on offer: TLS 1.2, TLS_RSA_WITH_AES_256_CBC_SHA.
        if (SSL_CTX_set_max_proto_version(c->ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(c->ctx, SSL_FORCED_SUITE_NAME) != 1) {
            log_error("forced suite %s refused %s", SSL_FORCED_SUITE_NAME,
                      ssl_errtext(0, err, sizeof(err)));
            return nullptr;
        }
    }
    if (!trust_file.empty() && load_trust(SSL_CTX_get_cert_store(c->ctx), trust_file) == 0)
        log_error("PEM_read_bio_X509 %s failed", trust_file.c_str());
    // Verification is required; with no trusted certificate every server fails it.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    return c.release();
}

ssl_cli_conf *ssl_cli_conf_new()
{
    std::string trust;
    {
        std::lock_guard<std::mutex> g(g_cli_mu);
        trust = g_trust_file;
    }
    return cli_conf_make(false, trust);
}

void ssl_cli_conf_free(ssl_cli_conf *conf)
{
    if (conf && conf->refs.fetch_sub(1) == 1) delete conf;
}

// A counted reference to the shared configuration (made now when missing).
static ssl_cli_conf *shared_ref(bool forced)
{
    std::lock_guard<std::mutex> g(g_cli_mu);
    ssl_cli_conf **slot = forced ? &g_cli_aes : &g_cli;
    if (!*slot) {
        *slot = cli_conf_make(forced, g_trust_file);
        if (!*slot) {
            log_error("ssl_cli_conf_new failed\n");
            return nullptr;
        }
    }
    (*slot)->refs.fetch_add(1);
    return *slot;
}

static void shared_drop_locked()
{
    ssl_cli_conf_free(g_cli);
    ssl_cli_conf_free(g_cli_aes);
    g_cli = nullptr;
    g_cli_aes = nullptr;
}

void ssl_cli_set_trust_file(const char *path)
{
    std::lock_guard<std::mutex> g(g_cli_mu);
    g_trust_file = path ? path : "";
    // Sessions keep the configuration they started with; new ones use the
    // new trust.
    shared_drop_locked();
}

int32_t libssl_init()
{
    ssl_lib_env();
    std::lock_guard<std::mutex> g(g_cli_mu);
    if (!g_cli) g_cli = cli_conf_make(false, g_trust_file);
    if (!g_cli_aes) g_cli_aes = cli_conf_make(true, g_trust_file);
    if (!g_cli || !g_cli_aes) {
        log_error("ssl_cli_conf_new failed\n");
        shared_drop_locked();
    }
    return 0;
}

int32_t libssl_exit()
{
    std::lock_guard<std::mutex> g(g_cli_mu);
    shared_drop_locked();
    return 0;
}

// The host without the brackets of an IPv6 literal, and whether it is an
// address literal (checked against the certificate's iPAddress entries)
// rather than a name (checked against its DNS names and sent as SNI).
static bool host_is_ip(const char *host, std::string *bare)
{
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    *bare = h;
    os_ipaddr a;
    os_ipaddr_clear(&a);
    return os_ipaddr_ip_cstr_set(&a, h.c_str(), 0) &&
           (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV4 ||
            os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6);
}

ssl_session *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher,
                              const char *host, int32_t timeout, int32_t *err)
{
    // The handshake waits on nc->timeout, which every caller sets; the
    // argument is kept for the callers of the signature.
    (void)timeout;
    if (err) *err = VERR_GENERAL_FAILURE;
    PL_CHK_ASSERT(nc && nc->handle, nullptr);
    // Only this one name means anything (it forces suite 0x35, which old
    // servers need); any other cipher text leaves the negotiation alone.
    bool forced = cipher && str_iequal(cipher, "aes_256_ecb");
    if (forced) log_debug("force_ciphersuite=%d", SSL_FORCED_SUITE);
    ssl_cli_conf *c;
    if (conf && !forced) {
        conf->refs.fetch_add(1);
        c = conf;
    } else {
        c = shared_ref(forced);
    }
    if (!c) return nullptr;
    ssl_session_ptr ses(ssl_session_new(c->ctx, nc));
    if (!ses) {
        ssl_cli_conf_free(c);
        log_error("ssl_session_new failed");
        return nullptr;
    }
    ses->cli = c; // the session holds the reference from here on
    if (host && *host) {
        std::string bare;
        X509_VERIFY_PARAM *vp = SSL_get0_param(ses->ssl);
        bool ok;
        const char *what = "X509_VERIFY_PARAM_set1_ip_asc";
        if (host_is_ip(host, &bare)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(vp, bare.c_str()) == 1;
        } else {
            what = "SSL_set1_host";
            X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set1_host(ses->ssl, host) == 1 &&
                 SSL_set_tlsext_host_name(ses->ssl, host) == 1;
        }
        if (!ok) {
            log_error("%s failed", what);
            return nullptr;
        }
    }
    bool ended = false;
    int ret = 0;
    if (ssl_handshake(ses.get(), true, &ret, &ended)) {
        ssl_session_installed(ses.get());
        return ses.release();
    }
    if (err) *err = ended ? VERR_TRY_AGAIN : VERR_GENERAL_FAILURE;
    char text[512];
    long vr = SSL_get_verify_result(ses->ssl);
    if (vr != X509_V_OK) {
        log_debug("SSL_connect eno=%d err=[%s: %s]", ret, ssl_errtext(ret, text, sizeof(text)),
                  X509_verify_cert_error_string(vr));
    } else {
        log_debug("SSL_connect eno=%d err=[%s]", ret,
                  ret == 0 ? errp_str(&nc->err) : ssl_errtext(ret, text, sizeof(text)));
    }
    ERR_clear_error();
    return nullptr;
}

ssl_session *ssl_cli_connect(ssl_cli_conf *conf, net_conn *nc, const char *cipher, const char *host,
                             int32_t timeout)
{
    return ssl_cli_connect2(conf, nc, cipher, host, timeout, nullptr);
}
