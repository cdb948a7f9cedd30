#include "libpal/utils/pl_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mem.h"
#include "lib/libpal/utils/alloc_counter.h"

namespace {

void *map_val(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

pl_map *new_map(uint32_t type, uint32_t flags, uint32_t locked = 0)
{
    pl_map_param p{};
    p.type = type;
    p.flags = flags;
    p.locked = locked;
    return pl_map_new(&p);
}

class pl_map_backends : public ::testing::TestWithParam<uint32_t> {};

TEST(pl_map, types_pick_the_backend)
{
    for (uint32_t type : {0u, 1u, 2u}) {
        pl_map *m = new_map(type, 0);
        ASSERT_NE(m, nullptr) << type;
        EXPECT_EQ(m->backend, type == 2 ? 2u : 1u);
        pl_map_free(m);
        pl_map_param p{};
        p.type = type;
        pl_set *s = pl_set_new(&p);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->backend, type == 2 ? 2u : 1u);
        pl_set_free(s);
    }
    EXPECT_EQ(new_map(3, 0), nullptr);
    pl_map_param p{};
    p.type = 3;
    EXPECT_EQ(pl_set_new(&p), nullptr);
    pl_map *f = pl_map_new_flags(PL_MAP_KEY_COPY);
    EXPECT_EQ(f->backend, 1u);
    pl_map_free(f);
}

TEST_P(pl_map_backends, set_replace_get_and_defaults)
{
    pl_map *m = new_map(GetParam(), PL_MAP_KEY_COPY);
    EXPECT_EQ(pl_map_set(m, const_cast<char *>("a"), map_val(1)), 0);
    EXPECT_EQ(pl_map_set(m, const_cast<char *>("a"), map_val(2)), 0); // a replace is a success too
    EXPECT_EQ(pl_map_get(m, "a"), map_val(2));
    EXPECT_EQ(pl_map_set(m, const_cast<char *>("nul"), nullptr), 0);
    EXPECT_EQ(pl_map_get_def(m, "nul", map_val(9)), map_val(9));
    EXPECT_EQ(pl_map_get_def(m, "absent", map_val(9)), map_val(9));
    EXPECT_EQ(pl_map_get_nolock(m, "a"), map_val(2));
    EXPECT_EQ(pl_map_count(m), 2);
    EXPECT_EQ(pl_map_set(m, nullptr, map_val(1)), -1);
    EXPECT_EQ(pl_map_del(m, nullptr), -1);
    EXPECT_EQ(pl_map_get(m, nullptr), nullptr);
    EXPECT_EQ(pl_map_del(m, "a"), 0);
    EXPECT_EQ(pl_map_del(m, "a"), -1);
    EXPECT_EQ(pl_map_count(m), 1);
    pl_map_free(m);
}

TEST_P(pl_map_backends, iteration_and_get_at)
{
    pl_map *m = new_map(GetParam(), 0);
    pl_map_iter it;
    pl_map_iter_first(m, &it, 0);
    EXPECT_EQ(it.key, nullptr);
    for (uintptr_t k = 1; k <= 50; k++)
        ASSERT_EQ(pl_map_set(m, map_val(k), map_val(k * 10)), 0);
    std::vector<uintptr_t> seen;
    for (pl_map_iter_first(m, &it, 1); it.key != nullptr; pl_map_iter_next(m, &it)) {
        EXPECT_EQ(it.value, map_val(reinterpret_cast<uintptr_t>(it.key) * 10));
        seen.push_back(reinterpret_cast<uintptr_t>(it.key));
    }
    ASSERT_EQ(seen.size(), 50u);
    if (GetParam() == PL_MAP_AVL) {
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i], 50 - i); // direction 1: descending
    }
    void *key = map_val(7), *value = map_val(7);
    EXPECT_EQ(pl_map_get_at(m, 50, &key, &value), -1);
    EXPECT_EQ(key, map_val(7)); // untouched
    EXPECT_EQ(pl_map_get_at(m, 3, &key, &value), -1);
    EXPECT_NE(key, map_val(7));
    EXPECT_EQ(pl_map_get(m, key), value);

    std::vector<uintptr_t> each;
    pl_map_foreach(
        m, [](void *arg, void *k, void *) {
            static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(k));
        },
        &each);
    EXPECT_EQ(each.size(), 50u);
    pl_map_free(m);
}

