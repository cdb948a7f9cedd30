#include "libpal/basic/sync.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "libpal/basic/clock.h"

TEST(mutex, lock_unlock_and_null)
{
    os_mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(os_mutex_lock(m));
    std::thread t([m] { EXPECT_FALSE(os_mutex_trylock(m)); });
    t.join();
    EXPECT_TRUE(os_mutex_unlock(m));
    EXPECT_TRUE(os_mutex_trylock(m));
    EXPECT_TRUE(os_mutex_unlock(m));
    os_mutex_free(m);

    EXPECT_FALSE(os_mutex_lock(nullptr));
    EXPECT_FALSE(os_mutex_unlock(nullptr));
    EXPECT_FALSE(os_mutex_trylock(nullptr));
    os_mutex_free(nullptr);
}

TEST(mutex, excludes_concurrent_writers)
{
    os_mutex *m = mutex_malloc();
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            os_mutex_lock(m);
            ++counter;
            os_mutex_unlock(m);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    os_mutex_free(m);
}

TEST(pcond, auto_reset_and_timeouts)
{
    pcond *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    // A signal before the wait is kept; two signals count once.
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(pcond_wait(ev, 0), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    // Reset drops a pending signal.
    pcond_signal(ev);
    EXPECT_EQ(pcond_reset(ev), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    // A timed wait lasts at least its time-out on the monotonic clock.
    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(pcond_wait(ev, 50), -2);
    EXPECT_GE(os_clock_ms() - t0, 50u);
    pcond_free(ev);
    pcond_free(nullptr);
}

TEST(pcond, unlimited_wait_woken_by_another_thread)
{
    pcond *ev = pcond_new();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(pcond_wait(ev, -1), 0);
        woke = true;
    });
    os_sleep_ms(30);
    EXPECT_FALSE(woke.load());
    pcond_signal(ev);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(pcond_wait(ev, 0), -2); // consumed by the waiter
    pcond_free(ev);
}

TEST(pcond, each_signal_releases_one_wait)
{
    pcond *ev = pcond_new();
    constexpr int waiters = 4;
    std::atomic<int> done{0};
    std::thread ts[waiters];
    for (auto &t : ts)
        t = std::thread([&] {
            if (pcond_wait(ev, -1) == 0) ++done;
        });
    for (int i = 0; i < waiters; ++i) {
        // Wait until the previous signal was consumed, so that signals do
        // not merge into one.
        while (done.load() != i)
            os_sleep_ms(1);
        pcond_signal(ev);
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(done.load(), waiters);
    pcond_free(ev);
}
