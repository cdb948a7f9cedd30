// Records shared by the parts of the TLS layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "libpal/memory/unique.h"

struct net_conn;

// A CTR_DRBG seeded from the entropy collector; calls are serialised by
// its own mutex, since handshakes of several connections run on different
// threads.
struct ssl_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::mutex mu;

    ssl_rng();
    ~ssl_rng();
    // 0 or the mbed TLS error.
    int seed(const char *pers);
};
int ssl_rng_func(void *rng, unsigned char *out, size_t len);

struct ssl_cli_conf {
    ssl_rng rng;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt trust;
    std::atomic<int32_t> refs{1};

    ssl_cli_conf();
    ~ssl_cli_conf();
};

struct ssl_srv_conf {
    ssl_rng rng;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;
    mbedtls_pk_context key;
    int suites[2]; // a pinned suite list, when one is set

    ssl_srv_conf();
    ~ssl_srv_conf();
};

struct ssl_session {
    mbedtls_ssl_context ssl;
    net_conn *nc;
    uint64_t deadline; // monotonic ms that bounds the transport; 0: none
    ssl_cli_conf *cli; // reference held by a client session
    uint8_t ip[16];    // the expected address when the host is an IP literal
    uint32_t ip_len;   // 0: a host name (checked by mbed TLS)
    // Records of one write collected for the socket (see ssl_send_proc).
    uint8_t *out;       // SSL_OUT_BUF_SIZE bytes (os_malloc) from the first write on
    size_t out_len;     // bytes waiting in out
    bool collecting;    // ssl_bio_send adds to out instead of sending
    uint64_t out_calls; // socket writes of collected records
};

// Both configurations are TLS 1.2 only.
void ssl_conf_tls12(mbedtls_ssl_config *conf);
ssl_session *ssl_session_new();
// Frees the context and the block without a close notification.
void ssl_session_drop(ssl_session *ses);
// A session that is dropped when it goes out of scope unhandled.
using ssl_session_ptr = std::unique_ptr<ssl_session, pl_closer<ssl_session_drop>>;
const char *ssl_errtext(int ret, char *buf, size_t size);
