// Outgoing TCP connections with a timeout, through HTTP CONNECT, SOCKS4/4a
// and SOCKS5 proxies, and the proxy lookup and store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/network/socket.h"

struct net_abort_check;
struct str_vector;

// Proxy protocol ids.
enum : int32_t {
    PROXY_NONE = 0,
    PROXY_HTTP = 1,
    PROXY_SOCKS4 = 2,
    PROXY_SOCKS5 = 3,
};

struct proxy_conf {
    int32_t proto; // PROXY_*
    char proto_name[32];
    char host[1024];
    int32_t port;
    char user[4096];
    char pwd[4096];
};

// Owned by the caller and zeroed; a proxy connect changes proxy.proto for
// its inner connect and restores it, so one record serves one connect at a
// time.
struct sock_tcp_opts {
    int32_t connect_timeout; // ms
    int32_t buf_size;        // receive and send buffer; 0: system defaults
    int32_t nowait;          // start the connect and return at once
    proxy_conf proxy;        // proto 0: direct
    net_abort_check *abort;
};

// A connected non-blocking socket, or 0 with the cause in e. opts NULL:
// direct, 6 s.
os_socket sock_tcp_connect(const char *host, int32_t port, sock_tcp_opts *opts, errp *e);
os_socket proxy_tcp_connect(const char *host, int32_t port, sock_tcp_opts *opts, errp *e);
// Shuts the socket down both ways and closes it; 0 (no socket).
os_socket sock_close(os_socket sock);
os_socket sock_udp_open(const char *host, int32_t port, errp *e);

int32_t sock_send(os_socket sock, const void *buf, size_t len);
int32_t sock_recv(os_socket sock, void *buf, size_t len);
int32_t sock_usend(os_socket sock, const void *buf, size_t len);
int32_t sock_shutdown(os_socket sock, int32_t how);

// ---- proxy lookup and store ----

// 1 "http", 2 "socks4", 3 "socks5"; -1 with -2 in e otherwise.
int32_t conf_proxy_2_id(const char *proto, errp *e);
const char *conf_proxy_id_2_name(int32_t id);

// The proxy of a connection: the proxy URL, else the store entry named
// name (store file from YX_PROXY_FILE), else the environment's http_proxy.
// 0 with out filled, 1 when no proxy applies (out unchanged), -1 with e.
int32_t conf_proxy_get(const char *proxy_url, const char *name, proxy_conf *out, errp *e);
// The same for a connection to target_host: the environment's proxy is not
// used for loopback targets ("localhost", 127.0.0.0/8, ::1) nor for those
// that no_proxy names.
int32_t conf_proxy_get2(const char *proxy_url, const char *name, const char *target_host,
                        proxy_conf *out, errp *e);
// True when the environment's proxy must not carry a connection to host.
bool conf_proxy_env_bypass(const char *host);

// One entry of a store file; url_out (URL_BUF_SIZE bytes, may be NULL) gets
// its URL text. 0 or -1.
int32_t conf_proxy_load(const char *file, const char *name, proxy_conf *out, char *url_out,
                        errp *e);
int32_t conf_proxy_save(const char *file, const char *name, const proxy_conf *conf);

// The store the editing calls below work on; set by the client
// configuration library (NULL clears it).
void conf_proxy_set_store(const char *file);
const char *conf_proxy_store();
// The section names of the store (str_vector_free), NULL without a store.
str_vector *conf_proxy_list();
// The n-th name (from 1) into name (256 bytes), "" when absent; 0 or -1.
int32_t conf_proxy_name_at(int32_t n, char *name);
int32_t conf_proxy_load_at(int32_t n, char *name, proxy_conf *out);
int32_t conf_proxy_url(const char *name, char *url_out);
int32_t conf_proxy_rename(const char *old_name, const char *new_name, const proxy_conf *conf);
