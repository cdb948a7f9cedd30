// Named threads.
//
// The handle's end is decided by one atomic word: the thread sets FINISHED
// when its procedure has returned (or it was cancelled or called
// os_thread_exit), the owner sets GIVEN_UP in os_thread_free; whichever
// sets its bit second releases the handle.
#include "libpal/os/os_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace {

enum : uint32_t { TH_FINISHED = 1, TH_GIVEN_UP = 2 };

struct start_rec {
    char name[256];
    os_thread_attr attr;
    os_thread_proc proc;
    void *arg;
    os_thread *handle;
    struct spare_thread *spare; // a new spare thread's first run: the thread's record
};

thread_local int32_t fail_start_in = 0;

} // namespace

struct os_thread {
    pthread_t th;
    std::atomic<int32_t> joined;  // joined or detached: no join may follow (owner only)
    std::atomic<uint32_t> flags;  // TH_FINISHED | TH_GIVEN_UP
    char name[32];                // for log lines, cut
    bool spare;                   // one procedure's run on a spare thread: th is not joined
    void *result;                 // a spare run's result, set before TH_FINISHED
};

namespace {

void release_handle(os_thread *t)
{
    t->joined.~atomic();
    t->flags.~atomic();
    os_free_align(t);
}

// The end steps of every thread started here; a destructor, so that they
// also run when the thread is cancelled or calls os_thread_exit.
struct thread_end {
    os_thread *h;
    ~thread_end()
    {
        os_thread_name_del();
        uint32_t old = h->flags.fetch_or(TH_FINISHED, std::memory_order_acq_rel);
        if (old & TH_GIVEN_UP)
            release_handle(h);
    }
};

void *thread_start(void *p)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto *rec = static_cast<start_rec *>(p);
    os_thread_name_set(rec->name);
    os_thread_proc proc = rec->proc;
    void *arg = rec->arg;
    thread_end end{rec->handle};
    os_free(rec);
    return proc(arg);
}

size_t stack_size_for(uint32_t asked)
{
    if (asked)
        return asked;
    uint64_t env = os_getenv_size("YX_THREAD_STACK_SIZE");
    if (env) {
        log_verb("YX_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return static_cast<size_t>(env);
    }
    return OS_THREAD_STACK_DEFAULT;
}


// A start record and the handle it carries, or nullptr (nothing left
// allocated). A failed start releases the handle through release_handle.
os_unique<start_rec> start_rec_new(const char *name, os_thread_proc proc, void *arg, bool spare)
{
    os_unique<start_rec> rec(static_cast<start_rec *>(os_malloc0(sizeof(start_rec))));
    if (!rec)
        return rec;
    str_safecopy(rec->name, sizeof rec->name, name);
    rec->proc = proc;
    rec->arg = arg;
    auto *t = static_cast<os_thread *>(os_malloc_align0(sizeof(os_thread), alignof(os_thread)));
    if (!t) {
        rec.reset();
        return rec;
    }
    new (&t->joined) std::atomic<int32_t>(0);
    new (&t->flags) std::atomic<uint32_t>(0);
    str_safecopy_trunc(t->name, sizeof t->name, rec->name);
    t->spare = spare;
    rec->handle = t;
    return rec;
}

// Spare threads: each runs one procedure after the other, and between two
// waits on a condition of its own in the list of those waiting. They are
// joinable: one that leaves for good puts itself on the pool's list of
// ended threads, and is joined from there (at a later start, or by
// os_thread_spares_exit), so that whoever ends the spares knows their
// thread-local state is released, that of the libraries they used included.
struct spare_thread {
    std::condition_variable cv;
    start_rec *next = nullptr; // handed over under the pool's lock
    uint64_t epoch = 0;        // the pool's epoch when its latest procedure was handed over
    size_t stack = 0;          // the size it was started with
    bool quit = false;
    bool left = false; // out of the live list: on the ended one, or detached
};

struct spare_pool {
    std::mutex mu;
    std::condition_variable gone; // a thread left for good
    std::vector<spare_thread *> live; // every spare thread not yet left
    std::vector<spare_thread *> waiting;
    std::vector<pthread_t> ended; // left for good, not yet joined
    uint32_t enders = 0;          // os_thread_spares_exit calls waiting now
    uint64_t epoch = 0; // raised by os_thread_spares_exit: older runs end their thread
};

// Never destroyed: spare threads may still wait on it while the process
// ends.
spare_pool &spares()
{
    static spare_pool *p = new spare_pool;
    return *p;
}

// The end steps of one procedure's run on a spare thread; a destructor, so
// that they also run when it calls os_thread_exit.
struct spare_run_end {
    os_thread *h;
    void *result = nullptr;
    ~spare_run_end()
    {
        os_thread_name_del();
        h->result = result;
        uint32_t old = h->flags.fetch_or(TH_FINISHED, std::memory_order_acq_rel);
        if (old & TH_GIVEN_UP)
            release_handle(h);
    }
};

void run_spare(start_rec *rec)
{
    os_thread_name_set(rec->name);
    os_thread_proc proc = rec->proc;
    void *arg = rec->arg;
    spare_run_end end{rec->handle};
    os_free(rec);
    end.result = proc(arg);
}

// A thread ended by os_thread_spares_exit after that call stopped waiting
// (its time ran out) is joined by no one: it detaches itself.
void leave_locked(spare_pool &pool, spare_thread &self)
{
    std::erase(pool.live, &self);
    if (self.epoch != pool.epoch && pool.enders == 0)
        pthread_detach(pthread_self());
    else
        pool.ended.push_back(pthread_self());
    self.left = true;
    pool.gone.notify_all();
}

// The thread's way out, also when its procedure calls os_thread_exit.
struct spare_leave {
    spare_pool &pool;
    spare_thread *self;
    ~spare_leave()
    {
        {
            std::lock_guard<std::mutex> g(pool.mu);
            if (!self->left)
                leave_locked(pool, *self);
        }
        delete self;
    }
};

// Joins the ended threads that are gone by now; under the pool's lock.
void reap_ended_locked(spare_pool &pool)
{
    std::erase_if(pool.ended, [](pthread_t th) { return pthread_tryjoin_np(th, nullptr) == 0; });
}

void *spare_start(void *p)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto *first = static_cast<start_rec *>(p);
    spare_pool &pool = spares();
    spare_leave leave{pool, first->spare};
    spare_thread &self = *first->spare;
    self.next = first;
    for (;;) {
        start_rec *rec = self.next;
        self.next = nullptr;
        run_spare(rec);
        std::unique_lock<std::mutex> g(pool.mu);
        if (pool.waiting.size() >= OS_THREAD_SPARES_MAX || self.epoch != pool.epoch) {
            leave_locked(pool, self);
            break;
        }
        pool.waiting.push_back(&self);
        self.cv.wait_for(g, std::chrono::milliseconds(OS_THREAD_SPARE_MS),
                         [&] { return self.next != nullptr || self.quit; });
        if (!self.next) {
            // Timed out or told to quit: still in the list, since whoever
            // takes a thread from it hands it a procedure at once.
            std::erase(pool.waiting, &self);
            leave_locked(pool, self);
            break;
        }
    }
    return nullptr;
}
} // namespace

