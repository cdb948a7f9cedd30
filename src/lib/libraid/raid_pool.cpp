// Member reader threads: a large read of a striped set reads its members
// side by side instead of one after another.
//
// Each set starts its readers at its first large read (one fewer than its
// members, at most seven) and keeps them until it closes. A read hands out
// one task per member: that member's plan entries, read in plan order into
// the caller's buffer. The caller's thread takes tasks too, so a request
// over two members wakes one reader. A thread that meets a failure records
// it in its own error slot, marks the entry, and takes no further task of
// that request; what is left stays pending for the caller, who then deals
// with failures, rebuilds and fallbacks one entry after another exactly as
// a read without readers does. Readers touch only their members' handles,
// their entries and their own slot; nothing is allocated per request.
//
// A stream of requests hands over without sleeping: a reader that has
// finished waits a moment on the request counter before it sleeps, and the
// caller waits a moment for the readers' last task before it sleeps, so
// neither side pays for a wake-up while the other is about to come.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/log/log2.h"
#include "libraid/raid_set.h"

namespace
{

// Requests smaller than this are read on the caller's thread: waking a
// reader costs more than it saves.
constexpr uint64_t SIDE_BY_SIDE_MIN = 128 * 1024;
constexpr int32_t MAX_READERS = 7;
// How long a reader watches for the next request, and the caller for the
// readers' last task, before sleeping.
constexpr auto READER_SPIN = std::chrono::microseconds(200);
constexpr auto CALLER_SPIN = std::chrono::microseconds(500);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits for ready() at most for d without sleeping; true when it came.
template <class F> bool spin_for(F &&ready, std::chrono::microseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    for (uint32_t i = 0;; i++) {
        if (ready()) return true;
        cpu_relax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) return false;
    }
}

struct reader_slot {
    errp e{};
    int32_t rc = 0;
    uint8_t scratch[4096] = {};
};

} // namespace

struct raid_pool {
    raid_set *set = nullptr;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable finished;
    // Changed under mu; the atomics are also watched without it.
    bool stop = false;
    bool broken = false;          // readers could not start: read one after another
    std::atomic<uint64_t> gen{0}; // request number
    int32_t ntasks = 0;           // tasks handed out while next < ntasks
    int32_t next = 0;
    std::atomic<int32_t> done{0}; // tasks finished
    int32_t sleepers = 0;         // readers asleep on wake
    bool caller_waits = false;    // the caller asleep on finished
    int32_t task_member[RAID_MAX_DISKS] = {};
    int32_t head[RAID_MAX_DISKS] = {};
    int32_t tail[RAID_MAX_DISKS] = {};
    // Slot 0 is the caller's; slot k the k-th reader's.
    std::vector<reader_slot> slots;
    std::vector<std::thread> threads;
};

namespace
{

// Reads one member's entries; false when one failed (recorded in slot k).
bool run_task(raid_pool *pool, int32_t task, int32_t k)
{
    raid_set *set = pool->set;
    reader_slot &slot = pool->slots[size_t(k)];
    raid_io_ctx ctx{&slot.e, slot.scratch};
    for (int32_t i = pool->head[pool->task_member[task]]; i >= 0; i = set->plan[size_t(i)].next) {
        raid_io_entry &e = set->plan[size_t(i)];
        const int32_t rc = disk_array_read_ctx(set, &ctx, e.role, e.msec, e.buf, e.count);
        if (rc < 0) {
            slot.rc = rc;
            e.state = RAID_ENTRY_FAILED + k;
            return false;
        }
        e.state = RAID_ENTRY_DONE;
    }
    return true;
}

// Takes tasks of the current request until none is left or one fails
// (false). Called with the lock held; returns with it held.
bool take_tasks(raid_pool *pool, std::unique_lock<std::mutex> &lk, int32_t k)
{
    while (pool->next < pool->ntasks) {
        const int32_t t = pool->next++;
        lk.unlock();
        const bool ok = run_task(pool, t, k);
        lk.lock();
        pool->done.fetch_add(1, std::memory_order_release);
        // A failure ends this thread's share: its slot holds the cause.
        // Tasks nobody took stay pending; the caller reads them.
        if (!ok && k == 0) pool->ntasks = pool->next;
        if (pool->caller_waits && pool->done.load(std::memory_order_relaxed) == pool->ntasks)
            pool->finished.notify_one();
        if (!ok) return false;
    }
    return true;
}

void reader_main(raid_pool *pool, int32_t k)
{
    uint64_t seen = 0;
    uint64_t failed_gen = ~0ull;
    for (;;) {
        spin_for([&] { return pool->gen.load(std::memory_order_acquire) != seen; }, READER_SPIN);
        std::unique_lock<std::mutex> lk(pool->mu);
        const auto ready = [&] {
            return pool->stop || (pool->next < pool->ntasks && failed_gen != pool->gen);
        };
        while (!ready()) {
            pool->sleepers++;
            pool->wake.wait(lk);
            pool->sleepers--;
        }
        if (pool->stop) return;
        seen = pool->gen;
        if (!take_tasks(pool, lk, k)) failed_gen = seen;
    }
}

bool start_readers(raid_set *set)
{
    if (set->pool) return !set->pool->broken;
    raid_pool *pool = new (std::nothrow) raid_pool;
    if (!pool) return false;
    pool->set = set;
    set->pool = pool;
    const int32_t n = std::min(set->ndisks - 1, MAX_READERS);
    try {
        pool->slots.resize(size_t(n) + 1);
        pool->threads.reserve(size_t(n));
        for (int32_t k = 1; k <= n; k++)
            pool->threads.emplace_back(reader_main, pool, k);
    } catch (const std::exception &x) {
        log_warn("member readers not started (%s): members are read one after another", x.what());
        pool->broken = true;
    }
    return !pool->broken;
}

} // namespace

