#include "libpal/string/str_map.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"

TEST(str_map, modes_and_layouts)
{
    str_map m;
    str_map_init(&m, 0);
    EXPECT_EQ(m.mode, 0x40u);
    str_map_exit(&m);
    str_map_init(&m, 0x10000);
    EXPECT_EQ(m.mode, 0x10040u);
    str_map_exit(&m);
    str_map_init(&m, 0x401);
    EXPECT_EQ(m.mode, 0x401u);
    str_map_exit(&m);

    // mode 0x40: two entries for one key, the first value wins
    static const char *k = "a";
    char v1[] = "one", v2[] = "two";
    str_map *p = str_map_new(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(str_map_add(p, k, v1), 0);
    EXPECT_EQ(str_map_add(p, k, v2), 0);
    EXPECT_EQ(p->count, 2u);
    EXPECT_EQ(str_map_get(p, "a"), v1);
    EXPECT_EQ(str_map_key_at(p, 0), k); // the caller's key is kept, not copied
    EXPECT_EQ(str_map_key_at(p, 2), nullptr);
    EXPECT_EQ(str_map_val_at(p, 2), nullptr);
    EXPECT_EQ(str_map_del(p, "zz"), -1);
    EXPECT_EQ(str_map_free(p), 0);

    // inline key with an unaligned value pointer behind it
    p = str_map_new(0x1);
    char val[] = "v";
    for (const char *key : {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "ggggggg"})
        ASSERT_EQ(str_map_add(p, key, val), 0);
    for (uint32_t i = 0; i < p->count; ++i)
        EXPECT_EQ(str_map_val_at(p, i), val);
    EXPECT_STREQ(str_map_key_at(p, 6), "ggggggg");
    str_map_free(p);
}

TEST(str_map, unique_and_set)
{
    str_map *m = str_map_new(0x10201);
    EXPECT_EQ(str_map_add(m, "k", "1"), 0);
    EXPECT_EQ(str_map_add(m, "k", "2"), 0);
    EXPECT_EQ(m->count, 1u);
    EXPECT_STREQ(str_map_get(m, "k"), "1");
    EXPECT_EQ(str_map_set(m, "k", "3"), 0);
    EXPECT_STREQ(str_map_get(m, "k"), "3");
    str_map_free(m);

    // inline values: a value that does not grow stays in its entry
    m = str_map_new(0x10001);
    ASSERT_EQ(str_map_add(m, "x", "0"), 0);
    ASSERT_EQ(str_map_add(m, "k", "long value"), 0);
    void *entry = m->items[1];
    EXPECT_EQ(str_map_set(m, "k", "v"), 0);
    EXPECT_EQ(m->items[1], entry);
    EXPECT_STREQ(str_map_get(m, "k"), "v");
    EXPECT_EQ(str_map_set(m, "k", "a longer value than before"), 0);
    EXPECT_STREQ(str_map_key_at(m, 1), "k");
    EXPECT_STREQ(str_map_val_at(m, 1), "a longer value than before");
    // a value taken from the map itself
    EXPECT_EQ(str_map_set(m, "x", str_map_get(m, "k")), 0);
    EXPECT_STREQ(str_map_get(m, "x"), "a longer value than before");
    EXPECT_EQ(str_map_set(m, "k", str_map_get(m, "k") + 2), 0);
    EXPECT_STREQ(str_map_get(m, "k"), "longer value than before");
    EXPECT_EQ(str_map_set(m, "new", nullptr), 0);
    EXPECT_STREQ(str_map_get(m, "new"), "");
    str_map_free(m);
}

TEST(str_map, sorted)
{
    str_map *m = str_map_new(0x10001);
    for (const char *k : {"m", "c", "x", "a", "c"})
        str_map_add(m, k, k);
    str_map_set(m, "c", "first c");
    str_map_sort(m);
    EXPECT_TRUE(m->mode & 0x400);
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < m->count; ++i)
        keys.emplace_back(str_map_key_at(m, i));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "c", "m", "x"}));
    EXPECT_STREQ(str_map_val_at(m, 1), "first c"); // equal keys keep their order
    EXPECT_EQ(str_map_index(m, "c"), 1);
    EXPECT_EQ(str_map_index(m, "b"), -1);
    str_map_add(m, "b", "B");
    str_map_add(m, "zz", "Z");
    str_map_add(m, "0", "0");
    keys.clear();
    for (uint32_t i = 0; i < m->count; ++i)
        keys.emplace_back(str_map_key_at(m, i));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_STREQ(str_map_get(m, "b"), "B");
    str_map_free(m);

    // a sorted map of key pointers
    static const char *names[] = {"sdb", "loop0", "sda", "nvme0n1"};
    m = str_map_new(0x400);
    for (const char *n : names)
        str_map_add(m, n, n);
    EXPECT_STREQ(str_map_key_at(m, 0), "loop0");
    EXPECT_STREQ(str_map_get(m, "sda"), "sda");
    str_map_free(m);
}

