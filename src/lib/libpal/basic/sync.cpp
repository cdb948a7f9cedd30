// Heap mutexes and auto-reset events.
#include "libpal/basic/sync.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <pthread.h>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"

struct os_mutex {
    pthread_mutex_t m;
};

namespace {

os_mutex *mutex_new(int kind)
{
    void *p = os_malloc_align(sizeof(os_mutex), alignof(os_mutex));
    if (!p) return nullptr;
    auto *m = static_cast<os_mutex *>(p);
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, kind) == 0 && pthread_mutex_init(&m->m, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        os_free_align(p);
        return nullptr;
    }
    return m;
}

} // namespace

os_mutex *mutex_malloc()
{
    return mutex_new(PTHREAD_MUTEX_DEFAULT);
}

os_mutex *mutex_malloc_spin()
{
    return mutex_new(PTHREAD_MUTEX_ADAPTIVE_NP);
}

void os_mutex_free(os_mutex *m)
{
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    os_free_align(m);
}

bool os_mutex_lock(os_mutex *m)
{
    return m && pthread_mutex_lock(&m->m) == 0;
}

bool os_mutex_unlock(os_mutex *m)
{
    return m && pthread_mutex_unlock(&m->m) == 0;
}

bool os_mutex_trylock(os_mutex *m)
{
    return m && pthread_mutex_trylock(&m->m) == 0;
}

// Timed waits run on the monotonic clock, so that a step of the wall
// clock neither stretches nor cuts a time-out.
struct pcond {
    pthread_cond_t cond;
    pthread_mutex_t lock;
    std::atomic<int32_t> signalled;
};

pcond *pcond_new()
{
    std::unique_ptr<pcond, pl_closer<os_free_align>> mem(
        static_cast<pcond *>(os_malloc_align(sizeof(pcond), alignof(pcond))));
    if (!mem) return nullptr;
    pcond *ev = mem.get();
    if (pthread_mutex_init(&ev->lock, nullptr) != 0) return nullptr;
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&ev->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        pthread_mutex_destroy(&ev->lock);
        return nullptr;
    }
    new (&ev->signalled) std::atomic<int32_t>(0);
    return mem.release();
}

void pcond_free(pcond *ev)
{
    if (!ev) return;
    pthread_mutex_destroy(&ev->lock);
    pthread_cond_destroy(&ev->cond);
    ev->signalled.~atomic();
    os_free_align(ev);
}

int32_t pcond_signal(pcond *ev)
{
    PL_CHK_ASSERT(ev != nullptr, -1);
    pthread_mutex_lock(&ev->lock);
    ev->signalled.exchange(1);
    int ret = pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->lock);
    return ret;
}

int32_t pcond_reset(pcond *ev)
{
    PL_CHK_ASSERT(ev != nullptr, -1);
    pthread_mutex_lock(&ev->lock);
    ev->signalled.exchange(0);
    pthread_mutex_unlock(&ev->lock);
    return 0;
}

int32_t pcond_wait(pcond *ev, int32_t timeout_ms)
{
    PL_CHK_ASSERT(ev != nullptr, -1);
    timespec deadline{};
    if (timeout_ms != -1) {
        os_timespec t;
        os_clock_gettime(CLOCK_MONOTONIC, &t);
        os_timespec_add_ms(&t, timeout_ms);
        deadline.tv_sec = static_cast<time_t>(t.tv_sec);
        deadline.tv_nsec = t.tv_nsec;
    }
    pthread_mutex_lock(&ev->lock);
    int32_t result;
    for (;;) {
        if (ev->signalled.exchange(0) == 1) {
            result = 0;
            break;
        }
        int ret = timeout_ms == -1 ? pthread_cond_wait(&ev->cond, &ev->lock)
                                   : pthread_cond_timedwait(&ev->cond, &ev->lock, &deadline);
        if (ret == 0) continue;
        if (ret == ETIMEDOUT) {
            result = -2;
            break;
        }
        log_error("pthread_cond_timedwait error ret=%d", ret);
        result = -1;
        break;
    }
    pthread_mutex_unlock(&ev->lock);
    return result;
}
