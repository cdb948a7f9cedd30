// Clocks, sleeps, and thread and process ids.
#include "libpal/basic/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

void os_clock_gettime(clockid_t clk, os_timespec *out)
{
    timespec ts{};
    clock_gettime(clk, &ts);
    out->tv_sec = static_cast<int64_t>(ts.tv_sec);
    out->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
}

void os_clock_realtime(os_timespec *out)
{
    os_clock_gettime(CLOCK_REALTIME, out);
}

uint64_t os_clock_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t os_clock_ms()
{
    return os_clock_ns() / 1000000u;
}

uint64_t os_clock_us()
{
    return os_clock_ns() / 1000u;
}

int64_t os_time_sec()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

bool os_clock_realtime_us(os_timeval *out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    out->tv_sec = static_cast<int64_t>(ts.tv_sec);
    out->tv_usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return true;
}

void os_timespec_add_ms(os_timespec *t, int64_t ms)
{
    if (ms == -1) {
        t->tv_sec = INT64_MAX;
        t->tv_nsec = 0;
        return;
    }
    // Whole seconds and the remainder, the remainder kept in [0, 1000).
    int64_t sec = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    int64_t nsec = static_cast<int64_t>(t->tv_nsec) + rem * 1000000;
    if (nsec >= 1000000000) {
        nsec -= 1000000000;
        ++sec;
    }
    if (__builtin_add_overflow(t->tv_sec, sec, &t->tv_sec)) {
        t->tv_sec = sec > 0 ? INT64_MAX : INT64_MIN;
        nsec = 0;
    }
    t->tv_nsec = static_cast<int32_t>(nsec);
}

// ---- the clock source ----

namespace
{

std::atomic<const pl_clock_source *> g_source{nullptr};

} // namespace

void pl_clock_set_source(const pl_clock_source *src)
{
    g_source.store(src, std::memory_order_release);
}

uint64_t pl_clock_us()
{
    const pl_clock_source *s = g_source.load(std::memory_order_acquire);
    return s && s->mono_us ? s->mono_us() : os_clock_us();
}

uint64_t pl_clock_ms()
{
    return pl_clock_us() / 1000u;
}

int64_t pl_clock_real_sec()
{
    const pl_clock_source *s = g_source.load(std::memory_order_acquire);
    return s && s->real_sec ? s->real_sec() : os_time_sec();
}

void pl_clock_sleep_us(uint64_t us)
{
    const pl_clock_source *s = g_source.load(std::memory_order_acquire);
    if (s && s->sleep_us) {
        s->sleep_us(us);
        return;
    }
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t os_uptime_ms()
{
    struct sysinfo si {
    };
    if (sysinfo(&si) != 0) return 0;
    return static_cast<uint64_t>(si.uptime) * 1000u;
}

[[noreturn]] static void os_sleep_forever()
{
    for (;;)
        pause();
}

void os_sleep_ms(uint32_t ms)
{
    if (ms == UINT32_MAX) os_sleep_forever();
    if (ms >= 1000) sleep(ms / 1000);
    usleep((ms % 1000) * 1000);
}

void os_sleep(int32_t s)
{
    if (s == -1) os_sleep_forever();
    if (s <= 0) return;
    // s x 1000 does not fit the millisecond argument beyond 49 days: the
    // whole seconds go to sleep() directly.
    sleep(static_cast<unsigned>(s));
}

void os_sleep_f(double s)
{
    if (s == -1.0) os_sleep_forever();
    if (!(s > 0)) // negative or NaN
        return;
    if (s >= INT32_MAX) {
        os_sleep(INT32_MAX);
        return;
    }
    double whole = std::floor(s);
    if (whole >= 1) os_sleep(static_cast<int32_t>(whole));
    auto ms = static_cast<uint32_t>((s - whole) * 1000);
    if (ms) os_sleep_ms(ms);
}

void os_usleep(uint32_t us)
{
    usleep(us);
}

void os_yield()
{
    sched_yield();
}

// Both ids are asked of the kernel once (per thread, per process) and kept:
// every log record carries them. A forked child forgets them (its one thread
// is the one that called fork), so that it does not report its parent's.
namespace {

thread_local int32_t t_tid = 0;
std::atomic<int32_t> cached_pid{0};

void ids_after_fork_child()
{
    t_tid = 0;
    cached_pid.store(0, std::memory_order_relaxed);
}

void ids_hook_fork()
{
    static const bool hooked = (pthread_atfork(nullptr, nullptr, ids_after_fork_child), true);
    (void)hooked;
}

} // namespace

int32_t os_gettid()
{
    int32_t tid = t_tid;
    if (__builtin_expect(tid == 0, 0)) {
        ids_hook_fork();
        tid = static_cast<int32_t>(syscall(SYS_gettid));
        t_tid = tid;
    }
    return tid;
}

int32_t os_getpid()
{
    int32_t pid = cached_pid.load(std::memory_order_relaxed);
    if (__builtin_expect(pid == 0, 0)) {
        ids_hook_fork();
        pid = static_cast<int32_t>(getpid());
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