TEST_P(pl_map_backends, sets_count_adds)
{
    pl_map_param p{};
    p.type = GetParam();
    p.flags = PL_MAP_KEY_COPY;
    pl_set *s = pl_set_new(&p);
    char x[4] = "x";
    EXPECT_EQ(pl_set_add(s, x), 0);
    EXPECT_EQ(pl_set_add(s, x), 0);
    EXPECT_EQ(pl_set_unref(s, "x"), 0);
    EXPECT_TRUE(pl_set_has(s, "x"));
    pl_map_iter it;
    pl_set_iter_first(s, &it, 0);
    EXPECT_STREQ(static_cast<char *>(it.key), "x");
    EXPECT_EQ(it.count, 1u);
    pl_set_iter_next(s, &it);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(pl_set_unref(s, "x"), 0);
    EXPECT_FALSE(pl_set_has(s, "x"));
    EXPECT_EQ(pl_set_unref(s, "x"), -1);

    EXPECT_EQ(pl_set_add(s, x), 0);
    EXPECT_EQ(pl_set_add(s, x), 0);
    char *stored = static_cast<char *>(pl_set_find(s, "x"));
    EXPECT_NE(stored, x);
    EXPECT_EQ(pl_set_add_get(s, x), stored);
    EXPECT_EQ(pl_set_del(s, "x"), 0); // whatever the count
    EXPECT_EQ(pl_set_find(s, "x"), nullptr);
    EXPECT_EQ(pl_set_add(s, nullptr), -1);
    EXPECT_EQ(pl_set_count(s), 0);
    pl_set_free(s);
}

INSTANTIATE_TEST_SUITE_P(, pl_map_backends, ::testing::Values(PL_MAP_HASH, PL_MAP_AVL),
                         [](const auto &info) { return info.param == PL_MAP_AVL ? "avl" : "hash"; });

// ---- ownership: every copied or owned key and value is released once ----

int g_avl_value_frees;
void avl_value_free(void *, void *v)
{
    g_avl_value_frees++;
    os_free(v);
}

struct own_row {
    uint32_t flags;
};

class pl_map_ownership : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(pl_map_ownership, each_key_and_value_released_once)
{
    auto [type, flags] = GetParam();
    bool avl = type == PL_MAP_AVL;
    bool text = flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR);
    bool key_copied = flags & PL_MAP_KEY_COPY;
    bool key_owned = !key_copied && (flags & PL_MAP_KEY_OWN);
    bool val_copied = flags & PL_MAP_VAL_COPY;
    bool val_owned = !val_copied && ((flags & PL_MAP_VAL_OWN) || (avl && (flags & PL_MAP_VAL_FREE)));

    alloc_counter counter;
    {
        pl_map_param p{};
        p.type = type;
        p.flags = flags;
        p.locked = 1;
        if (avl)
            p.value_free = avl_value_free;
        pl_map *m = pl_map_new(&p);
        if (avl && key_owned) {
            EXPECT_EQ(m, nullptr); // the tree cannot release keys it did not copy
            return;
        }
        ASSERT_NE(m, nullptr);
        std::vector<void *> mine; // what the caller still has to release
        auto key = [&](const char *s) {
            char *k = os_strdup(s);
            if (!key_owned)
                mine.push_back(k);
            return k;
        };
        auto val = [&](const char *s) {
            char *v = os_strdup(s);
            if (!val_owned)
                mine.push_back(v);
            return v;
        };
        char *k1 = key("alpha");
        ASSERT_EQ(pl_map_set(m, k1, val("one")), 0);
        // Replace: through an equal text key, or the same pointer for opaque keys.
        char *k1b = text ? key("alpha") : k1;
        ASSERT_EQ(pl_map_set(m, k1b, val("two")), 0);
        EXPECT_EQ(pl_map_count(m), 1);
        // Set the value the key already holds.
        void *held = pl_map_get(m, k1b);
        ASSERT_EQ(pl_map_set(m, k1b, held), 0);
        char *copy = pl_map_get_copy(m, k1b);
        EXPECT_STREQ(copy, "two");
        os_free(copy);
        EXPECT_EQ(pl_map_get_with(
                      m, k1b, [](void *, const void *, void *v) { return strcmp(static_cast<char *>(v), "two"); },
                      nullptr),
                  0);
        char *k2 = key("beta");
        ASSERT_EQ(pl_map_set(m, k2, val("three")), 0);
        char *k3 = key("gamma");
        ASSERT_EQ(pl_map_set(m, k3, val("four")), 0);
        EXPECT_EQ(pl_map_del(m, text ? "beta" : static_cast<const char *>(k2)), 0);
        EXPECT_EQ(pl_map_count(m), 2);
        pl_map_free(m); // releases alpha and gamma as the flags say
        for (void *p : mine)
            os_free(p);
    }
    EXPECT_EQ(counter.live(), 0) << "flags 0x" << std::hex << flags;
}

