// Thread pool.
//
// Stop: every running flag is cleared and every worker woken (the wake-up
// value -1 in its queue) before any is waited for, and all are waited for
// against one deadline, so a stop costs one wait, not one per worker.
//
// Lifetime: the pool is shared by its owner and its started workers, each
// holding a reference; the last to let go closes the queues (dropping the
// tasks left in them) and frees the pool. A worker that does not stop thus
// keeps everything it can reach.
#include "libpal/tframe/thread_pool.h"

#include <atomic>
#include <memory>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/str_safe.h"

namespace {

void *const WAKE_UP = reinterpret_cast<void *>(-1);
constexpr int32_t STOP_WAIT_MS = 1000;
constexpr int32_t IDLE_POLL_MS = 200;

struct pool_task {
    thread_pool_task_proc proc;
    void *arg;
};

struct worker {
    std::atomic<int32_t> running{0};
    os_thread *thread = nullptr;
    queue_ctx *queue = nullptr;
    std::atomic<int32_t> pending{0};
    char name[256] = {};
    thread_pool *pool = nullptr;
};

} // namespace

struct thread_pool {
    int32_t count = 0;
    std::atomic<uint32_t> counter{0};
    worker *workers = nullptr;
    pcond *idle = nullptr;
    std::atomic<int32_t> refs{1}; // owner, and each started worker
};

namespace {

void drop_task(void *, void *item)
{
    if (item != WAKE_UP)
        os_free(item);
}

void pool_destroy(thread_pool *pool)
{
    if (pool->workers) {
        for (int32_t i = 0; i < pool->count; i++) {
            worker &w = pool->workers[i];
            if (w.queue)
                queue_close(w.queue);
            w.~worker();
        }
        os_free(pool->workers);
    }
    if (pool->idle)
        pcond_free(pool->idle);
    pool->~thread_pool();
    os_free(pool);
}

void pool_release(thread_pool *pool)
{
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pool_destroy(pool);
}

int32_t pool_pending(const thread_pool *pool)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < pool->count; i++)
        sum += pool->workers[i].pending.load(std::memory_order_acquire);
    return sum;
}

void *thread_pool_worker(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    thread_pool *pool = w->pool;
    struct drop_ref {
        thread_pool *p;
        ~drop_ref() { pool_release(p); }
    } ref{pool};

    log_verb("==>\n");
    while (w->running.load(std::memory_order_acquire)) {
        void *item = queue_pop(w->queue);
        if (!item) {
            if (pool_pending(pool) == 0)
                pcond_signal(pool->idle);
            item = queue_pop_wait(w->queue, IDLE_POLL_MS);
            if (!item)
                continue;
        }
        if (item == WAKE_UP)
            continue;
        auto *task = static_cast<pool_task *>(item);
        // stopping: the task is dropped unrun like those still queued
        const bool run = w->running.load(std::memory_order_acquire) != 0;
        if (run && task->proc)
            task->proc(task->arg);
        os_free(task);
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
        if (!run)
            break;
    }
    log_verb("<==\n");
    return nullptr;
}

// Stops the started workers and gives up the owner's reference.
void pool_stop(thread_pool *pool)
{
    for (int32_t i = 0; i < pool->count; i++) {
        worker &w = pool->workers[i];
        if (!w.thread)
            continue;
        log_verb("[%s]\n", w.name);
        w.running.store(0, std::memory_order_release);
        queue_push(w.queue, WAKE_UP);
    }
    uint64_t deadline = os_clock_ms() + STOP_WAIT_MS;
    bool late = false;
    for (int32_t i = 0; i < pool->count; i++) {
        worker &w = pool->workers[i];
        if (!w.thread)
            continue;
        uint64_t now = os_clock_ms();
        auto left = static_cast<int32_t>(now < deadline ? deadline - now : 0);
        if (os_thread_wait(w.thread, left, nullptr) == 0) {
            os_thread_free(w.thread);
            w.thread = nullptr;
        } else {
            late = true;
        }
    }
    if (late) {
        // The workers still running get a cancel request, one more wait,
        // and are then left to end on their own.
        for (int32_t i = 0; i < pool->count; i++)
            if (pool->workers[i].thread)
                os_thread_cancel(pool->workers[i].thread);
        deadline = os_clock_ms() + OS_THREAD_CANCEL_WAIT_MS;
        for (int32_t i = 0; i < pool->count; i++) {
            worker &w = pool->workers[i];
            if (!w.thread)
                continue;
            uint64_t now = os_clock_ms();
            auto left = static_cast<int32_t>(now < deadline ? deadline - now : 0);
            log_debug("os_thread_wait_kill_exit [%s] ret=%d\n", w.name, -2);
            if (os_thread_wait(w.thread, left, nullptr) != 0)
                log_error("worker [%s] still runs; the pool stays allocated until it ends\n",
                          w.name);
            os_thread_free(w.thread);
            w.thread = nullptr;
        }
    }
    pool_release(pool);
}

} // namespace

