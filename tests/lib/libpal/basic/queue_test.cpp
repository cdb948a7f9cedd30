#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "libpal/basic/clock.h"

namespace {

void *P(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

struct free_log {
    std::mutex mu;
    std::vector<void *> items;
    static void cb(void *user, void *item)
    {
        auto *self = static_cast<free_log *>(user);
        std::lock_guard<std::mutex> g(self->mu);
        self->items.push_back(item);
    }
};

queue_ctx *make_queue(int32_t max, free_log *fl = nullptr, bool intrusive = false)
{
    queue_param p{};
    p.max_count = max;
    p.not_alloc_node = intrusive ? 1 : 0;
    if (fl != nullptr) {
        p.user_data = fl;
        p.free_cb = free_log::cb;
    }
    return queue_create(&p);
}

TEST(queue, fifo_across_swap_with_all_ones_item)
{
    queue_ctx *q = make_queue(0);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(queue_empty(q));
    EXPECT_FALSE(queue_isfull(q));
    EXPECT_EQ(queue_pop(q), nullptr);

    EXPECT_EQ(queue_push(q, P(1)), 0);
    EXPECT_EQ(queue_push(q, P(UINTPTR_MAX)), 0); // the wake-up value is an ordinary item
    EXPECT_EQ(queue_pop(q), P(1));               // swap: the consumer list now holds -1
    EXPECT_EQ(queue_push(q, P(3)), 0);           // goes to the producer list
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(queue_push(q, P(100 + i)), 0);
    EXPECT_FALSE(queue_isfull(q));
    EXPECT_EQ(queue_size(q), 1002);
    EXPECT_EQ(queue_pop(q), P(UINTPTR_MAX));
    EXPECT_EQ(queue_pop(q), P(3));
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(queue_pop(q), P(100 + i));
    EXPECT_EQ(queue_pop(q), nullptr);
    EXPECT_TRUE(queue_empty(q));
    queue_close(q);
}

TEST(queue, intrusive_items_link_through_first_word)
{
    struct item {
        void *link;
        int v;
    };
    queue_ctx *q = make_queue(0, nullptr, true);
    ASSERT_NE(q, nullptr);
    std::vector<item> items(50);
    for (int i = 0; i < 50; i++) {
        items[i].link = P(0xdead); // the queue overwrites the link word
        items[i].v = i;
        ASSERT_EQ(queue_push(q, &items[i]), 0);
        if (i == 20) { // swap in the middle
            EXPECT_EQ(static_cast<item *>(queue_pop(q))->v, 0);
        }
    }
    for (int i = 1; i < 50; i++)
        ASSERT_EQ(static_cast<item *>(queue_pop(q))->v, i);
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_close(q);
}

TEST(queue, pop_timeout_zero_on_empty_returns_at_once)
{
    queue_ctx *q = make_queue(4);
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);
    queue_close(q);
}

TEST(queue, full_push_times_out_or_succeeds_when_someone_pops)
{
    queue_ctx *q = make_queue(2);
    ASSERT_EQ(queue_push(q, P(1)), 0);
    ASSERT_EQ(queue_push(q, P(2)), 0);
    EXPECT_TRUE(queue_isfull(q));
    EXPECT_EQ(queue_push(q, P(3)), -2);

    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(queue_push_wait(q, P(3), 100), -2);
    uint64_t waited = os_clock_ms() - t0;
    EXPECT_GE(waited, 90u);
    EXPECT_LT(waited, 5000u); // it did end; the real figure is about 100
    EXPECT_EQ(queue_size(q), 2);

    std::thread popper([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(queue_pop(q), P(1));
    });
    EXPECT_EQ(queue_push_wait(q, P(3), 100), 0);
    popper.join();
    EXPECT_EQ(queue_pop(q), P(2));
    EXPECT_EQ(queue_pop(q), P(3));
    queue_close(q);
}

// Pops of a queue that was not full used to leave a stale not-full signal
// that made a blocking push fail at once and lose its item.
TEST(queue, blocking_push_waits_past_stale_signals)
{
    queue_ctx *q = make_queue(2);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(queue_push(q, P(1)), 0);
        ASSERT_EQ(queue_pop(q), P(1));
    }
    ASSERT_EQ(queue_push(q, P(2)), 0);
    ASSERT_EQ(queue_push(q, P(3)), 0);
    std::atomic<bool> pushed{false};
    std::thread popper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(pushed.load());
        EXPECT_EQ(queue_pop(q), P(2));
    });
    EXPECT_EQ(queue_push_wait(q, P(4), -1), 0);
    pushed = true;
    popper.join();
    EXPECT_EQ(queue_pop(q), P(3));
    EXPECT_EQ(queue_pop(q), P(4));
    queue_close(q);
}

