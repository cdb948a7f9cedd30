#include "libpal/utils/avl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/utils/pl_map.h"

namespace {

void *P(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

avl_tree *tree_with(uint32_t flags, pl_release_fn value_free = nullptr)
{
    pl_map_param p{};
    p.type = PL_MAP_AVL;
    p.flags = flags;
    p.value_free = value_free;
    return avl_new(&p);
}

TEST(avl, random_model_against_std_map)
{
    std::mt19937 rng(3);
    avl_tree *a = avl_new(nullptr);
    ASSERT_NE(a, nullptr);
    std::map<uintptr_t, uintptr_t> ref;
    for (int op = 0; op < 100000; op++) {
        uintptr_t k = rng() % 5000 + 1;
        switch (rng() % 3) {
        case 0: {
            uintptr_t v = rng();
            bool added = ref.count(k) == 0;
            ASSERT_EQ(avl_put_ex(a, P(k), P(v)), added ? 1 : 0);
            ref[k] = v;
            break;
        }
        case 1:
            ASSERT_EQ(avl_del(a, P(k)), ref.erase(k) == 1);
            break;
        default: {
            auto it = ref.find(k);
            ASSERT_EQ(avl_get_value(a, P(k)), it == ref.end() ? nullptr : P(it->second));
        }
        }
        ASSERT_EQ(avl_count(a), ref.size());
        if (op < 3000 || op % 499 == 0) {
            ASSERT_TRUE(avl_check(a)) << "after op " << op;
        }
    }
    ASSERT_TRUE(avl_check(a));
    avl_iter it;
    auto r = ref.begin();
    for (avl_iter_first(&it, a, 0); it.node != nullptr; avl_iter_next(&it), ++r) {
        ASSERT_NE(r, ref.end());
        ASSERT_EQ(it.key, P(r->first));
        ASSERT_EQ(it.value, P(r->second));
    }
    EXPECT_EQ(r, ref.end());
    avl_exit(a);
}

TEST(avl, ascending_insert_stays_balanced)
{
    avl_tree *a = avl_new(nullptr);
    for (uintptr_t k = 1; k <= 1000; k++) {
        ASSERT_TRUE(avl_put(a, P(k), P(k)));
        ASSERT_TRUE(avl_check(a)) << k;
    }
    for (uintptr_t k = 1000; k >= 1; k -= 2) {
        ASSERT_TRUE(avl_del(a, P(k)));
        ASSERT_TRUE(avl_check(a)) << k;
    }
    EXPECT_EQ(avl_count(a), 500u);
    avl_exit(a);
}

std::vector<std::string> run_sort(const std::filesystem::path &file, const char *opts)
{
    std::string cmd = std::string("LC_ALL=C sort ") + opts + " '" + file.string() + "'";
    FILE *f = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    if (f != nullptr)
        pclose(f);
    return out;
}

// Copied string keys iterate in the byte order that sort(1) gives under LC_ALL=C.
TEST(avl, iteration_matches_sort)
{
    auto dir = std::filesystem::temp_directory_path() /
               ("avl_sort_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    auto file = dir / "keys.txt";
    std::mt19937 rng(4);
    avl_tree *a = tree_with(PL_MAP_KEY_COPY);
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 3000; i++) {
            std::string k;
            int n = 1 + rng() % 8;
            for (int j = 0; j < n; j++) {
                // printable ASCII and high bytes, no newline
                unsigned c = rng() % 2 ? 0x21 + rng() % 94 : 0x80 + rng() % 128;
                k.push_back(static_cast<char>(c));
            }
            if (i % 7 == 0)
                k = "dup";
            out << k << '\n';
            avl_put(a, k.data(), nullptr); // the tree copies the key
        }
    }
    std::vector<std::string> asc, desc;
    avl_iter it;
    for (avl_iter_first(&it, a, 0); it.node != nullptr; avl_iter_next(&it))
        asc.emplace_back(static_cast<char *>(it.key));
    for (avl_iter_first(&it, a, 1); it.node != nullptr; avl_iter_next(&it))
        desc.emplace_back(static_cast<char *>(it.key));
    EXPECT_EQ(asc, run_sort(file, "-u"));
    EXPECT_EQ(desc, run_sort(file, "-ru"));
    EXPECT_EQ(asc.size(), avl_count(a));
    avl_exit(a);
    std::filesystem::remove_all(dir);
}

TEST(avl, deletion_picks_predecessor_or_successor_by_balance)
{
    struct row {
        std::vector<uintptr_t> keys;
        uintptr_t del;
        uintptr_t new_root;
    };
    const row rows[] = {
        {{2, 1, 3, 4}, 2, 3}, // balance +1: successor
        {{2, 1, 3}, 2, 1},    // balance 0: predecessor
        {{3, 2, 4, 1}, 3, 2}, // balance -1: predecessor
    };
    for (const row &r : rows) {
        avl_tree *a = avl_new(nullptr);
        for (uintptr_t k : r.keys)
            avl_put(a, P(k), P(k));
        ASSERT_TRUE(avl_del(a, P(r.del)));
        EXPECT_EQ(a->root->key, P(r.new_root));
        EXPECT_TRUE(avl_check(a));
        EXPECT_FALSE(avl_del(a, P(r.del)));
        avl_exit(a);
    }
}

int g_value_frees;
void count_free(void *user, void *value)
{
    g_value_frees++;
    os_free(value);
}

TEST(avl, replace_makes_the_new_copy_before_releasing_the_old)
{
    // Copied keys: the stored key is a fresh copy of the new key text.
    avl_tree *a = tree_with(PL_MAP_KEY_COPY | PL_MAP_VAL_COPY);
    char k1[8] = "k", v1[8] = "one";
    EXPECT_TRUE(avl_put(a, k1, v1));
    avl_node *n = avl_find_node(a, "k");
    void *first_key = n->key;
    EXPECT_NE(first_key, static_cast<void *>(k1));
    EXPECT_FALSE(avl_put(a, const_cast<char *>("k"), const_cast<char *>("two")));
    EXPECT_STREQ(static_cast<char *>(avl_get_value(a, "k")), "two");
    // Setting the value it already holds: the copy is read before the release.
    EXPECT_EQ(avl_put_ex(a, const_cast<char *>("k"), avl_get_value(a, "k")), 0);
    EXPECT_STREQ(static_cast<char *>(avl_get_value(a, "k")), "two");
    avl_exit(a);

    // Owned values: the same pointer set again stays alive.
    for (uint32_t flags : {PL_MAP_VAL_OWN, PL_MAP_VAL_FREE}) {
        g_value_frees = 0;
        avl_tree *o = tree_with(flags, count_free);
        char *v = os_strdup("value");
        EXPECT_EQ(avl_put_ex(o, P(1), v), 1);
        EXPECT_EQ(avl_put_ex(o, P(1), v), 0);
        EXPECT_STREQ(static_cast<char *>(avl_get_value(o, P(1))), "value");
        EXPECT_EQ(avl_put_ex(o, P(1), os_strdup("other")), 0); // old one released
        EXPECT_EQ(g_value_frees, flags == PL_MAP_VAL_FREE ? 1 : 0);
        EXPECT_TRUE(avl_del(o, P(1)));
        avl_exit(o);
    }

    // Neither flag: values stay the caller's.
    avl_tree *u = tree_with(0);
    char mine[4] = "x";
    avl_put(u, P(1), mine);
    avl_put(u, P(1), nullptr);
    avl_del(u, P(1));
    EXPECT_STREQ(mine, "x");
    avl_exit(u);
}

TEST(avl, set_counts_uses)
{
    avl_set *s = avl_set_new(nullptr);
    EXPECT_TRUE(avl_set_add(s, P(9)));
    EXPECT_TRUE(avl_set_add(s, P(9)));
    EXPECT_EQ(avl_set_find_node(s, P(9))->count, 2u);
    EXPECT_EQ(avl_set_count(s), 1u);
    EXPECT_EQ(avl_set_adds(s), 2u);
    EXPECT_TRUE(avl_set_unref(s, P(9)));
    EXPECT_EQ(avl_set_find_node(s, P(9))->count, 1u);
    EXPECT_TRUE(avl_set_unref(s, P(9)));
    EXPECT_EQ(avl_set_find(s, P(9)), nullptr);
    EXPECT_FALSE(avl_set_unref(s, P(9)));
    EXPECT_FALSE(avl_set_add(s, nullptr));
    EXPECT_FALSE(avl_set_del(s, nullptr));
    EXPECT_EQ(avl_set_count(s), 0u);
    EXPECT_EQ(avl_set_adds(s), 2u);
    for (uintptr_t k = 1; k <= 300; k++)
        avl_set_add(s, P(k * 7 % 307));
    EXPECT_TRUE(avl_set_check(s));
    avl_iter it;
    uintptr_t prev = 1000;
    size_t n = 0;
    for (avl_set_iter_first(&it, s, 1); it.node != nullptr; avl_set_iter_next(&it), n++) {
        EXPECT_LT(reinterpret_cast<uintptr_t>(it.key), prev);
        prev = reinterpret_cast<uintptr_t>(it.key);
        EXPECT_EQ(it.count, 1u);
    }
    EXPECT_EQ(n, 300u);
    avl_set_exit(s);

    pl_map_param p{};
    p.flags = PL_MAP_KEY_COPY;
    avl_set *c = avl_set_new(&p);
    char buf[8] = "abc";
    char *stored = static_cast<char *>(avl_set_add_get(c, buf));
    EXPECT_NE(stored, buf);
    EXPECT_STREQ(stored, "abc");
    EXPECT_TRUE(avl_set_del(c, "abc"));
    avl_set_exit(c);
}

TEST(avl, empty_tree_and_refused_ownership)
{
    avl_tree *a = avl_new(nullptr);
    avl_iter it;
    avl_iter_first(&it, a, 1);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_TRUE(avl_check(a));
    avl_exit(a);
    EXPECT_EQ(tree_with(PL_MAP_KEY_OWN), nullptr);
    avl_tree *b = tree_with(PL_MAP_KEY_OWN | PL_MAP_KEY_COPY);
    EXPECT_NE(b, nullptr);
    avl_exit(b);
}

} // namespace
