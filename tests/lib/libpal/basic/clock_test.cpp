#include "libpal/basic/clock.h"

#include <cstdint>
#include <ctime>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

static uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

TEST(clock, monotonic_and_on_the_monotonic_clock)
{
    uint64_t before = mono_ns();
    uint64_t ns = os_clock_ns();
    uint64_t after = mono_ns();
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
    uint64_t ms = os_clock_ms();
    EXPECT_GE(ms, before / 1000000);
    EXPECT_LE(ms, mono_ns() / 1000000);
    EXPECT_GE(os_clock_us(), before / 1000);

    uint64_t last_ms = os_clock_ms(), last_us = os_clock_us(), last_ns = os_clock_ns();
    for (int i = 0; i < 100000; ++i) {
        uint64_t m = os_clock_ms(), u = os_clock_us(), n = os_clock_ns();
        ASSERT_GE(m, last_ms);
        ASSERT_GE(u, last_us);
        ASSERT_GE(n, last_ns);
        last_ms = m;
        last_us = u;
        last_ns = n;
    }
    // A sleep moves it forward by at least the sleep.
    uint64_t t0 = os_clock_ms();
    os_sleep_ms(20);
    EXPECT_GE(os_clock_ms() - t0, 20u);
}

TEST(clock, realtime)
{
    time_t now = time(nullptr);
    int64_t s = os_time_sec();
    EXPECT_GE(s, int64_t(now));
    // time() reads the coarse clock, which may lag a tick behind.
    EXPECT_LE(s, int64_t(time(nullptr)) + 1);
    os_timeval tv;
    EXPECT_TRUE(os_clock_realtime_us(&tv));
    EXPECT_GE(tv.tv_sec, int64_t(now));
    EXPECT_LT(tv.tv_usec, 1000000);
    os_timespec ts;
    os_clock_realtime(&ts);
    EXPECT_GE(ts.tv_sec, int64_t(now));
    EXPECT_LT(ts.tv_nsec, 1000000000);
    EXPECT_GT(os_uptime_ms(), 0u);
}

TEST(clock, timespec_add_ms)
{
    const struct {
        int64_t sec;
        int32_t nsec;
        int64_t ms;
        int64_t out_sec;
        int32_t out_nsec;
    } rows[] = {
        {10, 600000000, 1500, 12, 100000000},
        {10, 0, 0, 10, 0},
        {10, 999000000, 1, 11, 0},
        {10, 0, -2, 9, 998000000},
        {10, 600000000, -1, INT64_MAX, 0}, // -1 is the greatest time
        {INT64_MAX - 1, 0, 5000, INT64_MAX, 0},
    };
    for (const auto &r : rows) {
        os_timespec t{r.sec, r.nsec};
        os_timespec_add_ms(&t, r.ms);
        EXPECT_EQ(t.tv_sec, r.out_sec) << r.ms;
        EXPECT_EQ(t.tv_nsec, r.out_nsec) << r.ms;
    }
}

TEST(clock, ids_and_zero_sleeps)
{
    EXPECT_EQ(os_getpid(), getpid());
    EXPECT_EQ(os_gettid(), int32_t(syscall(SYS_gettid)));
    int32_t other = 0;
    std::thread t([&] { other = os_gettid(); });
    t.join();
    EXPECT_NE(other, os_gettid());
    // The ids are kept once asked for: a forked child has its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(os_getpid() == getpid() && os_gettid() == int32_t(syscall(SYS_gettid)) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(os_getpid(), getpid());
    // Zero, negative and NaN sleeps return.
    os_sleep(0);
    os_sleep(-5);
    os_sleep_f(0.0);
    os_sleep_f(-3.5);
    os_sleep_f(__builtin_nan(""));
    os_sleep_ms(0);
    os_usleep(0);
    os_yield();
}

TEST(clock_death, large_sleeps_do_not_wrap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Seconds whose milliseconds exceed 32 bits must sleep long, not wrap
    // into a short sleep: the child is still asleep when the alarm ends it.
    for (int32_t s : {4294968, INT32_MAX}) {
        EXPECT_EXIT(
            {
                alarm(1);
                os_sleep(s);
                _exit(0);
            },
            testing::KilledBySignal(SIGALRM), "");
    }
    EXPECT_EXIT(
        {
            alarm(1);
            os_sleep_f(1e300);
            _exit(0);
        },
        testing::KilledBySignal(SIGALRM), "");
}
