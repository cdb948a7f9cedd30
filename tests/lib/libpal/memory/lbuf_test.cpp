#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"

namespace {

// Callbacks that give every block a heap record of its own, so a callback run
// twice, or run on the wrong block, shows as a double free or a leak.
struct tracker {
    std::atomic<int> inits{0};
    std::atomic<int> frees{0};
    static void init(void *payload, void *user)
    {
        static_cast<tracker *>(user)->inits++;
        *static_cast<std::string **>(payload) = new std::string("owned");
    }
    static void free(void *payload, void *user)
    {
        static_cast<tracker *>(user)->frees++;
        delete *static_cast<std::string **>(payload);
    }
};

lbuf *tracked_pool(tracker *t, uint32_t item_size = 0)
{
    lbuf_param p{};
    p.name = "test";
    p.init = tracker::init;
    p.free = tracker::free;
    p.user = t;
    p.item_size = item_size;
    return lbuf_init(&p);
}

std::vector<void *> walk(lbuf *b)
{
    std::vector<void *> out;
    lbuf_iter it;
    lbuf_lock(b);
    lbuf_iter_init(b, &it);
    while (void *p = lbuf_iter_next(&it))
        out.push_back(p);
    lbuf_unlock(b);
    return out;
}

TEST(lbuf, callbacks_run_once_per_block_across_every_release)
{
    tracker t;
    lbuf *b = tracked_pool(&t, 24);
    ASSERT_NE(b, nullptr);
    void *a = lbuf_malloc(b, 16);
    void *s = lbuf_slab_malloc0(b);
    void *c = lbuf_malloc(b, 32);
    void *d = lbuf_malloc(b, 16);
    ASSERT_TRUE(a && s && c && d);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(t.inits.load(), 4);
    EXPECT_EQ(lbuf_count(b), 4u);

    memset(static_cast<char *>(c) + sizeof(void *), 'x', 24);
    void *c2 = lbuf_realloc(b, c, 4000); // grows: the block keeps its identity
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(**static_cast<std::string **>(c2), "owned");
    EXPECT_EQ(std::string(static_cast<char *>(c2) + sizeof(void *), 24), std::string(24, 'x'));
    EXPECT_EQ(walk(b), (std::vector<void *>{a, s, c2, d})); // same list position
    EXPECT_EQ(lbuf_realloc(b, c2, 4000), c2);
    EXPECT_EQ(lbuf_realloc(b, c2, 8), c2);
    EXPECT_EQ(t.inits.load(), 4);
    EXPECT_EQ(t.frees.load(), 0);

    EXPECT_EQ(lbuf_realloc(b, a, 0), nullptr); // released
    EXPECT_EQ(t.frees.load(), 1);
    lbuf_free_item(b, s);
    lbuf_free_item(b, nullptr);
    EXPECT_EQ(t.frees.load(), 2);
    EXPECT_EQ(lbuf_count(b), 2u);
    lbuf_clear(b);
    EXPECT_EQ(lbuf_count(b), 0u);
    EXPECT_EQ(t.frees.load(), 4);

    ASSERT_NE(lbuf_realloc(b, nullptr, 8), nullptr); // NULL payload allocates
    lbuf_exit(b);
    EXPECT_EQ(t.inits.load(), 5);
    EXPECT_EQ(t.frees.load(), 5);
}

TEST(lbuf, walk_under_lock_freeing_every_block_empties_the_pool)
{
    tracker t;
    lbuf *b = tracked_pool(&t);
    std::vector<void *> made;
    for (int i = 0; i < 10; i++)
        made.push_back(lbuf_malloc(b, 8 + i));
    EXPECT_EQ(walk(b), made); // oldest first

    // Another thread's free waits while the pool is held.
    void *extra = lbuf_malloc(b, 8);
    std::atomic<bool> other_done{false};
    lbuf_lock(b);
    std::thread other([&] {
        lbuf_free_item(b, extra);
        other_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(other_done.load());
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    int seen = 0;
    void *p;
    while ((p = lbuf_iter_next(&it)) != nullptr) {
        if (p == extra)
            continue;
        EXPECT_EQ(lbuf_has_item(b, p), 1); // the holder may look up without locking again
        lbuf_free_item(b, p);
        seen++;
    }
    EXPECT_EQ(lbuf_iter_next(&it), nullptr);
    lbuf_unlock(b);
    other.join();
    EXPECT_TRUE(other_done.load());
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(lbuf_count(b), 0u);
    EXPECT_EQ(lbuf_has_item(b, made[0]), 0);
    lbuf_exit(b);
    EXPECT_EQ(t.inits.load(), t.frees.load());
}

TEST(lbuf, strings_and_formatting)
{
    lbuf *b = lbuf_init(nullptr);
    ASSERT_NE(b, nullptr);
    char *s = lbuf_strdup(b, "hello");
    EXPECT_STREQ(s, "hello");
    char *n = lbuf_strndup(b, "hello", 3);
    EXPECT_STREQ(n, "hel");
    EXPECT_STREQ(lbuf_strndup(b, "hi", 10), "hi");
    char *f = lbuf_asprintf(b, "%s-%d", "x", 42);
    EXPECT_STREQ(f, "x-42");
    std::string big(5000, 'z');
    char *g = lbuf_asprintf(b, "%s", big.c_str());
    EXPECT_EQ(std::string(g), big);
    EXPECT_EQ(lbuf_has_item(b, f), 1);
    EXPECT_EQ(lbuf_has_item(b, f + 1), 0);
    EXPECT_EQ(lbuf_count(b), 5u);
    lbuf_exit(b);
}

TEST(lbuf, slab_without_item_size_is_refused)
{
    lbuf *b = lbuf_init(nullptr);
    log_capture cap;
    EXPECT_EQ(lbuf_slab_malloc(b), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(b), nullptr);
    EXPECT_TRUE(cap.contains("expr[B->item_size != 0]: chk_assert failed"));
    EXPECT_EQ(lbuf_count(b), 0u);
    lbuf_exit(b);
}

TEST(lbuf, threads_allocate_and_free_concurrently)
{
    tracker t;
    lbuf *b = tracked_pool(&t);
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; th++) {
        threads.emplace_back([b] {
            std::vector<void *> mine;
            for (int i = 0; i < 5000; i++) {
                mine.push_back(lbuf_malloc(b, 16));
                if (i % 3 == 0) {
                    lbuf_free_item(b, mine.back());
                    mine.pop_back();
                }
            }
            for (size_t i = 0; i < mine.size(); i += 2)
                lbuf_free_item(b, mine[i]);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(lbuf_count(b), walk(b).size());
    EXPECT_EQ(static_cast<uint64_t>(t.inits - t.frees), lbuf_count(b));
    lbuf_exit(b);
    EXPECT_EQ(t.inits.load(), t.frees.load());
}

TEST(lbuf_death, null_iterator_stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(lbuf_iter_next(nullptr), "iter != NULL");
}

} // namespace