bool raid_pool_read(raid_set *set)
{
    if (!set->ops.side_by_side || set->ndisks < 2) return false;
    uint64_t bytes = 0;
    for (size_t i = 0; i < set->plan_len; i++)
        bytes += uint64_t(set->plan[i].count) * RAID_SECTOR;
    if (bytes < SIDE_BY_SIDE_MIN) return false;
    // Members whose handles must stay on the caller's thread keep the
    // whole request there.
    if (set->ops.own_thread)
        for (size_t i = 0; i < set->plan_len; i++) {
            const raid_io_entry &e = set->plan[i];
            if (!raid_role_ok(set, e.role)) continue;
            if (!set->ops.own_thread(set->mem[set->role_member[e.role]].h)) return false;
        }
    if (!start_readers(set)) return false;
    raid_pool *pool = set->pool;
    // One chain of entries per member in service.
    int32_t ntasks = 0;
    for (int32_t i = 0; i < RAID_MAX_DISKS; i++)
        pool->head[i] = -1;
    for (size_t i = 0; i < set->plan_len; i++) {
        raid_io_entry &e = set->plan[i];
        e.next = -1;
        if (!raid_role_ok(set, e.role)) continue;
        const int32_t idx = set->role_member[e.role];
        if (pool->head[idx] < 0) {
            pool->head[idx] = int32_t(i);
            pool->task_member[ntasks++] = idx;
        } else {
            set->plan[size_t(pool->tail[idx])].next = int32_t(i);
        }
        pool->tail[idx] = int32_t(i);
    }
    if (ntasks < 2) return false;
    std::unique_lock<std::mutex> lk(pool->mu);
    pool->ntasks = ntasks;
    pool->next = 0;
    pool->done.store(0, std::memory_order_relaxed);
    pool->gen.fetch_add(1, std::memory_order_release);
    // Readers still watching the counter need no wake-up.
    const int32_t wake = std::min<int32_t>(ntasks - 1, pool->sleepers);
    for (int32_t i = 0; i < wake; i++)
        pool->wake.notify_one();
    take_tasks(pool, lk, 0);
    const int32_t total = pool->ntasks;
    if (pool->done.load(std::memory_order_relaxed) != total) {
        lk.unlock();
        spin_for([&] { return pool->done.load(std::memory_order_acquire) == total; }, CALLER_SPIN);
        lk.lock();
    }
    pool->caller_waits = true;
    pool->finished.wait(lk, [&] { return pool->done.load(std::memory_order_relaxed) == total; });
    pool->caller_waits = false;
    // Late readers find nothing to take.
    pool->ntasks = 0;
    pool->next = 0;
    return true;
}

int32_t raid_pool_error(raid_set *set, const raid_io_entry &e)
{
    const size_t k = size_t(e.state - RAID_ENTRY_FAILED);
    const reader_slot &slot = set->pool->slots[k];
    *set->e = slot.e;
    return slot.rc;
}

void raid_pool_free(raid_set *set)
{
    raid_pool *pool = set->pool;
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lk(pool->mu);
        pool->stop = true;
        pool->gen.fetch_add(1, std::memory_order_release); // ends the readers' watch
    }
    pool->wake.notify_all();
    for (auto &t : pool->threads)
        t.join();
    delete pool;
    set->pool = nullptr;
}
