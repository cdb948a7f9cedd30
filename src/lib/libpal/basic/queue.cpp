// Bounded blocking queue.
//
// Producers append to their own list under the mutex. The single consumer
// owns a second list and pops from it without locking; when it runs empty the
// consumer swaps the producer list in under the mutex. queue_del and
// queue_clear also edit the consumer list: they hold the mutex, raise
// `editing` and wait until the consumer has left its short unlocked section
// (`cons_busy`), while a consumer that sees `editing` takes the mutex instead.
// That Dekker pair keeps the unlocked run for the consumer and makes an item
// either popped or dropped, never both.
//
// `count` only rises under the mutex, after the node is linked, and falls
// together with each unlink, so it always equals the nodes in both lists
// whenever the mutex holder has excluded the consumer.
//
// Waits use the auto-reset events; the waiter announces itself in a counter
// before re-checking, and the other side signals only when someone announced
// itself. Stale signals are harmless because every wait loops on the real
// condition until its deadline, taken from the monotonic clock.
#include "libpal/basic/queue.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <sched.h>

#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr uint8_t FALSE = 0;

struct qnode {
    qnode *next;
    void *item;
};

} // namespace

struct queue_ctx {
    queue_free_fn free_cb = nullptr;
    void *user_data = nullptr;
    int32_t max_count = 0;
    uint8_t not_alloc_node = 0;
    os_mutex *lock = nullptr;
    pcond *not_empty = nullptr;
    pcond *not_full = nullptr;

    // Groups written by different sides sit on separate cache lines (the
    // record comes from os_malloc, so the padding is explicit).
    char pad0[64];
    // Producer side, guarded by lock.
    qnode *phead = nullptr;
    qnode *ptail = nullptr;
    qnode *free_nodes = nullptr; // spare nodes for pushes
    int32_t free_count = 0;

    char pad1[64];
    std::atomic<int32_t> count{0};

    char pad2[64];
    // Consumer side.
    qnode *chead = nullptr;
    qnode *cfree = nullptr; // nodes popped since the last swap, handed back then
    int32_t cfree_count = 0;
    std::atomic<int32_t> cons_busy{0};

    char pad3[64];
    // Rarely written, read on every operation.
    std::atomic<int32_t> editing{0};
    std::atomic<int32_t> prod_waiting{0};
    std::atomic<int32_t> cons_waiting{0};
    char pad4[64];
};

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The sections under the mutex are a few stores long: try for a while
// before sleeping in the kernel.
void lock_q(queue_ctx *q)
{
    for (uint32_t i = 0; i < 200; i++) {
        if (os_mutex_trylock(q->lock))
            return;
        cpu_relax();
    }
    os_mutex_lock(q->lock);
}

// The caller holds the mutex. Afterwards the consumer is outside its
// unlocked section and stays out until end_edit.
void begin_edit(queue_ctx *q)
{
    q->editing.store(1, std::memory_order_seq_cst);
    for (uint32_t spins = 0; q->cons_busy.load(std::memory_order_seq_cst) != 0; spins++) {
        if (spins < 64)
            cpu_relax();
        else
            sched_yield();
    }
}

void end_edit(queue_ctx *q)
{
    q->editing.store(0, std::memory_order_seq_cst);
}

inline void *node_item(const queue_ctx *q, qnode *n)
{
    return q->not_alloc_node ? static_cast<void *>(n) : n->item;
}

// Wakes a producer waiting for room, if any announced itself.
inline void wake_producer(queue_ctx *q)
{
    if (q->max_count > 0 && q->prod_waiting.load(std::memory_order_seq_cst) > 0)
        pcond_signal(q->not_full);
}

inline void wake_consumer(queue_ctx *q)
{
    if (q->cons_waiting.load(std::memory_order_seq_cst) != 0)
        pcond_signal(q->not_empty);
}

// Before sleeping on an event, a waiter polls the condition for a short
// while: a hand-off between busy threads then costs no futex round trip.
constexpr uint32_t kSpins = 2000;

template <class Cond> bool spin_until(Cond cond)
{
    for (uint32_t i = 0; i < kSpins; i++) {
        if (cond())
            return true;
        cpu_relax();
    }
    return false;
}

// Spare nodes kept for reuse, so that a steady hand-off allocates nothing.
constexpr int32_t kMaxSpare = 1024;

void free_list(qnode *n)
{
    while (n != nullptr) {
        qnode *next = n->next;
        os_free(n);
        n = next;
    }
}