TEST(queue, timed_pop_waits_past_stale_signals)
{
    queue_ctx *q = make_queue(0);
    for (int round = 0; round < 3; round++) { // pushes signal; pops without a wait leave it
        ASSERT_EQ(queue_push(q, P(1)), 0);
        ASSERT_EQ(queue_pop(q), P(1));
    }
    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(queue_pop_wait(q, 100), nullptr);
    EXPECT_GE(os_clock_ms() - t0, 90u);

    std::thread pusher([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(queue_push(q, P(7)), 0);
    });
    EXPECT_EQ(queue_pop_wait(q, -1), P(7));
    pusher.join();
    queue_close(q);
}

TEST(queue, del_from_both_lists_keeps_queue_intact)
{
    free_log fl;
    queue_ctx *q = make_queue(0, &fl);
    for (uintptr_t i = 1; i <= 4; i++)
        ASSERT_EQ(queue_push(q, P(i)), 0);
    EXPECT_EQ(queue_pop(q), P(1)); // consumer list: 2 3 4
    ASSERT_EQ(queue_push(q, P(5)), 0);
    ASSERT_EQ(queue_push(q, P(6)), 0); // producer list: 5 6

    EXPECT_EQ(queue_del(q, P(6)), 0); // tail of the producer list
    EXPECT_EQ(queue_push(q, P(7)), 0);
    EXPECT_EQ(queue_del(q, P(3)), 0);  // middle of the consumer list
    EXPECT_EQ(queue_del(q, P(2)), 0);  // head of the consumer list
    EXPECT_EQ(queue_del(q, P(3)), -1); // not queued any more
    EXPECT_EQ(queue_del(q, P(99)), -1);
    EXPECT_EQ(queue_size(q), 3);
    EXPECT_EQ(fl.items, (std::vector<void *>{P(6), P(3), P(2)}));

    EXPECT_EQ(queue_pop(q), P(4));
    EXPECT_EQ(queue_pop(q), P(5));
    EXPECT_EQ(queue_pop(q), P(7));
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_close(q);
}

TEST(queue, del_wakes_blocked_producer)
{
    queue_ctx *q = make_queue(1);
    ASSERT_EQ(queue_push(q, P(1)), 0);
    std::thread deleter([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(queue_del(q, P(1)), 0);
    });
    EXPECT_EQ(queue_push_wait(q, P(2), -1), 0);
    deleter.join();
    EXPECT_EQ(queue_pop(q), P(2));
    queue_close(q);
}

