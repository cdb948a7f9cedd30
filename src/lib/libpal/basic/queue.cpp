// Bounded blocking queue.
//
// Items live in a chain of fixed blocks of slots. A producer reserves the
// next position with one compare-and-swap on `tail_index` (which also
// carries the bound check) and then stores the item into its slot; no lock
// and no per-item allocation. The producer that takes the last slot of a
// block links the next block (a recycled one when there is a spare) before
// it moves the index on; others wait for that short step.
//
// The single consumer reads the slots in order without locking and claims
// each item with an exchange, so that queue_del and queue_clear, which claim
// with a compare-and-swap under the mutex, never hand out an item the
// consumer took, and the consumer skips slots they claimed. The consumer
// takes the mutex only when it leaves a block, so that del and clear walk
// blocks that stay in place while they hold it.
//
// The item count is the number of reserved positions less the items popped
// (written by the consumer alone) and dropped (by del and clear). A slot
// reserved but not yet written counts as queued; a pop that meets one waits
// the few instructions until it is written, so an item whose push returned
// is always found.
//
// Waits use the auto-reset events; the waiter announces itself before
// re-checking, and the other side signals only when someone announced
// itself. Stale signals are harmless because every wait loops on the real
// condition until its deadline, taken from the monotonic clock.
#include "libpal/basic/queue.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <sched.h>

#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr uint8_t FALSE = 0;

// Positions per block lap: kCap slots and one "block full" value.
constexpr uint64_t kLap = 256;
constexpr uint64_t kCap = kLap - 1;

struct qblock {
    std::atomic<qblock *> next;
    std::atomic<void *> slot[kCap];
};

// Slot marks: addresses no caller can hold, so every item value (-1 too)
// stays an ordinary item.
char taken_mark;
char dropped_mark;
void *const kTaken = &taken_mark;
void *const kDropped = &dropped_mark;

// Reserved positions up to a tail index.
inline uint64_t pos_of(uint64_t idx)
{
    uint64_t off = idx % kLap;
    return (idx / kLap) * kCap + (off < kCap ? off : kCap);
}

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
    // Producer side.
    std::atomic<uint64_t> tail_index{0}; // lap * kLap + offset in the tail block
    std::atomic<qblock *> tail_block{nullptr};

    char pad1[64];
    std::atomic<qblock *> spare{nullptr}; // a zeroed block ready for the next link

    char pad2[64];
    // Consumer side. head_block and head_base change under the mutex.
    qblock *head_block = nullptr;
    uint64_t head_base = 0; // position of the head block's first slot
    uint64_t head_off = 0;  // next slot to read in the head block
    std::atomic<uint64_t> popped{0};

    char pad3[64];
    // Rarely written, read on every operation.
    std::atomic<uint64_t> dropped{0}; // items claimed by del and clear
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

// Pause a little, then give the processor away: the thread waited for may
// have been preempted.
inline void backoff(uint32_t &spins)
{
    if (spins++ < 64)
        cpu_relax();
    else
        sched_yield();
}

inline void contention_backoff(uint32_t &fails)
{
    uint32_t n = 1u << (7 + (fails < 12 - 7 ? fails : 12 - 7));
    fails++;
    for (uint32_t i = 0; i < n; i++)
        cpu_relax();
}

inline int32_t count_of(const queue_ctx *q)
{
    uint64_t done = q->popped.load(std::memory_order_seq_cst) + q->dropped.load(std::memory_order_seq_cst);
    uint64_t pos = pos_of(q->tail_index.load(std::memory_order_seq_cst));
    return pos > done ? static_cast<int32_t>(pos - done) : 0;
}

inline bool has_room(const queue_ctx *q)
{
    return count_of(q) < q->max_count;
}

// Wakes a producer waiting for room, if any announced itself. The caller
// has just made room with a release store or a read-modify-write.
inline void wake_producer(queue_ctx *q)
{
    if (q->max_count <= 0)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (q->prod_waiting.load(std::memory_order_relaxed) > 0)
        pcond_signal(q->not_full);
}

// Before sleeping on an event, a waiter polls the condition for a short
// while: a hand-off between busy threads then costs no futex round trip.
constexpr uint32_t kSpins = 400;

