#include "libpal/utils/dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem.h"

namespace {

void *dict_val(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

uint32_t bucket8(uintptr_t key)
{
    return hash_murmur2(&key, sizeof key) & 7;
}

TEST(dict, grows_at_the_load_limit)
{
    dict *d = dict_new_flags(PL_MAP_KEY_COPY);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 8u);
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(dict_put(d, const_cast<char *>(std::to_string(i).c_str()), dict_val(i)), 0);
    EXPECT_EQ(d->size, 8u);
    ASSERT_EQ(dict_put(d, const_cast<char *>("6"), dict_val(6)), 0);
    EXPECT_EQ(d->size, 32u);
    for (int i = 7; i <= 21; i++)
        ASSERT_EQ(dict_put(d, const_cast<char *>(std::to_string(i).c_str()), dict_val(i)), 0);
    EXPECT_EQ(d->size, 32u);
    EXPECT_EQ(d->fill, 21u);
    ASSERT_EQ(dict_put(d, const_cast<char *>("22"), dict_val(22)), 0);
    EXPECT_EQ(d->size, 128u);
    for (int i = 1; i <= 22; i++)
        EXPECT_EQ(dict_get(d, std::to_string(i).c_str(), nullptr), dict_val(i));
    EXPECT_EQ(dict_count(d), 22u);
    dict_exit(d);
}

TEST(dict, next_walks_live_buckets)
{
    uintptr_t k2 = 0, k5 = 0;
    for (uintptr_t k = 1; k2 == 0 || k5 == 0; k++) {
        if (k2 == 0 && bucket8(k) == 2)
            k2 = k;
        else if (k5 == 0 && bucket8(k) == 5)
            k5 = k;
    }
    dict *d = dict_new_flags(0);
    ASSERT_EQ(dict_put(d, dict_val(k5), dict_val(55)), 0);
    ASSERT_EQ(dict_put(d, dict_val(k2), dict_val(22)), 0);
    void *key = dict_val(1), *value = dict_val(1);
    EXPECT_EQ(dict_next(d, 0, &key, &value), 3);
    EXPECT_EQ(key, dict_val(k2));
    EXPECT_EQ(value, dict_val(22));
    EXPECT_EQ(dict_next(d, 3, &key, &value), 6);
    EXPECT_EQ(key, dict_val(k5));
    EXPECT_EQ(dict_next(d, 6, &key, &value), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(dict_next(d, -1, &key, &value), -1);
    EXPECT_EQ(dict_next(nullptr, 0, &key, &value), -1);
    dict_exit(d);
}

TEST(dict, text_keys_by_content_opaque_keys_by_value)
{
    char a[8] = "same", b[8] = "same";
    dict *t = dict_new_flags(PL_MAP_KEY_STR);
    ASSERT_EQ(dict_put(t, a, dict_val(1)), 0);
    ASSERT_EQ(dict_put(t, b, dict_val(2)), 0);
    EXPECT_EQ(dict_count(t), 1u);
    EXPECT_EQ(dict_get(t, a, nullptr), dict_val(2));
    dict_exit(t);

    dict *o = dict_new_flags(0);
    ASSERT_EQ(dict_put(o, a, dict_val(1)), 0);
    ASSERT_EQ(dict_put(o, b, dict_val(2)), 0);
    EXPECT_EQ(dict_count(o), 2u);
    EXPECT_EQ(dict_get(o, a, nullptr), dict_val(1));
    // Opaque keys that are not strings at all, and keys equal in their low half.
    ASSERT_EQ(dict_put(o, dict_val(0x100000000ull), dict_val(3)), 0);
    ASSERT_EQ(dict_put(o, dict_val(0x200000000ull), dict_val(4)), 0);
    EXPECT_EQ(dict_get(o, dict_val(0x100000000ull), nullptr), dict_val(3));
    EXPECT_EQ(dict_get(o, dict_val(0x300000000ull), dict_val(9)), dict_val(9));
    dict_exit(o);
}

TEST(dict, refuses_marker_keys)
{
    dict *d = dict_new_flags(0);
    EXPECT_EQ(dict_put(d, nullptr, dict_val(1)), -1);
    EXPECT_EQ(dict_put(d, dict_val(UINTPTR_MAX), dict_val(1)), -1);
    EXPECT_EQ(dict_del(d, dict_val(UINTPTR_MAX)), -1);
    EXPECT_EQ(dict_get(d, dict_val(UINTPTR_MAX), dict_val(7)), dict_val(7));
    EXPECT_EQ(dict_count(d), 0u);
    EXPECT_EQ(d->fill, 0u);
    dict_exit(d);
}

TEST(dict, deleted_bucket_is_reused_and_churn_stays_small)
{
    dict *d = dict_new_flags(0);
    ASSERT_EQ(dict_put(d, dict_val(1), dict_val(1)), 0);
    ASSERT_EQ(dict_put(d, dict_val(2), dict_val(2)), 0);
    auto bucket_of = [d](void *k) {
        void *key, *value;
        for (int32_t i = dict_next(d, 0, &key, &value); i > 0; i = dict_next(d, i, &key, &value))
            if (key == k)
                return i - 1;
        return -1;
    };
    int32_t b1 = bucket_of(dict_val(1));
    EXPECT_EQ(dict_del(d, dict_val(1)), 0);
    EXPECT_EQ(dict_count(d), 1u);
    EXPECT_EQ(d->fill, 2u);
    EXPECT_EQ(dict_del(d, dict_val(1)), -1);
    ASSERT_EQ(dict_put(d, dict_val(1), dict_val(11)), 0); // same probe path: the deleted bucket
    EXPECT_EQ(d->fill, 3u);                 // a reused bucket counts as filled
    EXPECT_EQ(dict_get(d, dict_val(1), nullptr), dict_val(11));
    EXPECT_EQ(bucket_of(dict_val(1)), b1);
    dict_exit(d);

    dict *c = dict_new_flags(0);
    uint32_t max_size = 0;
    for (uintptr_t i = 1; i <= 200000; i++) {
        ASSERT_EQ(dict_put(c, dict_val(i), dict_val(i)), 0);
        if (i > 3) {
            ASSERT_EQ(dict_del(c, dict_val(i - 3)), 0);
        }
        max_size = std::max(max_size, c->size);
        ASSERT_LT(c->fill * 3, c->size * 2);
    }
    EXPECT_EQ(dict_count(c), 3u);
    EXPECT_LE(max_size, 32u);
    EXPECT_EQ(dict_get(c, dict_val(200000), nullptr), dict_val(200000));
    EXPECT_EQ(dict_get(c, dict_val(199997), nullptr), nullptr);
    dict_exit(c);
}


TEST(dict, random_model_with_text_keys)
{
    std::mt19937 rng(1);
    dict *d = dict_new_flags(PL_MAP_KEY_COPY);
    std::unordered_map<std::string, uintptr_t> ref;
    for (int op = 0; op < 200000; op++) {
        std::string k = "key" + std::to_string(rng() % 3000);
        switch (rng() % 3) {
        case 0: {
            uintptr_t v = rng() | 1;
            ASSERT_EQ(dict_put(d, const_cast<char *>(k.c_str()), dict_val(v)), 0);
            ref[k] = v;
            break;
        }
        case 1:
            ASSERT_EQ(dict_del(d, k.c_str()), ref.erase(k) ? 0 : -1);
            break;
        default: {
            auto it = ref.find(k);
            ASSERT_EQ(dict_get(d, k.c_str(), nullptr), it == ref.end() ? nullptr : dict_val(it->second));
        }
        }
        ASSERT_EQ(dict_count(d), ref.size());
    }
    size_t walked = 0;
    void *key, *value;
    for (int32_t i = dict_next(d, 0, &key, &value); i > 0; i = dict_next(d, i, &key, &value)) {
        walked++;
        ASSERT_EQ(dict_val(ref.at(static_cast<char *>(key))), value);
    }
    EXPECT_EQ(walked, ref.size());

    dict_key_node *list = nullptr;
    EXPECT_EQ(dict_get_key_list(d, &list), -1);
    size_t listed = 0;
    while (list != nullptr) {
        EXPECT_EQ(ref.count(list->key), 1u);
        dict_key_node *next = list->next;
        os_free(list->key);
        os_free(list);
        list = next;
        listed++;
    }
    EXPECT_EQ(listed, ref.size());
    dict_exit(d);
}

TEST(dict, random_model_with_pointer_keys_colliding_in_low_bits)
{
    std::mt19937 rng(2);
    dict *d = dict_new_flags(0);
    dict_set *s = dict_set_new(nullptr);
    std::unordered_map<uintptr_t, uintptr_t> ref;
    std::unordered_map<uintptr_t, uint64_t> refset;
    for (int op = 0; op < 200000; op++) {
        uintptr_t k = (static_cast<uintptr_t>(rng() % 3000 + 1) << 32) | 0x1234u;
        switch (rng() % 4) {
        case 0: {
            uintptr_t v = rng();
            ASSERT_EQ(dict_put(d, dict_val(k), dict_val(v)), 0);
            ref[k] = v;
            dict_set_entry *e = nullptr;
            ASSERT_EQ(dict_set_add_ref(s, dict_val(k), &e), 0);
            ASSERT_EQ(e->count, ++refset[k]);
            break;
        }
        case 1:
            ASSERT_EQ(dict_del(d, dict_val(k)), ref.erase(k) ? 0 : -1);
            if (refset.count(k) == 0) {
                ASSERT_EQ(dict_set_unref(s, dict_val(k)), -1);
            } else {
                if (--refset[k] == 0)
                    refset.erase(k);
                ASSERT_EQ(dict_set_unref(s, dict_val(k)), 0);
            }
            break;
        default: {
            auto it = ref.find(k);
            ASSERT_EQ(dict_get(d, dict_val(k), dict_val(1)), it == ref.end() ? dict_val(1) : dict_val(it->second));
            ASSERT_EQ(dict_set_has(s, dict_val(k)), refset.count(k) == 1);
        }
        }
        ASSERT_EQ(dict_count(d), ref.size());
        ASSERT_EQ(dict_set_count(s), refset.size());
    }
    void *key;
    uint64_t count;
    size_t walked = 0;
    for (int32_t i = dict_set_next(s, 0, &key, &count); i > 0; i = dict_set_next(s, i, &key, &count)) {
        walked++;
        ASSERT_EQ(refset.at(reinterpret_cast<uintptr_t>(key)), count);
    }
    EXPECT_EQ(walked, refset.size());
    dict_exit(d);
    dict2_exit(s);
}

TEST(dict_set, counts_and_removal)
{
    dict_set *s = dict_set_new(nullptr);
    dict_set_entry *e = nullptr;
    ASSERT_EQ(dict_set_add_ref(s, dict_val(5), &e), 0);
    ASSERT_EQ(dict_set_add_ref(s, dict_val(5), &e), 0);
    EXPECT_EQ(e->count, 2u);
    EXPECT_EQ(dict_set_unref(s, dict_val(5)), 0);
    EXPECT_TRUE(dict_set_has(s, dict_val(5)));
    EXPECT_EQ(dict_set_find(s, dict_val(5)), dict_val(5));
    EXPECT_EQ(dict_set_add(s, dict_val(5)), 0);
    EXPECT_EQ(dict_set_del(s, dict_val(5)), 0); // whatever the count
    EXPECT_FALSE(dict_set_has(s, dict_val(5)));
    EXPECT_EQ(dict_set_del(s, dict_val(5)), -1);
    EXPECT_EQ(dict_set_unref(s, dict_val(5)), -1);
    dict2_exit(s);

    pl_map_param p{};
    p.flags = PL_MAP_KEY_COPY;
    dict_set *c = dict_set_new(&p);
    char buf[8] = "abc";
    char *stored = static_cast<char *>(dict_set_add_get(c, buf));
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, buf);
    EXPECT_EQ(dict_set_add_get(c, const_cast<char *>("abc")), stored);
    dict2_exit(c);
}

TEST(dict_death, null_record_stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dict_exit(nullptr), "d!=NULL");
    EXPECT_DEATH(dict2_exit(nullptr), "d!=NULL");
    dict_key_node *list;
    EXPECT_DEATH(dict_get_key_list(nullptr, &list), "d!=NULL");
}

} // namespace
