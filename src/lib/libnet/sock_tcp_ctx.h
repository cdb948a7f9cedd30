// Per-connection thread pool: each accepted connection gets a context from
// a pool and a thread of its own; the pool stops them all together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_conn.h"
#include "libpal/network/socket.h"

struct os_thread;
struct sock_tcp_ctx_pool;

// One pooled context. Users embed it as the first member of their own
// context record and give the pool sizeof that record.
struct sock_tcp_ctx {
    net_conn conn;      // type socket, the accepted socket as handle
    os_thread *thread;  // guarded by the pool's lock
    sock_tcp_ctx_pool *pool;
};

// Runs the session of one context on its thread; when it returns, the
// pool's thread start closes the context (close hook, connection, return
// to the pool). It must not call sock_tcp_ctx_close itself. Blocked reads
// on ctx->conn fail once the pool stops (req_stop 2).
using sock_tcp_ctx_proc = void (*)(sock_tcp_ctx *ctx);
// Releases what the user area holds, before the connection is closed; may
// be NULL. Runs once per context, on its thread or on the stopping thread.
using sock_tcp_ctx_hook = void (*)(sock_tcp_ctx *ctx);

struct sock_tcp_ctx_create {
    const char *name;  // the pool's name and that of every context thread
    size_t ctx_size;   // at least sizeof(sock_tcp_ctx)
    sock_tcp_ctx_hook close_hook;
    sock_tcp_ctx_proc proc;
};

// Longest wait for each thread when the pool stops.
constexpr int32_t SOCK_TCP_CTX_STOP_MS = 1000;
// Tests: the wait bound of every later stop (ms > 0), or the default (0).
// A loaded test machine can take longer than the default to schedule a
// thread that has just been started.
void sock_tcp_ctx_test_stop_ms(int32_t ms);

// A new pool; the process ends (critical log) when it cannot be made.
sock_tcp_ctx_pool *sock_tcp_ctx_init(const sock_tcp_ctx_create *c);
// A zeroed context holding sock, with its thread started; NULL when the
// pool is stopping, memory is short, or the thread cannot start (logged
// "os_thread_init error: "). On NULL the caller still owns sock.
sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_ctx_pool *pool, os_socket sock);
// A context holding sock without a thread (NULL as above), and the start of
// its thread: 0, or -1 with the context returned to the pool (the caller
// still owns sock).
sock_tcp_ctx *sock_tcp_ctx_alloc(sock_tcp_ctx_pool *pool, os_socket sock);
int32_t sock_tcp_ctx_thread(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx);
// The end of a context, on its own thread (the thread start calls it):
// nothing while the pool stops (the stopper owns the context then);
// otherwise the close hook, the connection's close and the return to the
// pool.
void sock_tcp_ctx_close(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx);
// Stops every live context and frees the pool (see the source for what
// happens to a thread that does not end in time).
void sock_tcp_ctx_exit(sock_tcp_ctx_pool *pool);
// Live contexts.
int32_t sock_tcp_ctx_count(sock_tcp_ctx_pool *pool);
