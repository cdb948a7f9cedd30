// Listening sockets of the process, bound from address lists and watched by
// one shared poller thread "listen" that accepts connections and hands each
// to its listener's accept callback (or a work thread); and event sockets
// served by the same thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"

// Context kinds seen by the poller thread (first word of each context).
enum : uint32_t {
    SOCKET_TYPE_UDP = 1,
    SOCKET_TYPE_TCP = 2,
    SOCKET_TYPE_EVENT = 3,
};

constexpr int32_t SOCK_SERVER_MAX_ADDRS = 32;
// Connections one listener accepts per readiness event: the poller then
// turns to the other listeners (and the wake pair) before this one's queue
// is read again, so that no backlog keeps the others waiting.
constexpr int32_t SOCK_ACCEPT_BATCH = 16;
// What a client refused for want of room is told (the servers add the
// limit that refused it in brackets).
constexpr const char SOCK_BUSY_TEXT[] = "too many connected, please try later";

// Runs on the thread "listen" and owns the accepted socket (closes it when
// it refuses the connection); must return promptly.
using sock_accept_proc = int32_t (*)(os_socket sock, const os_ipaddr *peer, void *user);
// Runs on the thread "listen" before each accept: whether the server takes
// another connection now. false leaves the connections in the kernel's
// queue for now: the listener is looked at again SOCK_ROOM_WAIT_MS later.
using sock_room_proc = bool (*)(void *user);
constexpr int32_t SOCK_ROOM_WAIT_MS = 1;
// Runs on the thread "listen" with a connection accepted only to be closed
// for want of descriptors, before the close: it may tell the client why,
// without blocking. It owns nothing.
using sock_refuse_proc = void (*)(os_socket sock, const os_ipaddr *peer, void *user);
// Thread procedure of a work thread; its argument is the accepted socket.
using sock_work_proc = void *(*)(void *sock);
// A datagram is readable on sock.
using sock_recv_proc = int32_t (*)(os_socket sock, void *none, void *user);
// An event socket is ready; a negative result deletes its context.
using sock_event_proc = int32_t (*)(os_socket sock, uint32_t events, void *user);

// Owned by the caller, zeroed, then filled.
struct sock_server_conf {
    const char *name;
    int32_t log_bind; // log each bound address (debug level)
    int32_t reuse;    // address and port reuse
    int32_t rcvbuf;   // 0: system default
    int32_t sndbuf;   // 0: system default
    int32_t backlog;  // 0: 16
    // TCP: a connection is accepted once its client's first bytes came, or
    // about this many seconds after its connect (0: at once).
    int32_t defer_accept_s;
    sock_accept_proc accept_cb;
    sock_room_proc room_cb;     // may be NULL: always room
    sock_refuse_proc refuse_cb; // may be NULL
    sock_work_proc work_proc; // used when there is no accept callback
    sock_recv_proc recv_cb;   // UDP form
    int32_t port;             // out: the bound port
    errp *err;                // receives bind failures
    void *user;
};

struct sock_server {
    uint32_t kind; // SOCKET_TYPE_TCP or SOCKET_TYPE_UDP
    char *name;
    void *cb;
    sock_room_proc room_cb;
    sock_refuse_proc refuse_cb;
    sock_work_proc work_proc;
    void *user;
    int32_t count;
    os_socket socks[SOCK_SERVER_MAX_ADDRS];
};

// The system's largest listen backlog: net.core.somaxconn, else SOMAXCONN.
int32_t sock_max_backlog();

// Binds every address of the list (";" or "," separated, at most 32; empty
// or NULL: "0.0.0.0" and "::") on port (0 or 1: one system-chosen port for
// all). NULL when no address was bound, the last failure in conf->err.
sock_server *sock_server_bind(const char *addrs, int32_t port, uint32_t kind,
                              sock_server_conf *conf);
sock_server *sock_server_bind_tcp(const char *addrs, int32_t port, sock_server_conf *conf);
sock_server *sock_server_bind_udp(const char *addrs, int32_t port, sock_server_conf *conf);
// Removes the sockets from the poller (no callback of them runs once this
// returns), closes them and frees the record; 0.
int32_t sock_server_close(sock_server *srv);

// A plain listening TCP socket of one address outside the poller, or 0.
os_socket sock_server2(const char *addr, int32_t port, int32_t *out_port, int32_t reuse,
                       int32_t buf_size, int32_t backlog);

// The poller environment and its thread.
struct sock_event_env;
int32_t sock_env_init();
int32_t sock_env_exit();
sock_event_env *poller_event_open();
int32_t poller_event_stop(sock_event_env *env);

// Event sockets.
struct sock_event_ctx {
    uint32_t type; // SOCKET_TYPE_EVENT
    sock_event_proc cb;
    void *user;
    os_socket sock;
    uint64_t last_ms;
    uint32_t first_recv;
    uint32_t req_del; // set by other threads: pl_atomic_*
};

struct sock_event_timeouts {
    int32_t first_recv_timeout; // ms; 0: off
    int32_t idle_timeout;       // ms; 0: off
    void (*hook)(void *user);   // called once per loop of the thread
    void *hook_user;
};

// Watches sock (OS_POLLER_READ / OS_POLLER_WRITE) and calls cb when it is
// ready; the context owns the socket from then on. NULL (socket closed) on
// failure.
sock_event_ctx *sock_add_event(os_socket sock, uint32_t events, sock_event_proc cb, void *user);
void sock_del_event_proc(sock_event_ctx *ctx);
void sock_event_set_timeouts(const sock_event_timeouts *t);

// A listener that keeps its first accepted connection.
struct sock_once;
sock_once *sock_server_once(const char *addrs, int32_t port, sock_server_conf *conf);
// Tries the ports from first_port up to end_port until one binds.
sock_once *sock_server_once_range(const char *addrs, int32_t first_port, int32_t end_port,
                                  sock_server_conf *conf);
// Waits count ms (1 ms steps) for the first connection; true when one came.
bool sock_server_wait_accept(sock_once *once, int32_t count);
// The accepted socket, handed over to the caller (0 when none).
os_socket sock_server_first_sock(sock_once *once);
// Closes the listener (and a first socket not taken) and frees the record.
void sock_server_once_free(sock_once *once);