template <class Cond> bool spin_until(Cond cond)
{
    for (uint32_t i = 0; i < kSpins; i++) {
        if (cond())
            return true;
        cpu_relax();
    }
    return false;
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

qblock *new_block(queue_ctx *q)
{
    qblock *b = q->spare.exchange(nullptr, std::memory_order_acq_rel);
    if (b == nullptr)
        b = static_cast<qblock *>(os_malloc0(sizeof(qblock)));
    return b;
}

// Offers a zeroed block as the spare, or frees it when there is one.
void give_block(queue_ctx *q, qblock *b)
{
    qblock *expected = nullptr;
    if (!q->spare.compare_exchange_strong(expected, b, std::memory_order_acq_rel))
        os_free(b);
}

// Positions reserved beyond the consumer: queued items, or slots being written.
inline bool items_ahead(const queue_ctx *q)
{
    return pos_of(q->tail_index.load(std::memory_order_seq_cst)) > q->head_base + q->head_off;
}

// The consumer's next item, or false when nothing is reserved past it. A
// waiting pop passes wait_written false: it does not wait for a slot being
// written (nor read the producers' tail to see one) but polls the slot.
bool try_pop(queue_ctx *q, void **out, bool wait_written)
{
    for (;;) {
        if (q->head_off == kCap) {
            // Every slot was written, so the next block is linked; del and
            // clear must not walk the old one any more.
            qblock *old = q->head_block;
            qblock *nb = old->next.load(std::memory_order_acquire);
            os_mutex_lock(q->lock);
            q->head_block = nb;
            q->head_base += kCap;
            os_mutex_unlock(q->lock);
            q->head_off = 0;
            memset(static_cast<void *>(old), 0, sizeof(qblock));
            give_block(q, old);
        }
        std::atomic<void *> &slot = q->head_block->slot[q->head_off];
        void *v = slot.load(std::memory_order_acquire);
        if (v == nullptr) {
            if (!wait_written || !items_ahead(q))
                return false;
            // Reserved: the producer is a few instructions from storing it.
            uint32_t spins = 0;
            while ((v = slot.load(std::memory_order_acquire)) == nullptr)
                backoff(spins);
        }
        if (v != kDropped)
            v = slot.exchange(kTaken, std::memory_order_acq_rel);
        q->head_off++;
        if (v == kDropped)
            continue;
        q->popped.store(q->popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        *out = v;
        return true;
    }
}

// Calls fn(slot) for every slot from the head up to the reserved positions.
// The caller holds the mutex, so the blocks stay in place; fn returns false
// to stop.
template <class Fn> void walk_slots(queue_ctx *q, Fn fn)
{
    uint64_t end = pos_of(q->tail_index.load(std::memory_order_acquire));
    qblock *b = q->head_block;
    uint64_t base = q->head_base;
    for (uint64_t p = base; p < end; p++) {
        if (p - base == kCap) {
            b = b->next.load(std::memory_order_acquire);
            base = p;
            if (b == nullptr)
                return;
        }
        if (!fn(b->slot[p - base]))
            return;
    }
}

inline bool is_item(const void *v)
{
    return v != nullptr && v != kTaken && v != kDropped;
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
    auto *first = static_cast<qblock *>(os_malloc0(sizeof(qblock)));
    if (q->lock == nullptr || q->not_empty == nullptr || q->not_full == nullptr || first == nullptr) {
        os_mutex_free(q->lock);
        if (q->not_empty != nullptr)
            pcond_free(q->not_empty);
        if (q->not_full != nullptr)
            pcond_free(q->not_full);
        os_free(first);
        q->~queue_ctx();
        os_free(mem);
        return nullptr;
    }
    q->tail_block.store(first, std::memory_order_relaxed);
    q->head_block = first;
    return q;
}

int32_t queue_push_wait(queue_ctx *hq, void *node, int32_t timeout_ms)
{
    PL_ASSERT(hq!=NULL);
    PL_ASSERT(node!=NULL);
    queue_ctx *q = hq;

    uint64_t deadline = timeout_ms > 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    qblock *next = nullptr; // the block to link when this push takes a block's last slot
    int32_t rc = 0;
    uint32_t spins = 0;
    uint32_t fails = 0;
    for (;;) {
        uint64_t done = 0;
        if (q->max_count > 0)
            done = q->popped.load(std::memory_order_acquire) + q->dropped.load(std::memory_order_acquire);
        uint64_t idx = q->tail_index.load(std::memory_order_acquire);
        uint64_t off = idx % kLap;
        if (off == kCap) { // the block is full and its successor being linked
            backoff(spins);
            continue;
        }
        if (q->max_count > 0 && pos_of(idx) >= done + static_cast<uint64_t>(q->max_count)) {
            int32_t left = time_left(timeout_ms, deadline);
            if (left == 0) {
                rc = -2;
                break;
            }
            if (spin_until([q] { return has_room(q); }))
                continue;
            q->prod_waiting.fetch_add(1, std::memory_order_seq_cst);
            int32_t w = 0;
            if (!has_room(q))
                w = pcond_wait(q->not_full, left);
            q->prod_waiting.fetch_sub(1, std::memory_order_seq_cst);
            if (w == -1) {
                rc = -1;
                break;
            }
            continue;
        }
        if (off + 1 == kCap && next == nullptr) {
            next = new_block(q);
            if (next == nullptr) {
                rc = -1;
                break;
            }
        }
        qblock *b = q->tail_block.load(std::memory_order_acquire);
        if (!q->tail_index.compare_exchange_weak(idx, idx + 1, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            // Another producer won: stay off the line for a while, so that
            // busy producers take turns in runs instead of trading it per push.
            contention_backoff(fails);
            continue;
        }
        if (off + 1 == kCap) {
            // Link before moving on, so that walkers and the consumer find
            // the block by the time any slot of it is reserved.
            b->next.store(next, std::memory_order_release);
            q->tail_block.store(next, std::memory_order_release);
            q->tail_index.store(idx + 2, std::memory_order_seq_cst);
            next = nullptr;
        }
        b->slot[off].store(node, std::memory_order_release);
        break;
    }
    if (next != nullptr)
        give_block(q, next);
    if (rc != 0)
        return rc;
    // The reservation was a full barrier, so this read cannot miss a
    // consumer that announced itself before checking the tail.
    if (q->cons_waiting.load(std::memory_order_seq_cst) != 0)
        pcond_signal(q->not_empty);
    // A wake-up may have gone to this producer while room is left for others.
    if (q->max_count > 0 && q->prod_waiting.load(std::memory_order_seq_cst) > 0 && has_room(q))
        pcond_signal(q->not_full);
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
    if (try_pop(q, &item, timeout_ms == 0)) {
        wake_producer(q);
        return item;
    }
    if (timeout_ms == 0)
        return nullptr;

    uint64_t deadline = timeout_ms > 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    for (;;) {
        int32_t left = time_left(timeout_ms, deadline);
        if (left == 0)
            return nullptr;
        // Poll the slot the next item goes to rather than the shared tail,
        // which the producers are writing.
        std::atomic<void *> &slot = q->head_block->slot[q->head_off];
        if (!spin_until([&slot] { return slot.load(std::memory_order_acquire) != nullptr; })) {
            q->cons_waiting.store(1, std::memory_order_seq_cst);
            int32_t w = 0;
            if (!items_ahead(q))
                w = pcond_wait(q->not_empty, left);
            q->cons_waiting.store(0, std::memory_order_relaxed);
            if (w == -1)
                return nullptr;
        }
        if (try_pop(q, &item, false)) {
            wake_producer(q);
            return item;
        }
        if (q->head_block->slot[q->head_off].load(std::memory_order_relaxed) == nullptr)
            sched_yield(); // reserved, but its producer is not running
    }
}

void *queue_pop(queue_ctx *hq)
{
    return queue_pop_wait(hq, 0);
}

int32_t queue_size(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return count_of(hq);
}

bool queue_isfull(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return hq->max_count > 0 && count_of(hq) >= hq->max_count;
}

bool queue_empty(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    return count_of(hq) == 0;
}

int32_t queue_del(queue_ctx *hq, void *item)
{
    PL_ASSERT(hq!=NULL);
    queue_ctx *ctx = hq;
    PL_ASSERT(ctx->not_alloc_node == FALSE);

    bool found = false;
    os_mutex_lock(ctx->lock);
    walk_slots(ctx, [&](std::atomic<void *> &slot) {
        void *v = slot.load(std::memory_order_acquire);
        if (v == item && slot.compare_exchange_strong(v, kDropped, std::memory_order_acq_rel))
            found = true;
        return !found; // a copy the consumer took just now: look further
    });
    if (found)
        ctx->dropped.fetch_add(1, std::memory_order_seq_cst);
    os_mutex_unlock(ctx->lock);

    if (!found)
        return -1;
    if (ctx->free_cb != nullptr)
        ctx->free_cb(ctx->user_data, item);
    wake_producer(ctx);
    return 0;
}

int32_t queue_clear(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    queue_ctx *q = hq;

    // The callbacks run under the mutex: they must not call queue_del or
    // queue_clear of this queue.
    uint64_t n = 0;
    os_mutex_lock(q->lock);
    walk_slots(q, [&](std::atomic<void *> &slot) {
        void *v = slot.load(std::memory_order_acquire);
        if (is_item(v) && slot.compare_exchange_strong(v, kDropped, std::memory_order_acq_rel)) {
            n++;
            if (!q->not_alloc_node && q->free_cb != nullptr)
                q->free_cb(q->user_data, v);
        }
        return true;
    });
    if (n != 0)
        q->dropped.fetch_add(n, std::memory_order_seq_cst);
    pcond_reset(q->not_empty);
    os_mutex_unlock(q->lock);
    // Items pushed meanwhile may have lost their signal to the reset.
    if (q->cons_waiting.load(std::memory_order_seq_cst) != 0)
        pcond_signal(q->not_empty);
    wake_producer(q);
    return 0;
}

int32_t queue_close(queue_ctx *hq)
{
    PL_ASSERT(hq!=NULL);
    queue_clear(hq);
    for (qblock *b = hq->head_block; b != nullptr;) {
        qblock *next = b->next.load(std::memory_order_relaxed);
        os_free(b);
        b = next;
    }
    os_free(hq->spare.load(std::memory_order_relaxed));
    os_mutex_free(hq->lock);
    pcond_free(hq->not_empty);
    pcond_free(hq->not_full);
    hq->~queue_ctx();
    os_free(hq);
    return 0;
}
