// The server side: a configuration per listener and the server handshake.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

ssl_srv_conf::~ssl_srv_conf()
{
    SSL_CTX_free(ctx);
}

namespace
{

// The certificate and the chain that follows it in a PEM file, or the one
// certificate of a DER file. 1, or 0 (the library's error queue says why).
int use_cert_file(SSL_CTX *ctx, const char *path)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, path) == 1) return 1;
    ERR_clear_error();
    return SSL_CTX_use_certificate_file(ctx, path, SSL_FILETYPE_ASN1);
}

// The private key of a PEM file, or of a DER file in any of the usual
// structures (PKCS#1 as written by this library, PKCS#8, SEC1).
EVP_PKEY *read_key_file(const char *path)
{
    BIO *in = BIO_new_file(path, "rb");
    if (!in) return nullptr;
    EVP_PKEY *k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char *>(""));
    if (!k && BIO_reset(in) == 0) {
        ERR_clear_error();
        BUF_MEM *mem = nullptr;
        BIO *all = BIO_new(BIO_s_mem());
        char chunk[4096];
        int n;
        while (all && (n = BIO_read(in, chunk, sizeof chunk)) > 0)
            BIO_write(all, chunk, n);
        if (all) BIO_get_mem_ptr(all, &mem);
        if (mem && mem->length > 0) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(mem->data);
            k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(mem->length));
            OPENSSL_cleanse(mem->data, mem->length);
        }
        BIO_free(all);
    }
    BIO_free(in);
    return k;
}

} // namespace

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    log_verb("==>");
    PL_CHK_ASSERT(cert_file && key_file, nullptr);
    ssl_lib_env();
    std::unique_ptr<ssl_srv_conf> c(new (std::nothrow) ssl_srv_conf());
    if (!c) return nullptr;
    char err[512];
    c->ctx = SSL_CTX_new(TLS_server_method());
    if (!c->ctx || !ssl_ctx_setup(c->ctx)) {
        log_error("SSL_CTX_new failed %s", ssl_errtext(0, err, sizeof(err)));
        return nullptr;
    }
    if (use_cert_file(c->ctx, cert_file) != 1) {
        log_error("SSL_CTX_use_certificate_chain_file %s failed %s", cert_file,
                  ssl_errtext(0, err, sizeof(err)));
        return nullptr;
    }
    EVP_PKEY *key = read_key_file(key_file);
    if (!key) {
        log_error("PEM_read_bio_PrivateKey %s failed %s", key_file,
                  ssl_errtext(0, err, sizeof(err)));
        return nullptr;
    }
    int ok = SSL_CTX_use_PrivateKey(c->ctx, key);
    EVP_PKEY_free(key);
    // A key of another pair would make every handshake fail: refuse it here.
    if (ok != 1 || SSL_CTX_check_private_key(c->ctx) != 1) {
        log_error("certificate %s and key %s do not match: %s", cert_file, key_file,
                  ssl_errtext(0, err, sizeof(err)));
        return nullptr;
    }
    // The server's order of suites decides; no client certificate is asked
    // for; no session tickets or cache (no session is resumed).
    SSL_CTX_set_options(c->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c->ctx, 0);
    SSL_CTX_set_dh_auto(c->ctx, 1);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    return c.release();
}

int32_t ssl_srv_conf_set_ciphersuite(ssl_srv_conf *conf, const char *name)
{
    PL_CHK_ASSERT(conf && name, -1);
    // The registered name with '-' or '_' between its words, or the
    // library's own name.
    std::string want = name;
    for (char &ch : want)
        if (ch == '-') ch = '_';
    STACK_OF(SSL_CIPHER) *all = SSL_CTX_get_ciphers(conf->ctx);
    const SSL_CIPHER *found = nullptr;
    for (int i = 0; all && i < sk_SSL_CIPHER_num(all) && !found; i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, i);
        const char *std_name = SSL_CIPHER_standard_name(c);
        if ((std_name && want == std_name) || strcmp(name, SSL_CIPHER_get_name(c)) == 0) found = c;
    }
    if (!found) return -1;
    int ok;
    if (strcmp(SSL_CIPHER_get_version(found), "TLSv1.3") == 0)
        ok = SSL_CTX_set_ciphersuites(conf->ctx, SSL_CIPHER_get_name(found)) == 1 &&
             SSL_CTX_set_min_proto_version(conf->ctx, TLS1_3_VERSION) == 1;
    else
        ok = SSL_CTX_set_cipher_list(conf->ctx, SSL_CIPHER_get_name(found)) == 1 &&
             SSL_CTX_set_max_proto_version(conf->ctx, TLS1_2_VERSION) == 1;
    ERR_clear_error();
    return ok ? 0 : -1;
}

