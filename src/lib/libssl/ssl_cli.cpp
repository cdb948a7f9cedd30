// The client side: the shared configurations and the client handshake.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <mbedtls/asn1.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_tools.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

constexpr int SSL_FORCED_SUITE = 0x35; // TLS_RSA_WITH_AES_256_CBC_SHA
static const int g_forced_suites[2] = {SSL_FORCED_SUITE, 0};

static std::mutex g_cli_mu;      // guards the three below
static ssl_cli_conf *g_cli;      // every supported suite
static ssl_cli_conf *g_cli_aes;  // the forced suite
static std::string g_trust_file; // trusted certificates of clients

ssl_cli_conf::ssl_cli_conf()
{
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&trust);
}

ssl_cli_conf::~ssl_cli_conf()
{
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&trust);
}

static ssl_cli_conf *cli_conf_make(bool forced, const std::string &trust_file)
{
    log_verb("==>");
    std::unique_ptr<ssl_cli_conf> c(new (std::nothrow) ssl_cli_conf());
    if (!c) return nullptr;
    char err[512];
    int ret = c->rng.seed("ssl_client");
    if (ret != 0) {
        log_error("mbedtls_ctr_drbg_seed failed %s", ssl_errtext(ret, err, sizeof(err)));
        return nullptr;
    }
    ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        log_error("mbedtls_ssl_config_defaults failed %s", ssl_errtext(ret, err, sizeof(err)));
        return nullptr;
    }
    ssl_conf_tls12(&c->conf);
    mbedtls_ssl_conf_ciphersuites(&c->conf,
                                  forced ? g_forced_suites : mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, ssl_rng_func, &c->rng);
    if (!trust_file.empty()) {
        ret = mbedtls_x509_crt_parse_file(&c->trust, trust_file.c_str());
        if (ret != 0)
            log_error("mbedtls_x509_crt_parse_file %s failed %s", trust_file.c_str(),
                      ssl_errtext(ret, err, sizeof(err)));
    }
    // Verification is required; with no trusted certificate every server fails it.
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->trust, nullptr);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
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

// For a host that is an IP literal the certificate must name that address
// in an iPAddress entry of its subjectAltName (mbed TLS 2.28 compares only
// DNS names and the common name).
static int verify_ip(void *p, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *ses = static_cast<ssl_session *>(p);
    if (depth != 0 || ses->ip_len == 0) return 0;
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s && s->buf.p; s = s->next) {
        if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && s->buf.len == ses->ip_len &&
            memcmp(s->buf.p, ses->ip, ses->ip_len) == 0)
            return 0;
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// The literal's bytes; 0 for a host name.
static uint32_t host_ip(const char *host, uint8_t out[16])
{
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    os_ipaddr a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, h.c_str(), 0)) return 0;
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV4) {
        memcpy(out, os_ipaddr_ipv4(&a)->addr, 4);
        return 4;
    }
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6) {
        memcpy(out, os_ipaddr_ipv6(&a)->addr, 16);
        return 16;
    }
    return 0;
}

ssl_session *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher,
                              const char *host, int32_t timeout, int32_t *err)
{
    // The handshake waits on nc->timeout, which every caller sets; the
    // argument is kept for the callers of the signature.
    (void)timeout;
    if (err) *err = -1;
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
    ssl_session_ptr ses(ssl_session_new());
    if (!ses) {
        ssl_cli_conf_free(c);
        return nullptr;
    }
    ses->cli = c; // the session holds the reference from here on
    ses->nc = nc;
    int ret = mbedtls_ssl_setup(&ses->ssl, &c->conf);
    if (ret != 0) {
        log_error("mbedtls_ssl_setup failed");
        return nullptr;
    }
    if (host && *host) {
        ses->ip_len = host_ip(host, ses->ip);
        if (ses->ip_len)
            mbedtls_ssl_set_verify(&ses->ssl, verify_ip, ses.get());
        else if (mbedtls_ssl_set_hostname(&ses->ssl, host) != 0) {
            log_error("mbedtls_ssl_set_hostname failed");
            return nullptr;
        }
    }
    mbedtls_ssl_set_bio(&ses->ssl, ses.get(), ssl_bio_send, ssl_bio_recv, nullptr);
    ses->deadline = nc->timeout > 0 ? os_clock_ms() + static_cast<uint64_t>(nc->timeout) : 0;
    do {
        ret = mbedtls_ssl_handshake(&ses->ssl);
    } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) &&
             (!ses->deadline || os_clock_ms() < ses->deadline));
    ses->deadline = 0;
    if (ret == 0) {
        net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
        return ses.release();
    }
    if (err) *err = ret == MBEDTLS_ERR_SSL_CONN_EOF ? -52 : -1;
    char text[512];
    log_debug("mbedtls_ssl_handshake eno=%d err=[%s]", ret, ssl_errtext(ret, text, sizeof(text)));
    return nullptr;
}

ssl_session *ssl_cli_connect(ssl_cli_conf *conf, net_conn *nc, const char *cipher, const char *host,
                             int32_t timeout)
{
    return ssl_cli_connect2(conf, nc, cipher, host, timeout, nullptr);
}