os_thread *os_thread_init2(const char *name, os_thread_proc proc, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr_pair)
{
    PL_ASSERT(name!=NULL);
    PL_ASSERT(proc!=NULL);

    // The thread's from the start on; freed here when none starts.
    os_unique<start_rec> rec = start_rec_new(name, proc, arg, false);
    if (!rec)
        return nullptr;
    if (attr_pair)
        rec->attr = *attr_pair;
    os_thread *t = rec->handle;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = stack_size_for(stack_size);
    if (pthread_attr_setstacksize(&attr, stack) != 0) {
        log_warn("stack size %zu refused, using %u\n", stack, OS_THREAD_STACK_DEFAULT);
        pthread_attr_setstacksize(&attr, OS_THREAD_STACK_DEFAULT);
    }
    int ret;
    if (fail_start_in > 0 && --fail_start_in == 0)
        ret = EAGAIN;
    else
        ret = pthread_create(&t->th, &attr, thread_start, rec.get());
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        errno = ret;
        log_error_eno("pthread_create name:%s error: ", rec->name);
        release_handle(t);
        rec.reset();
        errno = ret;
        return nullptr;
    }
    rec.release(); // the thread's now
    return t;
}

os_thread *os_thread_init(const char *name, os_thread_proc proc, void *arg, uint32_t stack_size)
{
    return os_thread_init2(name, proc, arg, stack_size, nullptr);
}

os_thread *os_thread_init_spare(const char *name, os_thread_proc proc, void *arg,
                                uint32_t stack_size)
{
    PL_ASSERT(name!=NULL);
    PL_ASSERT(proc!=NULL);

    os_unique<start_rec> rec = start_rec_new(name, proc, arg, true);
    if (!rec)
        return nullptr;
    os_thread *t = rec->handle;
    size_t stack = stack_size_for(stack_size);

    spare_pool &pool = spares();
    // A thread of its own: in the live list from before its start, so that
    // an end of the spares that comes first waits for it too. The
    // C library may hand it a larger cached stack, which must not keep it
    // from the next start of the size asked for.
    std::unique_ptr<spare_thread> self;
    {
        std::lock_guard<std::mutex> g(pool.mu);
        reap_ended_locked(pool);
        // The one that waited least: its stack is the likeliest in cache.
        for (size_t i = pool.waiting.size(); i-- > 0;) {
            spare_thread *s = pool.waiting[i];
            if (s->stack != stack || s->quit)
                continue;
            pool.waiting.erase(pool.waiting.begin() + static_cast<std::ptrdiff_t>(i));
            s->epoch = pool.epoch;
            s->next = rec.release();
            s->cv.notify_one();
            return t;
        }
        self.reset(new (std::nothrow) spare_thread);
        if (self) {
            self->stack = stack;
            self->epoch = pool.epoch;
            pool.live.push_back(self.get());
        }
    }
    if (!self) {
        release_handle(t);
        errno = ENOMEM;
        return nullptr;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int ret = EAGAIN;
    if (pthread_attr_setstacksize(&attr, stack) != 0)
        log_warn("stack size %zu refused for a spare thread\n", stack);
    else if (!(fail_start_in > 0 && --fail_start_in == 0)) {
        rec->spare = self.get();
        ret = pthread_create(&t->th, &attr, spare_start, rec.get());
    }
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        {
            std::lock_guard<std::mutex> g(pool.mu);
            std::erase(pool.live, self.get());
            pool.gone.notify_all();
        }
        errno = ret;
        log_error_eno("pthread_create name:%s error: ", rec->name);
        release_handle(t);
        errno = ret;
        return nullptr;
    }
    self.release(); // the thread's now, with its start record
    rec.release();
    return t;
}

