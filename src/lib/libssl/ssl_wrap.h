// TLS for the program's own connections over OpenSSL (TLS 1.3 and 1.2): one
// shared client configuration (and one that forces
// TLS_RSA_WITH_AES_256_CBC_SHA), server configurations per listener, a
// session per connection that takes over its reads and writes on the
// connection's non-blocking socket, and the generator of the server's RSA
// key file and self-signed certificate. Where the kernel has TLS, the
// sessions hand their records to it. OpenSSL's own random generator serves
// every operation that needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct net_conn;
struct ssl_cli_conf;
struct ssl_srv_conf;
struct ssl_session;
struct evp_pkey_st; // OpenSSL's EVP_PKEY

// PSA-style key type of an RSA key pair (type & 0x7000 == 0x7000: private).
constexpr uint32_t SSL_KEY_TYPE_RSA_KEY_PAIR = 0x7001;
constexpr uint32_t SSL_KEY_TYPE_RSA_PUBLIC_KEY = 0x4001;

// ---- library ----
int32_t libssl_init();
int32_t libssl_exit();
// Fills libnet's TLS table (net_set_tls_procs) with this layer. Runs by
// itself before main in every program that links libssl; calling it again
// changes nothing.
extern "C" void libssl_hooks_install();

// ---- settings of the TLS layer ----
// The trusted certificates (PEM or DER file, any number) against which
// clients verify servers; NULL or "" trusts nothing, so every handshake
// fails verification. Takes effect for handshakes that start afterwards.
void ssl_cli_set_trust_file(const char *path);
// Extra DNS names for the subjectAltName of generated certificates,
// separated by ',' or ';'.
void ssl_x509_set_dns_names(const char *names);
// The certificate's year comes from libpal's clock source (pl_clock_real_sec).

// ---- client ----
ssl_cli_conf *ssl_cli_conf_new();
void ssl_cli_conf_free(ssl_cli_conf *conf);
// The client handshake on a connected socket connection; the session, or
// NULL with *err VERR_TRY_AGAIN when the peer ended the stream during the
// handshake, else VERR_GENERAL_FAILURE. conf NULL: the shared configuration.
// cipher "aes_256_ecb" (any case) forces suite 0x35. host: the expected
// server name.
ssl_session *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher,
                              const char *host, int32_t timeout, int32_t *err);
ssl_session *ssl_cli_connect(ssl_cli_conf *conf, net_conn *nc, const char *cipher, const char *host,
                             int32_t timeout);

// ---- server ----
// NULL (logged) when a file does not parse or the key does not belong to
// the first certificate.
ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int32_t ssl_srv_conf_free(ssl_srv_conf *conf);
// Pins the server to one suite before its first handshake: its registered
// name with '-' or '_' between the words ("TLS-ECDHE-RSA-WITH-AES-128-GCM-
// SHA256") or OpenSSL's name. A TLS 1.2 suite keeps the server at TLS 1.2,
// a TLS 1.3 one at TLS 1.3. 0, or -1 for an unknown name.
int32_t ssl_srv_conf_set_ciphersuite(ssl_srv_conf *conf, const char *name);
// The server handshake on an accepted connection, bounded by one connection
// timeout from its start. With moved, moved(user) is called each time the
// handshake moves on: the server has answered a whole flight of the
// client's (bytes that trickle in without completing one are no move).
ssl_session *ssl_srv_new(ssl_srv_conf *conf, net_conn *nc, void (*moved)(void *user) = nullptr,
                         void *user = nullptr);
// The same handshake one step at a time, for a caller that waits for the
// socket itself (an event loop): ssl_srv_begin makes the session (NULL on
// failure, logged), ssl_srv_step runs the handshake as far as the
// non-blocking socket lets it, and answers one of SSL_STEP_*. Once it
// answers SSL_STEP_DONE the session carries the connection's reads and
// writes, as one of ssl_srv_new does; after SSL_STEP_FAILED the caller
// frees it (net_ssl_ctx_free). *moved (when given) tells whether the step
// answered a whole flight of the client's: the server wrote bytes of its
// own, or the handshake ended.
enum : int32_t {
    SSL_STEP_FAILED = -1,    // a refusal, the peer's end of the stream, or an error
    SSL_STEP_WANT_READ = 0,  // call again once the socket is readable
    SSL_STEP_WANT_WRITE = 1, // call again once the socket is writable
    SSL_STEP_DONE = 2,       // the handshake ended well
};
ssl_session *ssl_srv_begin(ssl_srv_conf *conf, net_conn *nc);
// With read, also the bytes the step took from the connection.
int32_t ssl_srv_step(ssl_session *ses, bool *moved = nullptr, uint64_t *read = nullptr);
// Reads what the session has of the peer's data now, up to len bytes,
// without waiting: the count, 0 when nothing has come yet, or -1 when the
// stream ended or failed.
int32_t ssl_session_read_now(ssl_session *ses, void *buf, size_t len);
// Sends the close notification only as far as the socket takes it at once;
// the session's free then sends none (for a caller that must never wait).
void ssl_session_end_now(ssl_session *ses);

