// Records shared by the parts of the TLS layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <openssl/ssl.h>

#include "libpal/memory/unique.h"

struct net_conn;

struct ssl_cli_conf {
    SSL_CTX *ctx = nullptr;
    std::atomic<int32_t> refs{1};

    ~ssl_cli_conf();
};

struct ssl_srv_conf {
    SSL_CTX *ctx = nullptr;

    ~ssl_srv_conf();
};

struct ssl_session {
    SSL *ssl;
    net_conn *nc;      // the connection whose socket the session runs on
    ssl_cli_conf *cli; // reference held by a client session
    BIO *sock;         // the socket's BIO (reads, and writes under the collector)
    bool collecting;   // writes leave through a collector of SSL_OUT_BUF_SIZE bytes
    bool established;  // the handshake ended well
    uint64_t out_calls; // socket writes of collected records
};

// The versions, suites and options both sides share (TLS 1.2 and 1.3).
bool ssl_ctx_setup(SSL_CTX *ctx);
// A session on the connection's socket: the BIOs are set, the handshake is
// still to run. NULL on failure (logged).
ssl_session *ssl_session_new(SSL_CTX *ctx, net_conn *nc);
// Frees the session without a close notification.
void ssl_session_drop(ssl_session *ses);
// A session that is dropped when it goes out of scope unhandled.
using ssl_session_ptr = std::unique_ptr<ssl_session, pl_closer<ssl_session_drop>>;
// A BIO until SSL_set_bio (or BIO_push) takes it.
using ssl_bio_ptr = std::unique_ptr<BIO, pl_closer<BIO_free>>;
// Runs the handshake (SSL_connect or SSL_accept) on the non-blocking
// socket, waiting for it in slices until one connection timeout from the
// start has passed. True on success; else *ssl_err is the SSL_get_error
// code, or 0 when the wait ended it (timeout or stop request, left in the
// connection), and *peer_ended tells whether the peer ended the stream (an
// end of file or a reset) rather than refusing. moved(user), when given,
// is called each time the handshake wrote bytes of its own: it took a whole
// flight of the peer's and answered it.
bool ssl_handshake(ssl_session *ses, bool client, int *ssl_err, bool *peer_ended,
                   void (*moved)(void *user) = nullptr, void *user = nullptr);
// The text of the thread's last library error (or of ret when the error
// queue is empty), and the queue emptied.
const char *ssl_errtext(int ret, char *buf, size_t size);
// Hands the connection's reads and writes (and, with the kernel's TLS, its
// file sends) to the session after a handshake.
void ssl_session_installed(ssl_session *ses);
// The process-wide settings the layer needs (SIGPIPE ignored, the library
// started); called by every entry that makes a configuration.
void ssl_lib_env();