// Time left until deadline; -1 for none.
int32_t time_left(int32_t timeout_ms, uint64_t deadline)
{
    if (timeout_ms < 0)
        return -1;
    uint64_t now = os_clock_ms();
    if (now >= deadline)
        return 0;
    return static_cast<int32_t>(deadline - now);
}

// Takes one node, or NULL when both lists are empty.
qnode *take_node(queue_ctx *q)
{
    q->cons_busy.store(1, std::memory_order_seq_cst);
    if (q->editing.load(std::memory_order_seq_cst) == 0) {
        qnode *n = q->chead;
        if (n != nullptr) {
            q->chead = n->next;
            q->count.fetch_sub(1, std::memory_order_seq_cst);
            q->cons_busy.store(0, std::memory_order_release);
            return n;
        }
    }
    q->cons_busy.store(0, std::memory_order_release);

    lock_q(q);
    if (q->cfree != nullptr && q->free_count < kMaxSpare) {
        // Hand the consumer's spare nodes to the producers.
        qnode *last = q->cfree;
        while (last->next != nullptr)
            last = last->next;
        last->next = q->free_nodes;
        q->free_nodes = q->cfree;
        q->free_count += q->cfree_count;
        q->cfree = nullptr;
        q->cfree_count = 0;
    }
    if (q->chead == nullptr) {
        q->chead = q->phead;
        q->phead = q->ptail = nullptr;
    }
    qnode *n = q->chead;
    if (n != nullptr) {
        q->chead = n->next;
        q->count.fetch_sub(1, std::memory_order_seq_cst);
    }
    os_mutex_unlock(q->lock);
    return n;
}

bool try_pop(queue_ctx *q, void **out)
{
    qnode *n = take_node(q);
    if (n == nullptr)
        return false;
    *out = node_item(q, n);
    if (!q->not_alloc_node) {
        if (q->cfree_count < kMaxSpare) {
            n->next = q->cfree;
            q->cfree = n;
            q->cfree_count++;
        } else {
            os_free(n);
        }
    }
    wake_producer(q);
    return true;
}

} // namespace

queue_ctx *queue_create(const queue_param *p)
{
    void *mem = os_malloc(sizeof(queue_ctx));
    if (mem == nullptr)
        return nullptr;
    auto *q = new (mem) queue_ctx;
    if (p != nullptr) {
        q->free_cb = p->free_cb;
        q->user_data = p->user_data;
        q->max_count = p->max_count > 0 ? p->max_count : 0;
        q->not_alloc_node = p->not_alloc_node ? 1 : 0;
    }
    q->lock = mutex_malloc();
    q->not_empty = pcond_new();
    q->not_full = pcond_new();
    if (q->lock == nullptr || q->not_empty == nullptr || q->not_full == nullptr) {
        os_mutex_free(q->lock);
        if (q->not_empty != nullptr)
            pcond_free(q->not_empty);
        if (q->not_full != nullptr)
            pcond_free(q->not_full);
        q->~queue_ctx();
        os_free(mem);
        return nullptr;
    }
    return q;
}

