// Per-connection thread pool.
//
// Contexts live in an item pool ("sock_ctx"); the pool's lock guards that
// list, each context's thread handle and the stopping flag. A context is
// released exactly once: by its own thread while the pool runs, or by the
// stopper. The stopper marks the pool stopping and sets req_stop 2 on every
// live connection under the lock, then joins each thread outside it, with
// a deadline; an ending thread that reads the flag leaves its context to
// the stopper. A thread still running past the deadline is logged and
// never cancelled: its context, and the pool record it will read when it
// ends, are kept.
#include "libnet/sock_tcp_ctx.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_thread.h"

struct sock_tcp_ctx_pool {
    char name[256];
    size_t ctx_size;
    sock_tcp_ctx_hook close_hook;
    sock_tcp_ctx_proc proc;
    lbuf *items;
    std::mutex mu;
    bool stopping = false;
};

namespace
{

constexpr uint32_t REQ_STOP_POOL = 2;

void *ctx_main(void *arg)
{
    auto *ctx = static_cast<sock_tcp_ctx *>(arg);
    sock_tcp_ctx_pool *pool = ctx->pool;
    pool->proc(ctx);
    sock_tcp_ctx_close(pool, ctx);
    return nullptr;
}

// Caller holds pool->mu: the hook, the connection's close, the release.
void release(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    if (pool->close_hook) pool->close_hook(ctx);
    if (ctx->conn.handle) net_close(&ctx->conn);
    lbuf_free_item(pool->items, ctx);
}

// Caller holds pool->mu; 0, or -1 with the context back in the pool.
int32_t start_locked(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    ctx->thread = os_thread_init(pool->name, ctx_main, ctx, 0);
    if (ctx->thread) return 0;
    log_error_eno("os_thread_init error: ");
    ctx->conn.handle = 0; // the caller closes the socket
    lbuf_free_item(pool->items, ctx);
    return -1;
}

sock_tcp_ctx *alloc_locked(sock_tcp_ctx_pool *pool, os_socket sock)
{
    if (pool->stopping) return nullptr;
    auto *ctx = static_cast<sock_tcp_ctx *>(
        lbuf_malloc0(pool->items, static_cast<uint32_t>(pool->ctx_size)));
    if (!ctx) return nullptr;
    ctx->conn.type = NET_SOCK_TYPE;
    ctx->conn.handle = sock;
    ctx->pool = pool;
    return ctx;
}

} // namespace

sock_tcp_ctx_pool *sock_tcp_ctx_init(const sock_tcp_ctx_create *c)
{
    PL_ASSERT(c && c->proc && c->ctx_size >= sizeof(sock_tcp_ctx) && c->ctx_size <= UINT32_MAX);
    auto *pool = new (std::nothrow) sock_tcp_ctx_pool();
    if (!pool) {
        log_crit("os_list_init error\n");
        return nullptr;
    }
    snprintf(pool->name, sizeof pool->name, "%s", c->name ? c->name : "sock_ctx");
    pool->ctx_size = c->ctx_size;
    pool->close_hook = c->close_hook;
    pool->proc = c->proc;
    lbuf_param p{"sock_ctx", nullptr, nullptr, nullptr, 0};
    pool->items = lbuf_init(&p);
    if (!pool->items) {
        delete pool;
        log_crit("os_fixed_pool_init error\n");
        return nullptr;
    }
    return pool;
}

sock_tcp_ctx *sock_tcp_ctx_alloc(sock_tcp_ctx_pool *pool, os_socket sock)
{
    PL_CHK_ASSERT(pool != nullptr, nullptr);
    std::lock_guard<std::mutex> g(pool->mu);
    return alloc_locked(pool, sock);
}

int32_t sock_tcp_ctx_thread(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    PL_CHK_ASSERT(pool != nullptr && ctx != nullptr, -1);
    std::lock_guard<std::mutex> g(pool->mu);
    if (pool->stopping) {
        ctx->conn.handle = 0;
        lbuf_free_item(pool->items, ctx);
        return -1;
    }
    return start_locked(pool, ctx);
}

sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_ctx_pool *pool, os_socket sock)
{
    PL_CHK_ASSERT(pool != nullptr, nullptr);
    // The thread is started under the lock: its close waits until the
    // handle is stored.
    std::lock_guard<std::mutex> g(pool->mu);
    sock_tcp_ctx *ctx = alloc_locked(pool, sock);
    if (!ctx) return nullptr;
    return start_locked(pool, ctx) == 0 ? ctx : nullptr;
}

void sock_tcp_ctx_close(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    PL_CHK_ASSERT(pool != nullptr && ctx != nullptr, );
    std::lock_guard<std::mutex> g(pool->mu);
    if (pool->stopping) return; // the stopper joins this thread and releases the context
    os_thread *t = ctx->thread;
    ctx->thread = nullptr;
    release(pool, ctx);
    if (t) os_thread_free(t); // this thread is ending: detach it
}

static std::atomic<int32_t> g_stop_ms{SOCK_TCP_CTX_STOP_MS};

void sock_tcp_ctx_test_stop_ms(int32_t ms)
{
    g_stop_ms = ms > 0 ? ms : SOCK_TCP_CTX_STOP_MS;
}

void sock_tcp_ctx_exit(sock_tcp_ctx_pool *pool)
{
    if (!pool) return;
    struct live {
        sock_tcp_ctx *ctx;
        os_thread *thread;
    };
    std::vector<live> all;
    {
        std::lock_guard<std::mutex> g(pool->mu);
        pool->stopping = true;
        lbuf_lock(pool->items);
        lbuf_iter it;
        lbuf_iter_init(pool->items, &it);
        while (void *p = lbuf_iter_next(&it)) {
            auto *ctx = static_cast<sock_tcp_ctx *>(p);
            pl_atomic_store(ctx->conn.req_stop, REQ_STOP_POOL);
            all.push_back({ctx, ctx->thread});
        }
        lbuf_unlock(pool->items);
    }
    const int32_t stop_ms = g_stop_ms;
    size_t kept = 0;
    for (auto &l : all) {
        const bool late = l.thread && os_thread_wait(l.thread, stop_ms, nullptr) == -2;
        if (late)
            log_error("[%s] a session thread did not end within %d ms; it keeps its context\n",
                      pool->name, stop_ms);
        if (l.thread) os_thread_free(l.thread);
        if (late) {
            kept++;
            continue;
        }
        std::lock_guard<std::mutex> g(pool->mu);
        l.ctx->thread = nullptr;
        release(pool, l.ctx);
    }
    if (kept) return; // those threads still read the pool when they end
    lbuf_exit(pool->items);
    delete pool;
}

int32_t sock_tcp_ctx_count(sock_tcp_ctx_pool *pool)
{
    PL_CHK_ASSERT(pool != nullptr, -1);
    std::lock_guard<std::mutex> g(pool->mu);
    return static_cast<int32_t>(lbuf_count(pool->items));
}
