// Heap mutexes and auto-reset events.
#pragma once

#include <cstdint>

struct os_mutex;
os_mutex *mutex_malloc();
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