int32_t ssl_srv_conf_free(ssl_srv_conf *conf)
{
    delete conf;
    return 0;
}

ssl_session *ssl_srv_new(ssl_srv_conf *conf, net_conn *nc, void (*moved)(void *user), void *user)
{
    PL_CHK_ASSERT(conf && nc && nc->handle, nullptr);
    ssl_session_ptr ses(ssl_session_new(conf->ctx, nc));
    if (!ses) {
        log_error("ssl_session_new returned %d", -1);
        return nullptr;
    }
    bool ended = false;
    int ret = 0;
    if (!ssl_handshake(ses.get(), false, &ret, &ended, moved, user)) {
        char text[512];
        log_error("SSL_accept eno=%d err=[%s]", ret,
                  ret == 0 ? errp_str(&nc->err) : ssl_errtext(ret, text, sizeof(text)));
        ERR_clear_error();
        return nullptr;
    }
    log_verb("Proto=[%s] Cipher=[%s]", SSL_get_version(ses->ssl), ssl_session_ciphersuite(ses.get()));
    ssl_session_installed(ses.get());
    return ses.release();
}

ssl_session *ssl_srv_begin(ssl_srv_conf *conf, net_conn *nc)
{
    PL_CHK_ASSERT(conf && nc && nc->handle, nullptr);
    ssl_session *ses = ssl_session_new(conf->ctx, nc);
    if (!ses) log_error("ssl_session_new returned %d", -1);
    return ses;
}

int32_t ssl_srv_step(ssl_session *ses, bool *moved, uint64_t *read)
{
    PL_CHK_ASSERT(ses, SSL_STEP_FAILED);
    ERR_clear_error();
    errno = 0;
    BIO *out = SSL_get_wbio(ses->ssl);
    BIO *in = SSL_get_rbio(ses->ssl);
    const uint64_t written = out ? BIO_number_written(out) : 0;
    const uint64_t taken = in ? BIO_number_read(in) : 0;
    int r = SSL_accept(ses->ssl);
    if (moved) *moved = r == 1 || (out && BIO_number_written(out) != written);
    if (read) *read = in ? BIO_number_read(in) - taken : 0;
    if (r == 1) {
        ses->established = true;
        log_verb("Proto=[%s] Cipher=[%s]", SSL_get_version(ses->ssl), ssl_session_ciphersuite(ses));
        ssl_session_installed(ses);
        return SSL_STEP_DONE;
    }
    int e = SSL_get_error(ses->ssl, r);
    if (e == SSL_ERROR_WANT_READ) return SSL_STEP_WANT_READ;
    if (e == SSL_ERROR_WANT_WRITE) return SSL_STEP_WANT_WRITE;
    char text[512];
    log_debug("SSL_accept eno=%d err=[%s]", e, ssl_errtext(r, text, sizeof(text)));
    ERR_clear_error();
    return SSL_STEP_FAILED;
}

int32_t ssl_session_read_now(ssl_session *ses, void *buf, size_t len)
{
    PL_CHK_ASSERT(ses && (buf || !len), -1);
    if (len == 0) return 0;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(ses->ssl, buf, len > INT32_MAX ? INT32_MAX : len, &got);
    if (r == 1) return static_cast<int32_t>(got);
    int e = SSL_get_error(ses->ssl, r);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

void ssl_session_end_now(ssl_session *ses)
{
    if (!ses || !ses->established) return;
    ERR_clear_error();
    if (!(SSL_get_shutdown(ses->ssl) & SSL_SENT_SHUTDOWN)) {
        (void)SSL_shutdown(ses->ssl);
        (void)BIO_flush(SSL_get_wbio(ses->ssl));
    }
    ERR_clear_error();
    SSL_set_shutdown(ses->ssl, SSL_get_shutdown(ses->ssl) | SSL_SENT_SHUTDOWN);
}