thread_pool *thread_pool_init(thread_pool_param *p)
{
    PL_CHK_ASSERT(p != NULL, nullptr);
    PL_CHK_ASSERT(p->count >= 0, nullptr);
    void *mem = os_malloc0(sizeof(thread_pool));
    if (!mem)
        return nullptr;
    auto *pool = new (mem) thread_pool;
    // Until every worker runs: pool_stop stops those started and gives up
    // the owner's reference (the pool goes with the last one).
    std::unique_ptr<thread_pool, pl_closer<pool_stop>> owner(pool);
    if (p->count == 0)
        p->count = os_cpu_count();
    int32_t n = p->count;
    const char *prefix = p->prefix ? p->prefix : "";

    pool->workers = static_cast<worker *>(os_calloc(static_cast<size_t>(n), sizeof(worker)));
    if (!pool->workers) {
        log_error("malloc workq failed!\n");
        return nullptr;
    }
    for (int32_t i = 0; i < n; i++)
        new (&pool->workers[i]) worker;
    pool->count = n;
    pool->idle = pcond_new();
    if (!pool->idle)
        return nullptr;

    for (int32_t i = 0; i < n; i++) {
        worker &w = pool->workers[i];
        str_sprintf_s(w.name, sizeof w.name, "%s_%d", prefix, i);
        queue_param qp{};
        qp.free_cb = drop_task;
        w.queue = queue_create(&qp);
        w.pool = pool;
        w.running.store(1);
        if (w.queue) {
            pool->refs.fetch_add(1);
            w.thread = os_thread_init2(w.name, thread_pool_worker, &w, 0, p->attr);
            if (!w.thread)
                pool->refs.fetch_sub(1);
        }
        if (!w.thread) {
            log_error("thread_pool_init: worker [%s] cannot start\n", w.name);
            return nullptr;
        }
    }
    return owner.release();
}

int32_t thead_ctx_create(thread_pool *pool, thread_pool_task_proc proc, void *arg)
{
    PL_CHK_ASSERT(pool != NULL, -1);
    if (pool_pending(pool) == 0)
        pcond_reset(pool->idle);
    uint32_t n = pool->counter.fetch_add(1, std::memory_order_relaxed);
    worker &w = pool->workers[(n + 1) % static_cast<uint32_t>(pool->count)];
    auto *task = static_cast<pool_task *>(os_malloc(sizeof(pool_task)));
    if (!task) {
        log_error("Failed to push task to queue");
        return -1;
    }
    task->proc = proc;
    task->arg = arg;
    w.pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(w.queue, task) != 0) {
        w.pending.fetch_sub(1, std::memory_order_acq_rel);
        log_error("Failed to push task to queue");
        os_free(task);
        return -1;
    }
    return 0;
}

int32_t thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms)
{
    PL_CHK_ASSERT(pool != NULL, -1);
    if (timeout_ms < -1)
        timeout_ms = 0;
    uint64_t start = os_clock_ms();
    for (;;) {
        if (pool_pending(pool) == 0)
            return 0;
        int32_t slice = 100; // the event may have been reset under a waiter
        if (timeout_ms != -1) {
            uint64_t spent = os_clock_ms() - start;
            if (spent >= static_cast<uint64_t>(timeout_ms))
                return -2;
            uint64_t left = static_cast<uint64_t>(timeout_ms) - spent;
            if (left < static_cast<uint64_t>(slice))
                slice = static_cast<int32_t>(left);
        }
        pcond_wait(pool->idle, slice);
    }
}

int32_t thread_pool_pending(thread_pool *pool)
{
    PL_CHK_ASSERT(pool != NULL, -1);
    return pool_pending(pool);
}

int32_t thread_pool_count(thread_pool *pool)
{
    PL_CHK_ASSERT(pool != NULL, -1);
    return pool->count;
}

void thread_ctx_exit(thread_pool *pool)
{
    if (!pool)
        return;
    pool_stop(pool);
}