TEST(str_map, array_helpers)
{
    char a[] = "b", b[] = "d", c[] = "a", d[] = "c";
    char *texts[] = {a, b, c, d};
    pl_sort_strs(texts, 4);
    EXPECT_STREQ(texts[0], "a");
    EXPECT_STREQ(texts[3], "d");
    EXPECT_EQ(str_map_bsearch_inline(texts, 4, "c"), 2);
    EXPECT_EQ(str_map_bsearch_inline(texts, 4, "e"), -1);

    struct rec {
        const char *key;
        int n;
    } r1{"y", 1}, r2{"x", 2}, r3{"z", 3};
    void *recs[] = {&r1, &r2, &r3};
    pl_sort_strs_ptr(recs, 3);
    EXPECT_EQ(static_cast<rec *>(recs[0])->n, 2);
    EXPECT_EQ(str_map_bsearch_ptr(recs, 3, "z"), 2);
    EXPECT_EQ(str_map_bsearch_ptr(recs, 3, "w"), -1);

    signed char bytes[] = {5, -3, 0, 127, -128};
    pl_sort_chars(bytes, 5);
    EXPECT_EQ(bytes[0], -128);
    EXPECT_EQ(bytes[4], 127);

    void *ptrs[] = {&r3, &r1, &r2};
    pl_sort_ptrs(ptrs, 3);
    EXPECT_TRUE(std::less<void *>()(ptrs[0], ptrs[1]) && std::less<void *>()(ptrs[1], ptrs[2]));
}

TEST(str_map, dump)
{
    log_capture cap;
    str_map *m = str_map_new(0x10001);
    str_map_add(m, "k", "v");
    str_map_dump(m);
    str_map_dump(nullptr);
    EXPECT_TRUE(cap.contains("str_map: count=1 mode=0x10001"));
    EXPECT_TRUE(cap.contains("  [0] k=[v]"));
    str_map_free(m);
}

// Random runs of add, set, del, get and sort against a model that keeps the
// entries in map order.
namespace {

void run_model(uint32_t mode, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> key_pool;
    for (int i = 0; i < 12; ++i)
        key_pool.push_back("k" + std::to_string(i * 7 % 12) + std::string(i % 4, 'x'));
    std::deque<std::string> val_store; // keeps unowned values alive
    auto new_value = [&](bool owned) -> char * {
        std::string v = "v" + std::to_string(rng() % 1000) + std::string(rng() % 20, 'y');
        if (owned) return os_strdup(v.c_str());
        val_store.push_back(v);
        return val_store.back().data();
    };

    str_map *m = str_map_new(mode);
    ASSERT_NE(m, nullptr);
    const bool owned = (m->mode & 0x20000) && !(m->mode & 0x10000);
    const bool unique = m->mode & 0x200;
    std::vector<std::pair<std::string, std::string>> model;
    bool model_sorted = m->mode & 0x400;
    auto find = [&](const std::string &k) {
        return std::find_if(model.begin(), model.end(), [&](auto &e) { return e.first == k; });
    };
    auto model_insert = [&](const std::string &k, const std::string &v) {
        if (!model_sorted) {
            model.emplace_back(k, v);
            return;
        }
        auto at = std::upper_bound(model.begin(), model.end(), k,
                                   [](const std::string &a, auto &e) { return a < e.first; });
        model.insert(at, {k, v});
    };

    for (int step = 0; step < 2000; ++step) {
        const std::string &k = key_pool[rng() % key_pool.size()];
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2: { // add
            char *v = new_value(owned);
            bool present = find(k) != model.end();
            ASSERT_EQ(str_map_add(m, k.c_str(), v), 0);
            if (unique && present) {
                if (owned) os_free(v);
            } else {
                model_insert(k, v);
            }
            break;
        }
        case 3:
        case 4: { // set
            char *v = new_value(owned);
            auto it = find(k);
            std::string text = v;
            ASSERT_EQ(str_map_set(m, k.c_str(), v), 0);
            if (it != model.end())
                it->second = text;
            else
                model_insert(k, text);
            break;
        }
        case 5: { // set with the value the map already holds
            auto it = find(k);
            if (it == model.end()) break;
            char *held = str_map_get(m, k.c_str());
            ASSERT_NE(held, nullptr);
            ASSERT_EQ(str_map_set(m, k.c_str(), held), 0);
            break;
        }
        case 6:
        case 7: { // del
            auto it = find(k);
            ASSERT_EQ(str_map_del(m, k.c_str()), it == model.end() ? -1 : 0);
            if (it != model.end()) model.erase(it);
            break;
        }
        case 8: { // get
            auto it = find(k);
            char *v = str_map_get(m, k.c_str());
            if (it == model.end()) {
                ASSERT_EQ(v, nullptr);
            } else {
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(std::string(v), it->second);
            }
            break;
        }
        case 9:
            if (rng() % 20) break;
            str_map_sort(m);
            std::stable_sort(model.begin(), model.end(),
                             [](auto &a, auto &b) { return a.first < b.first; });
            model_sorted = true;
            break;
        }
        ASSERT_EQ(m->count, model.size()) << "step " << step;
        for (uint32_t i = 0; i < m->count; ++i) {
            if (strcmp(str_map_key_at(m, i), model[i].first.c_str()) != 0 ||
                strcmp(str_map_val_at(m, i), model[i].second.c_str()) != 0)
                FAIL() << "step " << step << " index " << i << ": " << str_map_key_at(m, i) << "="
                       << str_map_val_at(m, i) << " model " << model[i].first << "="
                       << model[i].second;
        }
    }
    // the keys agree with an ordered model as well
    if (model_sorted) {
        std::multimap<std::string, std::string> mm;
        for (auto &e : model)
            mm.emplace(e.first, e.second);
        uint32_t i = 0;
        for (auto &e : mm) {
            ASSERT_EQ(std::string(str_map_key_at(m, i)), e.first);
            ASSERT_EQ(std::string(str_map_val_at(m, i)), e.second);
            ++i;
        }
    }
    str_map_free(m);
}

} // namespace

TEST(str_map, agrees_with_model)
{
    for (uint32_t mode : {0x0u, 0x401u, 0x10001u, 0x10301u, 0x20000u, 0x20001u, 0x20401u, 0x201u})
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << mode << " seed " << seed);
            run_model(mode, seed);
            if (HasFatalFailure()) return;
        }
}
