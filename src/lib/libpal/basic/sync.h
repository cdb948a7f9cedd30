// Heap mutexes and auto-reset events.
#pragma once

#include <pthread.h>

#include <cstdint>

struct os_mutex;
os_mutex *mutex_malloc();
// A mutex whose lock spins a little before it sleeps: for locks held only
// for a few copies, where most waits end within the spin.
os_mutex *mutex_malloc_spin();
void os_mutex_free(os_mutex *m);
// All three are NULL-safe: a NULL mutex gives false.
bool os_mutex_lock(os_mutex *m);
bool os_mutex_unlock(os_mutex *m);
bool os_mutex_trylock(os_mutex *m);

// Auto-reset event: a signal is remembered until one wait consumes it.
struct pcond;
pcond *pcond_new();
void pcond_free(pcond *ev);
int32_t pcond_signal(pcond *ev);
int32_t pcond_reset(pcond *ev);
// 0 signalled, -2 timed out, -1 failed. timeout_ms -1 waits without limit.
int32_t pcond_wait(pcond *ev, int32_t timeout_ms);

// A mutex (BasicLockable, for std::lock_guard) whose lock spins a while
// before it sleeps: for locks held for a short copy or one system call,
// where a waiter that sleeps costs more in wake-ups than the wait itself.
// Constant-initialised, so usable as a static.
class os_spin_mutex
{
  public:
    constexpr os_spin_mutex() = default;
    os_spin_mutex(const os_spin_mutex &) = delete;
    os_spin_mutex &operator=(const os_spin_mutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

  private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
