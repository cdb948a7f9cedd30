// The server side: a configuration per listener and the server handshake.
#include <cstring>
#include <memory>
#include <new>

#include <mbedtls/ssl_ciphersuites.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

ssl_srv_conf::ssl_srv_conf() : suites{0, 0}
{
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&chain);
    mbedtls_pk_init(&key);
}

ssl_srv_conf::~ssl_srv_conf()
{
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&chain);
    mbedtls_pk_free(&key);
}

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    log_verb("==>");
    PL_CHK_ASSERT(cert_file && key_file, nullptr);
    std::unique_ptr<ssl_srv_conf> c(new (std::nothrow) ssl_srv_conf());
    if (!c) return nullptr;
    char err[512];
    int ret = c->rng.seed("yxd_srv");
    if (ret != 0) {
        log_error("mbedtls_ctr_drbg_seed failed");
        return nullptr;
    }
    ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        log_error("mbedtls_ssl_config_defaults failed");
        return nullptr;
    }
    ssl_conf_tls12(&c->conf);
    ret = mbedtls_x509_crt_parse_file(&c->chain, cert_file);
    if (ret != 0) {
        log_error("mbedtls_x509_crt_parse_file %s failed %s", cert_file,
                  ssl_errtext(ret, err, sizeof(err)));
        return nullptr;
    }
    ret = mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr);
    if (ret != 0) {
        log_error("mbedtls_pk_parse_keyfile %s failed %s", key_file,
                  ssl_errtext(ret, err, sizeof(err)));
        return nullptr;
    }
    // A key of another pair would make every handshake fail: refuse it here.
    ret = mbedtls_pk_check_pair(&c->chain.pk, &c->key);
    if (ret != 0) {
        log_error("certificate %s and key %s do not match: %s", cert_file, key_file,
                  ssl_errtext(ret, err, sizeof(err)));
        return nullptr;
    }
    mbedtls_ssl_conf_ca_chain(&c->conf, c->chain.next, nullptr);
    ret = mbedtls_ssl_conf_own_cert(&c->conf, &c->chain, &c->key);
    if (ret != 0) {
        log_error("mbedtls_ssl_conf_own_cert returned %d", ret);
        return nullptr;
    }
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, ssl_rng_func, &c->rng);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    return c.release();
}

int32_t ssl_srv_conf_set_ciphersuite(ssl_srv_conf *conf, const char *name)
{
    PL_CHK_ASSERT(conf && name, -1);
    int id = mbedtls_ssl_get_ciphersuite_id(name);
    if (id == 0) return -1;
    conf->suites[0] = id;
    conf->suites[1] = 0;
    mbedtls_ssl_conf_ciphersuites(&conf->conf, conf->suites);
    return 0;
}

int32_t ssl_srv_conf_free(ssl_srv_conf *conf)
{
    delete conf;
    return 0;
}

ssl_session *ssl_srv_new(ssl_srv_conf *conf, net_conn *nc)
{
    PL_CHK_ASSERT(conf && nc && nc->handle, nullptr);
    ssl_session_ptr ses(ssl_session_new());
    if (!ses) return nullptr;
    ses->nc = nc;
    int ret = mbedtls_ssl_setup(&ses->ssl, &conf->conf);
    if (ret != 0) {
        log_error("mbedtls_ssl_setup returned %d", ret);
        return nullptr;
    }
    mbedtls_ssl_session_reset(&ses->ssl);
    mbedtls_ssl_set_bio(&ses->ssl, ses.get(), ssl_bio_send, ssl_bio_recv, nullptr);
    // One deadline for the whole handshake: a client that trickles bytes
    // cannot hold the connection thread longer than one timeout.
    ses->deadline = nc->timeout > 0 ? os_clock_ms() + static_cast<uint64_t>(nc->timeout) : 0;
    do {
        ret = mbedtls_ssl_handshake(&ses->ssl);
    } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) &&
             (!ses->deadline || os_clock_ms() < ses->deadline));
    ses->deadline = 0;
    if (ret != 0) {
        char text[512];
        log_error("mbedtls_ssl_handshake eno=%d err=[%s]", ret,
                  ssl_errtext(ret, text, sizeof(text)));
        return nullptr;
    }
    log_verb("Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&ses->ssl),
             mbedtls_ssl_get_ciphersuite(&ses->ssl));
    net_set_ssl_procs(nc, ssl_recv_proc, ssl_send_proc);
    return ses.release();
}