int32_t os_thread_spares_exit(int32_t timeout_ms)
{
    spare_pool &pool = spares();
    std::unique_lock<std::mutex> g(pool.mu);
    uint64_t ending = ++pool.epoch;
    for (spare_thread *s : pool.waiting) {
        s->quit = true;
        s->cv.notify_one();
    }
    // Threads handed a procedure since are not waited for.
    auto all_left = [&] {
        return std::none_of(pool.live.begin(), pool.live.end(),
                            [&](const spare_thread *s) { return s->epoch < ending; });
    };
    pool.enders++;
    bool left = true;
    if (timeout_ms < 0)
        pool.gone.wait(g, all_left);
    else
        left = pool.gone.wait_for(g, std::chrono::milliseconds(timeout_ms), all_left);
    pool.enders--;
    // Each thread that left is past its last step but its way out; the
    // join waits for that, thread-local destructors included, as
    // os_thread_wait's does.
    std::vector<pthread_t> ended;
    ended.swap(pool.ended);
    g.unlock();
    for (pthread_t th : ended)
        pthread_join(th, nullptr);
    return left ? 0 : -2;
}

uint32_t os_thread_spares_waiting()
{
    spare_pool &pool = spares();
    std::lock_guard<std::mutex> g(pool.mu);
    return static_cast<uint32_t>(pool.waiting.size());
}

int32_t os_thread_wait(os_thread *t, int32_t timeout_ms, void **result)
{
    PL_CHK_ASSERT(t != NULL, -1);
    if (t->joined.load()) {
        if (result)
            *result = nullptr;
        return 0;
    }
    if (timeout_ms < -1)
        timeout_ms = 0;
    // Polled every millisecond; the first millisecond in finer steps, so
    // that the wait for a thread that is just ending returns at once.
    uint64_t start = os_clock_ms();
    for (int polls = 0; !(t->flags.load(std::memory_order_acquire) & TH_FINISHED); polls++) {
        if (timeout_ms != -1 && os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms))
            return -2;
        if (polls < 20)
            os_usleep(50);
        else
            os_sleep_ms(1);
    }
    if (t->spare) {
        t->joined.exchange(1);
        if (result)
            *result = t->result;
        return 0;
    }
    void *res = nullptr;
    int ret = pthread_join(t->th, &res);
    if (ret != 0) {
        log_warn("pthread_join ret=%d failed", ret);
        pthread_detach(t->th);
        t->joined.exchange(1);
        return -1;
    }
    t->joined.exchange(1);
    if (result)
        *result = res == PTHREAD_CANCELED ? nullptr : res;
    return 0;
}

int32_t os_thread_cancel(os_thread *t)
{
    PL_CHK_ASSERT(t != NULL, -1);
    // a joined or detached thread may be gone: its id is no longer valid;
    // a spare thread may run another's procedure by now
    if (t->joined.load() || t->spare)
        return -1;
    return pthread_cancel(t->th) == 0 ? 0 : -1;
}

void os_thread_free(os_thread *t)
{
    if (!t)
        return;
    if (t->joined.exchange(1) == 0 && !t->spare)
        pthread_detach(t->th);
    uint32_t old = t->flags.fetch_or(TH_GIVEN_UP, std::memory_order_acq_rel);
    if (old & TH_FINISHED)
        release_handle(t);
}

int32_t os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, void **result)
{
    PL_CHK_ASSERT(t != NULL, -1);
    int32_t ret = os_thread_wait(t, timeout_ms, result);
    if (ret == -2) {
        os_thread_cancel(t);
        if (os_thread_wait(t, OS_THREAD_CANCEL_WAIT_MS, result) != 0)
            log_error("thread [%s] still runs after a cancel request; what it uses stays "
                      "allocated\n",
                      t->name);
    }
    os_thread_free(t);
    return ret;
}

void os_thread_exit(void *result)
{
    pthread_exit(result);
}

int32_t os_thread_cancel_enable()
{
    int old = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    return old;
}

void os_thread_cancel_restore(int32_t old_state)
{
    pthread_setcancelstate(old_state, nullptr);
}

void os_thread_test_fail_start(int32_t n)
{
    fail_start_in = n > 0 ? n : 0;
}