TEST(queue, clear_hands_every_item_over_once_and_wakes_producers)
{
    free_log fl;
    queue_ctx *q = make_queue(3, &fl);
    ASSERT_EQ(queue_push(q, P(1)), 0);
    ASSERT_EQ(queue_push(q, P(2)), 0);
    EXPECT_EQ(queue_pop(q), P(1));
    ASSERT_EQ(queue_push(q, P(3)), 0);
    ASSERT_EQ(queue_push(q, P(4)), 0);
    EXPECT_TRUE(queue_isfull(q));

    std::vector<std::thread> producers;
    for (uintptr_t i = 10; i < 13; i++)
        producers.emplace_back([q, i] { EXPECT_EQ(queue_push_wait(q, P(i), -1), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queue_clear(q), 0);
    for (auto &t : producers)
        t.join();
    EXPECT_EQ(fl.items, (std::vector<void *>{P(2), P(3), P(4)}));
    EXPECT_EQ(queue_size(q), 3);
    std::set<void *> left;
    while (void *it = queue_pop(q))
        left.insert(it);
    EXPECT_EQ(left, (std::set<void *>{P(10), P(11), P(12)}));

    ASSERT_EQ(queue_push(q, P(20)), 0);
    queue_close(q); // the remaining item goes to the callback as well
    EXPECT_EQ(fl.items.size(), 4u);
    EXPECT_EQ(fl.items.back(), P(20));
}

// Runs of items longer than the queue's internal blocks: del, clear, the
// bound and the intrusive form across block boundaries.
TEST(queue, long_runs_across_blocks)
{
    free_log fl;
    queue_ctx *q = make_queue(0, &fl);
    for (uintptr_t i = 1; i <= 1000; i++)
        ASSERT_EQ(queue_push(q, P(i)), 0);
    for (uintptr_t i = 1; i <= 300; i++)
        ASSERT_EQ(queue_pop(q), P(i));
    EXPECT_EQ(queue_del(q, P(500)), 0);
    EXPECT_EQ(queue_del(q, P(999)), 0);
    EXPECT_EQ(queue_del(q, P(200)), -1); // popped already
    EXPECT_EQ(queue_size(q), 698);
    EXPECT_EQ(queue_clear(q), 0);
    EXPECT_EQ(queue_size(q), 0);
    std::vector<void *> want{P(500), P(999)};
    for (uintptr_t i = 301; i <= 1000; i++)
        if (i != 500 && i != 999)
            want.push_back(P(i));
    EXPECT_EQ(fl.items, want);
    EXPECT_EQ(queue_pop(q), nullptr);
    for (uintptr_t i = 2000; i < 2600; i++)
        ASSERT_EQ(queue_push(q, P(i)), 0);
    for (uintptr_t i = 2000; i < 2600; i++)
        ASSERT_EQ(queue_pop(q), P(i));
    queue_close(q);

    queue_ctx *b = make_queue(600);
    for (uintptr_t i = 1; i <= 600; i++)
        ASSERT_EQ(queue_push(b, P(i)), 0);
    EXPECT_TRUE(queue_isfull(b));
    EXPECT_EQ(queue_push(b, P(601)), -2);
    EXPECT_EQ(queue_pop(b), P(1));
    EXPECT_EQ(queue_push(b, P(601)), 0);
    EXPECT_EQ(queue_size(b), 600);
    queue_close(b);

    struct item {
        void *link;
        int v;
    };
    std::vector<item> items(700);
    queue_ctx *qi = make_queue(0, nullptr, true);
    for (int i = 0; i < 700; i++) {
        items[i].v = i;
        ASSERT_EQ(queue_push(qi, &items[i]), 0);
    }
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(static_cast<item *>(queue_pop(qi))->v, i);
    EXPECT_EQ(queue_clear(qi), 0);
    EXPECT_EQ(queue_size(qi), 0);
    EXPECT_EQ(queue_pop(qi), nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(queue_push(qi, &items[i]), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(static_cast<item *>(queue_pop(qi))->v, i);
    queue_close(qi);
}

TEST(queue_death, programming_errors_stop_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(queue_push(nullptr, P(1)), "hq!=NULL");
    EXPECT_DEATH(queue_pop(nullptr), "hq!=NULL");
    EXPECT_DEATH(queue_size(nullptr), "hq!=NULL");
    queue_ctx *q = make_queue(0);
    EXPECT_DEATH(queue_push(q, nullptr), "node!=NULL");
    queue_close(q);
    queue_ctx *qi = make_queue(0, nullptr, true);
    EXPECT_DEATH(queue_del(qi, P(8)), "ctx->not_alloc_node == FALSE");
    queue_close(qi);
}

// Four producers, one consumer, a small bound and blocking pushes.
TEST(queue_stress, producers_keep_their_order)
{
    constexpr int kProducers = 4;
    constexpr uintptr_t kItems = 200000;
    queue_ctx *q = make_queue(16);
    std::atomic<int> failed_pushes{0};
    std::vector<std::thread> producers;
    for (uintptr_t p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= kItems; i++) {
                if (queue_push_wait(q, P((p << 32) | i), -1) != 0)
                    failed_pushes++;
            }
        });
    }
    std::vector<uintptr_t> last(kProducers, 0);
    uintptr_t received = 0;
    bool in_order = true;
    while (received < kProducers * kItems) {
        void *it = queue_pop_wait(q, 10000);
        ASSERT_NE(it, nullptr) << "consumer starved after " << received;
        auto v = reinterpret_cast<uintptr_t>(it);
        uintptr_t p = v >> 32, i = v & 0xffffffffu;
        ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
        in_order = in_order && i == last[p] + 1;
        last[p] = i;
        received++;
    }
    for (auto &t : producers)
        t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(failed_pushes.load(), 0);
    EXPECT_EQ(queue_pop(q), nullptr);
    EXPECT_EQ(queue_size(q), 0);
    queue_close(q);
}

// The synchronous-command pattern: the poster takes its own items back while
// the consumer pops. Each item must end up popped or freed, exactly once.
TEST(queue_stress, del_racing_pop_hands_each_item_out_once)
{
    constexpr uintptr_t kItems = 100000;
    std::vector<std::atomic<uint8_t>> seen(kItems + 1);
    struct ctx_t {
        std::vector<std::atomic<uint8_t>> *seen;
    } ctx{&seen};
    queue_param p{};
    p.user_data = &ctx;
    p.free_cb = [](void *user, void *item) {
        auto *c = static_cast<ctx_t *>(user);
        (*c->seen)[reinterpret_cast<uintptr_t>(item)].fetch_add(2);
    };
    queue_ctx *q = queue_create(&p);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        for (;;) {
            void *it = queue_pop_wait(q, 1);
            if (it != nullptr)
                seen[reinterpret_cast<uintptr_t>(it)].fetch_add(1);
            else if (done.load())
                break;
        }
    });
    uintptr_t deleted = 0;
    for (uintptr_t i = 1; i <= kItems; i++) {
        ASSERT_EQ(queue_push(q, P(i)), 0);
        if (i % 3 == 0 && queue_del(q, P(i - 1)) == 0)
            deleted++;
        if (i % 5 == 0 && queue_del(q, P(i)) == 0)
            deleted++;
    }
    done = true;
    consumer.join();
    while (void *it = queue_pop(q))
        seen[reinterpret_cast<uintptr_t>(it)].fetch_add(1);
    uintptr_t freed = 0;
    for (uintptr_t i = 1; i <= kItems; i++) {
        uint8_t s = seen[i].load();
        ASSERT_TRUE(s == 1 || s == 2) << "item " << i << " state " << int(s);
        freed += s == 2;
    }
    EXPECT_EQ(freed, deleted);
    EXPECT_GT(deleted, 0u);
    EXPECT_EQ(queue_size(q), 0);
    queue_close(q);
}