int32_t queue_push_wait(queue_ctx *hq, void *node, int32_t timeout_ms)
{
    PL_ASSERT(hq!=NULL);
    PL_ASSERT(node!=NULL);
    queue_ctx *q = hq;

    qnode *n = nullptr;
    if (q->not_alloc_node) {
        n = static_cast<qnode *>(node);
        n->next = nullptr;
    }

    uint64_t deadline = timeout_ms > 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    int32_t rc = 0;
    for (;;) {
        lock_q(q);
        if (n == nullptr) {
            n = q->free_nodes;
            if (n == nullptr) {
                os_mutex_unlock(q->lock);
                n = static_cast<qnode *>(os_malloc(sizeof(qnode)));
                if (n == nullptr)
                    return -1;
                n->item = node;
                n->next = nullptr;
                continue;
            }
            q->free_nodes = n->next;
            q->free_count--;
            n->item = node;
            n->next = nullptr;
        }
        if (q->max_count == 0 || q->count.load(std::memory_order_relaxed) < q->max_count) {
            if (q->ptail == nullptr)
                q->phead = n;
            else
                q->ptail->next = n;
            q->ptail = n;
            q->count.fetch_add(1, std::memory_order_seq_cst);
            os_mutex_unlock(q->lock);
            break;
        }
        os_mutex_unlock(q->lock);

        int32_t left = time_left(timeout_ms, deadline);
        if (left == 0) {
            rc = -2;
            break;
        }
        if (spin_until([q] { return q->count.load(std::memory_order_relaxed) < q->max_count; }))
            continue;
        q->prod_waiting.fetch_add(1, std::memory_order_seq_cst);
        if (q->count.load(std::memory_order_seq_cst) < q->max_count) {
            q->prod_waiting.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        int32_t w = pcond_wait(q->not_full, left);
        q->prod_waiting.fetch_sub(1, std::memory_order_seq_cst);
        if (w == -1) {
            rc = -1;
            break;
        }
    }
    if (rc != 0) {
        if (!q->not_alloc_node)
            os_free(n);
        return rc;
    }
    wake_consumer(q);
    // A wake-up may have gone to this producer while room is left for others.
    if (q->max_count > 0 && q->count.load(std::memory_order_seq_cst) < q->max_count)
        wake_producer(q);
    return 0;
}

int32_t queue_push(queue_ctx *hq, void *node)
{
    return queue_push_wait(hq, node, 0);
}

void *queue_pop_wait(queue_ctx *hq, int32_t timeout_ms)
{
    PL_ASSERT(hq!=NULL);
    queue_ctx *q = hq;
    void *item = nullptr;
    if (try_pop(q, &item))
        return item;
    if (timeout_ms == 0)
        return nullptr;

    uint64_t deadline = timeout_ms > 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    for (;;) {
        int32_t left = time_left(timeout_ms, deadline);
        if (left == 0)
            return nullptr;
        q->cons_waiting.store(1, std::memory_order_seq_cst);
        if (q->count.load(std::memory_order_seq_cst) == 0) {
            int32_t w = pcond_wait(q->not_empty, left);
            q->cons_waiting.store(0, std::memory_order_relaxed);
            if (w == -1)
                return nullptr;
        } else {
            q->cons_waiting.store(0, std::memory_order_relaxed);
        }
        if (try_pop(q, &item))
            return item;
    }
}

void *queue_pop(queue_ctx *hq)
{
    return queue_pop_wait(hq, 0);
}

int32_t queue_size(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->count.load(std::memory_order_relaxed);
}

bool queue_isfull(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->max_count > 0 && hq->count.load(std::memory_order_relaxed) >= hq->max_count;
}

bool queue_empty(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->count.load(std::memory_order_relaxed) == 0;
}

namespace {

// Unlinks the node holding item from a singly linked list; tail may be NULL.
qnode *unlink_item(qnode **head, qnode **tail, void *item)
{
    qnode *prev = nullptr;
    for (qnode *n = *head; n != nullptr; prev = n, n = n->next) {
        if (n->item != item)
            continue;
        if (prev == nullptr)
            *head = n->next;
        else
            prev->next = n->next;
        if (tail != nullptr && *tail == n)
            *tail = prev;
        return n;
    }
    return nullptr;
}

} // namespace

int32_t queue_del(queue_ctx *hq, void *item)
{
    PL_ASSERT(hq!=NULL);
    queue_ctx *ctx = hq;
    PL_ASSERT(ctx->not_alloc_node == FALSE);

    os_mutex_lock(ctx->lock);
    qnode *n = unlink_item(&ctx->phead, &ctx->ptail, item);
    if (n == nullptr) {
        begin_edit(ctx);
        n = unlink_item(&ctx->chead, nullptr, item);
        end_edit(ctx);
    }
    if (n != nullptr)
        ctx->count.fetch_sub(1, std::memory_order_seq_cst);
    os_mutex_unlock(ctx->lock);

    if (n == nullptr)
        return -1;
    os_free(n);
    if (ctx->free_cb != nullptr)
        ctx->free_cb(ctx->user_data, item);
    wake_producer(ctx);
    return 0;
}

int32_t queue_clear(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    queue_ctx *q = hq;

    os_mutex_lock(q->lock);
    begin_edit(q);
    qnode *c = q->chead;
    qnode *p = q->phead;
    q->chead = q->phead = q->ptail = nullptr;
    q->count.store(0, std::memory_order_seq_cst);
    end_edit(q);
    pcond_reset(q->not_empty);
    os_mutex_unlock(q->lock);

    if (!q->not_alloc_node) {
        for (qnode *list : {c, p}) {
            while (list != nullptr) {
                qnode *next = list->next;
                if (q->free_cb != nullptr)
                    q->free_cb(q->user_data, list->item);
                os_free(list);
                list = next;
            }
        }
    }
    wake_producer(q);
    return 0;
}

int32_t queue_close(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    queue_clear(hq);
    free_list(hq->free_nodes);
    free_list(hq->cfree);
    os_mutex_free(hq->lock);
    pcond_free(hq->not_empty);
    pcond_free(hq->not_full);
    hq->~queue_ctx();
    os_free(hq);
    return 0;
}
