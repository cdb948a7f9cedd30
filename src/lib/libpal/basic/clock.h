// Clocks, sleeps, and thread and process ids.
#pragma once

#include <cstdint>
#include <ctime>

struct os_timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
};

struct os_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
};

void os_clock_gettime(clockid_t clk, os_timespec *out);
void os_clock_realtime(os_timespec *out);
uint64_t os_clock_ns();  // monotonic
uint64_t os_clock_ms();  // monotonic; the time base of every timeout
uint64_t os_clock_us();  // monotonic
int64_t os_time_sec();   // realtime seconds
bool os_clock_realtime_us(os_timeval *out);
// ms -1 makes t the greatest time.
void os_timespec_add_ms(os_timespec *t, int64_t ms);
uint64_t os_uptime_ms();

// ---- the clock source ----
// The clock that timers, idle limits, rate limits, lock-outs, speed figures
// and certificate dates read: the system's (CLOCK_MONOTONIC, CLOCK_REALTIME,
// nanosleep) unless a test installs a source of its own. Timeouts of waits
// on sockets, events and queues keep the system's monotonic clock (the
// os_clock_* calls above), so a test's clock never stalls I/O.
struct pl_clock_source {
    uint64_t (*mono_us)();         // monotonic microseconds
    int64_t (*real_sec)();         // seconds since 1970-01-01 UTC
    void (*sleep_us)(uint64_t us); // a test's sleep may only move its clock on
};
// Installs src (NULL: the system's clock again); slots left NULL keep the
// system's. The source must outlive its use; process-wide.
void pl_clock_set_source(const pl_clock_source *src);
uint64_t pl_clock_us();
uint64_t pl_clock_ms();
int64_t pl_clock_real_sec();
void pl_clock_sleep_us(uint64_t us);

void os_sleep_ms(uint32_t ms); // (uint32_t)-1 sleeps forever
void os_sleep(int32_t s);      // -1 sleeps forever
void os_sleep_f(double s);
void os_usleep(uint32_t us);
void os_yield();
int32_t os_gettid();
int32_t os_getpid();