// Clears racing pushes and pops: the count stays equal to the queued nodes.
TEST(queue_stress, clear_racing_pushes_keeps_count_true)
{
    std::atomic<uint64_t> freed{0};
    queue_param p{};
    p.max_count = 64;
    p.user_data = &freed;
    p.free_cb = [](void *user, void *) { static_cast<std::atomic<uint64_t> *>(user)->fetch_add(1); };
    queue_ctx *q = queue_create(&p);
    constexpr int kProducers = 3;
    constexpr int kItems = 50000;
    std::atomic<uint64_t> pushed{0}, popped{0};
    std::atomic<int> producers_left{kProducers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kItems; i++) {
                if (queue_push_wait(q, P(i + 1), -1) != 0) {
                    ADD_FAILURE() << "blocking push failed";
                    break;
                }
                pushed++;
            }
            producers_left--;
        });
    }
    threads.emplace_back([&] {
        while (producers_left.load() > 0) {
            queue_clear(q);
            std::this_thread::yield();
        }
    });
    std::thread consumer([&] {
        while (producers_left.load() > 0) {
            if (queue_pop_wait(q, 1) != nullptr)
                popped++;
        }
    });
    for (auto &t : threads)
        t.join();
    consumer.join();
    int32_t size = queue_size(q);
    int32_t nodes = 0;
    while (queue_pop(q) != nullptr)
        nodes++;
    EXPECT_EQ(size, nodes);
    EXPECT_EQ(queue_size(q), 0);
    EXPECT_EQ(pushed.load(), popped.load() + freed.load() + static_cast<uint64_t>(nodes));
    queue_close(q);
}

} // namespace