// ---- sessions ----
int32_t ssl_ctx_free(ssl_session *ses);
// The session works on nc from now on: the connection record that holds it
// moved (net_conn_move).
void ssl_session_rebind(ssl_session *ses, net_conn *nc);
int32_t net_ssl_ctx_free(ssl_session *ses);
// "TLSv1.3" or "TLSv1.2".
const char *ssl_session_version(const ssl_session *ses);
// The suite's registered name with '-' between its words, as
// "TLS-AES-128-GCM-SHA256" or "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256"
// (valid until the thread's next call).
const char *ssl_session_ciphersuite(const ssl_session *ses);
// The suite's record cipher by OpenSSL's name ("aes-128-gcm"), "" without one.
const char *ssl_session_cipher(const ssl_session *ses);
// Whether the kernel makes the session's records: on sending, on receiving.
bool ssl_session_ktls_send(const ssl_session *ses);
bool ssl_session_ktls_recv(const ssl_session *ses);
// Whether the session holds bytes of the peer that no read took yet.
bool ssl_session_has_pending(const ssl_session *ses);
// Sends len bytes of the open file fd from offset (< 0: from the file's
// position, which advances) on a session whose records the kernel makes,
// without copying them through user memory: the count sent (short on a
// timeout, a closed peer or a file that ends first, VERR_EOF), or -1 (an
// error, a stop request, or VERR_NOT_SUPPORTED without the kernel's TLS).
int32_t ssl_sendfile(net_conn *nc, int fd, int64_t offset, size_t len);
// The records of one ssl_send_proc call are collected in a per-session
// buffer of this size and leave in as few socket writes as it takes: when
// it is full and at the end of the call. A few records' worth: the bytes
// are still in the processor's cache when the socket copies them (a larger
// buffer costs the sender more time per byte than the writes it saves).
constexpr size_t SSL_OUT_BUF_SIZE = 0x10000;
// Socket writes of collected records since the session began.
uint64_t ssl_session_out_calls(const ssl_session *ses);
// Test seam: collect records (true, the default) or send each as the TLS
// library makes it; returns the previous choice.
bool ssl_set_collect_records(bool on);
int32_t ssl_recv_proc(net_conn *nc, void *buf, size_t len);
int32_t ssl_send_proc(net_conn *nc, const void *buf, size_t len);
// Reads and writes on the session's connection below TLS (net_sock_read,
// net_sock_write; a negative result becomes -1); ctx is the session.
int ssl_bio_recv(void *ctx, unsigned char *buf, size_t len);
int ssl_bio_send(void *ctx, const unsigned char *buf, size_t len);

// ---- keys and certificates ----
// Makes a 2048-bit RSA key and a self-signed certificate for it in memory
// and writes both only when both exist: the key (DER, mode 0600 from its
// first byte) and the certificate (PEM). 0, or a negative error.
int32_t ssl_create_key_x509_file(const char *key_path, const char *cert_path);
// A new RSA key as PEM (PKCS#1) into pem (NUL-terminated) and DER into der
// (*der_len: its size in, the DER length out): the DER length or a negative
// error.
int32_t ssl_create_pem_der(char *pem, size_t pem_size, uint8_t *der, size_t *der_len);
// The self-signed certificate (PEM) of a PEM key: 0 or a negative error.
int32_t ssl_create_x509(const char *pem_key, char *out, size_t size);
// The key as PEM (NUL-terminated): the key pair when (type & 0x7000) ==
// 0x7000 ("RSA PRIVATE KEY"), else its public key ("PUBLIC KEY"); 0, or -1
// when it does not fit.
int32_t ssl_rsa_export_key_pem(uint32_t type, evp_pkey_st *key, char *buf, size_t size);
// The same as DER: its length, or -1.
int32_t ssl_rsa_export_key_der(uint32_t type, evp_pkey_st *key, uint8_t *buf, size_t size);
// The Base64 body between "-----BEGIN" and "-----END" decoded into out
// (*out_len: its size in, the byte count out); 0, or -1 for missing or
// out-of-order markers, a bad body or a short output.
int32_t pem_to_der(const char *pem, size_t pem_len, uint8_t *out, size_t *out_len);

// ---- diagnostics ----
void my_debug(void *ctx, int level, const char *file, int line, const char *str);
// Logs the name of every suite the configurations offer, "[%s]" each.
void ssl_ciphersuite_dump();