INSTANTIATE_TEST_SUITE_P(
    , pl_map_ownership,
    ::testing::Combine(::testing::Values(PL_MAP_HASH, PL_MAP_AVL),
                       ::testing::Values(0x0u, 0x1u, 0x2u, 0x3u, 0x10u, 0x12u, 0x10010u, 0x20010u,
                                         0x40010u, 0x10001u, 0x20001u, 0x40001u, 0x30001u, 0x60001u,
                                         0x20012u, 0x70001u)),
    [](const auto &info) {
        char name[32];
        snprintf(name, sizeof name, "%s_%x", std::get<0>(info.param) == PL_MAP_AVL ? "avl" : "hash",
                 std::get<1>(info.param));
        return std::string(name);
    });

// ---- allocation failures inside an insertion leave the container as it was ----

TEST_P(pl_map_backends, failed_allocation_stores_nothing)
{
    alloc_counter counter;
    pl_map *m = new_map(GetParam(), PL_MAP_KEY_COPY | PL_MAP_VAL_COPY);
    ASSERT_EQ(pl_map_set(m, const_cast<char *>("k"), const_cast<char *>("v1")), 0);
    for (int nth = 1; nth <= 3; nth++) {
        counter.fail_nth(nth);
        int32_t rc = pl_map_set(m, const_cast<char *>("new"), const_cast<char *>("v"));
        counter.fail_nth(0);
        if (rc == 0) { // the failing allocation was not needed
            EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "new")), "v");
            ASSERT_EQ(pl_map_del(m, "new"), 0);
        } else {
            EXPECT_EQ(pl_map_get(m, "new"), nullptr);
        }
        EXPECT_EQ(pl_map_count(m), 1);
    }
    counter.fail_nth(1); // the value copy of a replace
    EXPECT_EQ(pl_map_set(m, const_cast<char *>("k"), const_cast<char *>("v2")), -1);
    counter.fail_nth(0);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "k")), "v1");
    pl_map_free(m);
    EXPECT_EQ(counter.live(), 0);
}

// A growth that fails while a bucket is free still stores the entry: a
// result of -1 always means that nothing was stored.
TEST(pl_map, failed_growth_still_stores)
{
    alloc_counter counter;
    pl_map *m = pl_map_new_flags(0);
    for (uintptr_t k = 1; k <= 5; k++)
        ASSERT_EQ(pl_map_set(m, map_val(k), map_val(k)), 0);
    counter.fail_nth(1); // the bigger table
    EXPECT_EQ(pl_map_set(m, map_val(6), map_val(6)), 0);
    counter.fail_nth(0);
    EXPECT_EQ(pl_map_get(m, map_val(6)), map_val(6));
    EXPECT_EQ(pl_map_count(m), 6);
    EXPECT_EQ(pl_map_set(m, map_val(7), map_val(7)), 0); // grows now
    for (uintptr_t k = 1; k <= 7; k++)
        EXPECT_EQ(pl_map_get(m, map_val(k)), map_val(k));
    pl_map_free(m);
    EXPECT_EQ(counter.live(), 0);
}

TEST(pl_map, bad_input_changes_nothing)
{
    pl_map *m = pl_map_new_flags(0);
    EXPECT_EQ(pl_map_set(m, map_val(UINTPTR_MAX), map_val(1)), -1);
    EXPECT_EQ(pl_map_get(m, map_val(UINTPTR_MAX)), nullptr);
    EXPECT_EQ(pl_map_count(m), 0);
    pl_map_free(m);
    EXPECT_EQ(pl_map_count(nullptr), -1);
    EXPECT_EQ(pl_map_set(nullptr, map_val(1), map_val(1)), -1);
}

// A locked map that owns its values, hammered from several threads: readers
// copy under the mutex while writers replace and delete.
TEST_P(pl_map_backends, locked_map_with_owned_values)
{
    pl_map *m = new_map(GetParam(), PL_MAP_KEY_COPY | PL_MAP_VAL_COPY, 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                std::string k = "k" + std::to_string(i % 17);
                std::string v = "value-" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 5 == 4)
                    pl_map_del(m, k.c_str());
                else
                    ASSERT_EQ(pl_map_set(m, k.data(), v.data()), 0);
            }
        });
    }
    std::atomic<long> copies{0};
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (int i = 0; i < 17; i++) {
                std::string k = "k" + std::to_string(i);
                if (char *c = pl_map_get_copy(m, k.c_str())) {
                    EXPECT_EQ(strncmp(c, "value-", 6), 0);
                    os_free(c);
                    copies++;
                }
            }
        }
    });
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    EXPECT_LE(pl_map_count(m), 17);
    pl_map_free(m);
}

} // namespace
