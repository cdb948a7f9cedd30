#include "libpal/basic/pl_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_fail.h"

namespace
{

struct rec12 {
    char tag;
    char pad[3];
    int32_t a, b;
};

rec12 R(char t)
{
    rec12 r{};
    r.tag = t;
    r.a = t * 3;
    r.b = -t;
    return r;
}

std::string tags(const pl_array *a)
{
    std::string s;
    for (uint32_t i = 0; i < a->count; i++)
        s += static_cast<const rec12 *>(pl_array_get(a, i))->tag;
    return s;
}

pl_array *make(const char *t, uint32_t cap = 8)
{
    pl_array *a = pl_array_new(cap, sizeof(rec12));
    for (; *t; t++) {
        rec12 r = R(*t);
        EXPECT_EQ(pl_array_add(a, &r), 0);
    }
    return a;
}

// Every byte of the storage from count to capacity + 1 items reads zero.
bool tail_zero(const pl_array *a)
{
    const char *p = static_cast<const char *>(a->data);
    for (size_t i = static_cast<size_t>(a->count) * a->item_size;
         i < (static_cast<size_t>(a->capacity) + 1) * a->item_size; i++)
        if (p[i] != 0) return false;
    return true;
}

} // namespace

TEST(pl_array, growth)
{
    pl_array *a = pl_array_new(8, 4);
    ASSERT_NE(a, nullptr);
    for (int32_t i = 0; i < 8; i++)
        ASSERT_EQ(pl_array_add(a, &i), 0);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_TRUE(tail_zero(a));
    int32_t x = 8;
    ASSERT_EQ(pl_array_add(a, &x), 0);
    EXPECT_EQ(a->capacity, 16u); // storage of 17 items
    EXPECT_TRUE(tail_zero(a));
    pl_array_free(a);

    // Capacity 0 is taken as 1 and grows like any other.
    pl_array *z = pl_array_new(0, 12);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->capacity, 1u);
    for (char c = 'a'; c <= 'k'; c++) {
        rec12 r = R(c);
        ASSERT_EQ(pl_array_add(z, &r), 0);
        EXPECT_TRUE(tail_zero(z));
    }
    EXPECT_EQ(tags(z), "abcdefghijk");
    EXPECT_EQ(z->capacity, 16u);
    rec12 *p = static_cast<rec12 *>(pl_array_alloc(z));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tag, 0);
    EXPECT_EQ(p->a, 0);
    pl_array_free(z);
    pl_array_free(nullptr);
    EXPECT_EQ(pl_array_new(4, 0), nullptr);
}

TEST(pl_array, insert_remove_find)
{
    pl_array *a = make("ABC");
    rec12 x = R('X');
    EXPECT_EQ(pl_array_insert(a, 1, &x), 0);
    EXPECT_EQ(tags(a), "AXBC");
    EXPECT_EQ(pl_array_insert(a, 4, &x), 0);
    EXPECT_EQ(tags(a), "AXBCX");
    EXPECT_EQ(pl_array_insert(a, 6, &x), -1);
    EXPECT_EQ(pl_array_find(a, &x), 1);
    EXPECT_EQ(pl_array_count_of(a, &x), 2u);
    rec12 y = R('X');
    y.b = 0; // same tag, other bytes: not equal
    EXPECT_EQ(pl_array_find(a, &y), -1);
    EXPECT_EQ(pl_array_remove(a, &x), 1);
    EXPECT_EQ(pl_array_remove(a, &y), -1);
    EXPECT_EQ(tags(a), "ABCX");
    EXPECT_EQ(static_cast<rec12 *>(pl_array_get(a, 2))->a, 'C' * 3);
    EXPECT_EQ(pl_array_get(a, 4), nullptr);
    EXPECT_EQ(pl_array_get(a, UINT32_MAX), nullptr);

    EXPECT_EQ(pl_array_remove_at(a, UINT32_MAX), 0);
    EXPECT_EQ(tags(a), "ABC");
    EXPECT_TRUE(tail_zero(a));
    EXPECT_EQ(pl_array_remove_at(a, 3), -1);
    EXPECT_EQ(tags(a), "ABC");
    pl_array_reverse(a);
    EXPECT_EQ(tags(a), "CBA");
    EXPECT_EQ(static_cast<rec12 *>(pl_array_get(a, 0))->b, -'C');
    pl_array_clear(a);
    EXPECT_EQ(a->count, 0u);
    EXPECT_TRUE(tail_zero(a));
    EXPECT_EQ(pl_array_remove_at(a, 0), 0);
    EXPECT_EQ(pl_array_remove_range(a, 5, 1), 0);
    pl_array_free(a);
}

TEST(pl_array, remove_range)
{
    struct {
        uint32_t index, n;
        int32_t rc;
        const char *want;
    } cases[] = {{1, UINT32_MAX, 0, "A"}, {1, 2, 0, "AD"},    {0, 4, 0, ""},
                 {3, 7, 0, "ABC"},        {4, 1, -1, "ABCD"}, {0, 0, 0, "ABCD"}};
    for (auto &c : cases) {
        pl_array *a = make("ABCD");
        EXPECT_EQ(pl_array_remove_range(a, c.index, c.n), c.rc);
        EXPECT_EQ(tags(a), c.want);
        EXPECT_TRUE(tail_zero(a));
        pl_array_free(a);
    }
}

TEST(pl_array, sort_and_search)
{
    pl_array *a = pl_array_new(4, sizeof(int32_t));
    for (int32_t v : {5, -3, 9, 0, 7})
        pl_array_add(a, &v);
    ASSERT_EQ(pl_array_sort(a, cmp_int_p), 0);
    const int32_t *d = static_cast<const int32_t *>(a->data);
    EXPECT_EQ(d[0], -3);
    EXPECT_EQ(d[4], 9);
    EXPECT_EQ(pl_array_bsearch(a, pl_val_i32(7), cmp2_find_int), 3);
    EXPECT_EQ(pl_array_bsearch(a, pl_val_i32(6), cmp2_find_int), -1);
    pl_array_free(a);
}

TEST(pl_array, failures_leave_it_unchanged)
{
    for (uint64_t n : {1u, 2u}) {
        alloc_fail nomem(n);
        EXPECT_EQ(pl_array_new(8, 4), nullptr);
    }
    pl_array *a = make("ABCDEFGH");
    void *data = a->data;
    {
        alloc_fail nomem(1);
        rec12 x = R('X');
        EXPECT_EQ(pl_array_add(a, &x), -1);
        EXPECT_EQ(pl_array_alloc(a), nullptr);
        EXPECT_EQ(pl_array_insert(a, 0, &x), -1);
    }
    EXPECT_EQ(a->data, data);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(tags(a), "ABCDEFGH");
    pl_array_free(a);

    // Sizes that overflow are refused before anything is allocated.
    alloc_fail count;
    EXPECT_EQ(pl_array_new(UINT32_MAX, 1), nullptr);
    char item[8] = {};
    pl_array fake{item, 0x80000000u, 0x80000000u, 1};
    EXPECT_EQ(pl_array_add(&fake, item), -1);
    EXPECT_EQ(alloc_fail::calls(), 0u);
}

// ---- pl_parray ----------------------------------------------------------------

TEST(pl_parray, push_remove_reserve)
{
    int obj[6];
    pl_parray p{};
    ASSERT_EQ(pl_parray_init_def(&p), 0);
    EXPECT_EQ(p.capacity, 16u);
    uint32_t idx = 99;
    EXPECT_EQ(pl_parray_push_idx(&p, &obj[0], &idx), 0);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(pl_parray_push_idx(&p, &obj[0], &idx), 0); // no once rule: stored twice
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(pl_parray_push(&p, &obj[1]), 0);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(pl_parray_find(&p, &obj[1]), 2);
    EXPECT_EQ(pl_parray_find(&p, &obj[5]), -1);
    void *out = nullptr;
    EXPECT_EQ(pl_parray_remove_at(&p, 3, &out), -1);
    EXPECT_EQ(pl_parray_remove_at(&p, 1, &out), 0);
    EXPECT_EQ(out, &obj[0]);
    EXPECT_EQ(pl_parray_remove(&p, &obj[0]), 0);
    EXPECT_EQ(pl_parray_remove(&p, &obj[0]), -1);
    EXPECT_EQ(pl_parray_get(&p, 0), &obj[1]);
    EXPECT_EQ(pl_parray_get(&p, 1), nullptr);
    EXPECT_EQ(pl_parray_set(&p, 0, &obj[2]), 0);
    EXPECT_EQ(pl_parray_set(&p, 1, &obj[2]), -1);
    EXPECT_EQ(pl_parray_get(&p, 0), &obj[2]);
    EXPECT_EQ(pl_parray_remove_at2(&p, 0), 0);
    EXPECT_EQ(pl_parray_remove_at2(&p, 0), -1); // empty

    EXPECT_EQ(pl_parray_reserve(&p, 16), -1);
    EXPECT_EQ(p.capacity, 16u);
    EXPECT_EQ(pl_parray_reserve(&p, 40), 0);
    EXPECT_EQ(p.capacity, 40u);
    for (int i = 0; i < 41; i++)
        ASSERT_EQ(pl_parray_push(&p, &obj[i % 6]), 0);
    EXPECT_EQ(p.capacity, 80u);
    EXPECT_EQ(pl_parray_remove_head(&p, 40), 0);
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(pl_parray_get(&p, 0), &obj[40 % 6]);
    EXPECT_EQ(pl_parray_remove_head(&p, UINT32_MAX), 0);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(pl_parray_remove_head(&p, 3), 0);
    pl_parray_push(&p, &obj[0]);
    EXPECT_EQ(pl_parray_clear(&p), 0);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(p.items[0], nullptr);
    EXPECT_EQ(pl_parray_reset(&p), 0);
    EXPECT_EQ(p.capacity, 16u);
    pl_parray_exit(&p);
    EXPECT_EQ(p.items, nullptr);
}

TEST(pl_parray, once_mode_and_failures)
{
    int obj[2];
    pl_parray p{};
    p.mode = PL_PARRAY_ONCE;
    ASSERT_EQ(pl_parray_init(&p, 2), 0);
    EXPECT_EQ(p.capacity, 2u);
    uint32_t idx = 7;
    EXPECT_EQ(pl_parray_push_idx(&p, &obj[0], &idx), 0);
    EXPECT_EQ(idx, 0u);
    idx = 7;
    EXPECT_EQ(pl_parray_push_idx(&p, &obj[0], &idx), 0);
    EXPECT_EQ(idx, 7u); // untouched
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(pl_parray_push(&p, &obj[1]), 0);
    {
        alloc_fail nomem(1);
        EXPECT_EQ(pl_parray_push(&p, nullptr), -1); // full: cannot grow
        EXPECT_EQ(pl_parray_reserve(&p, 10), -1);
    }
    EXPECT_EQ(p.count, 2u);
    EXPECT_EQ(p.capacity, 2u);
    pl_parray_exit(&p);

    pl_parray q{};
    alloc_fail nomem(1);
    EXPECT_EQ(pl_parray_init(&q, 0), -1);
    EXPECT_EQ(q.items, nullptr);
}

TEST(pl_parray, locked_array_shared_by_threads)
{
    pl_parray p{};
    p.locked = 1;
    ASSERT_EQ(pl_parray_init_def(&p), 0);
    ASSERT_NE(p.lock, nullptr);
    static int objs[4][1000];
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++)
                pl_parray_push(&p, &objs[t][i]);
            for (int i = 0; i < 500; i++)
                pl_parray_remove(&p, &objs[t][i]);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(p.count, 2000u);
    for (int t = 0; t < 4; t++)
        EXPECT_GE(pl_parray_find(&p, &objs[t][999]), 0);
    pl_parray_exit(&p);
    EXPECT_EQ(p.lock, nullptr);
}

// ---- pl_slot_array --------------------------------------------------------------

TEST(pl_slot_array, slots_are_reused_and_stay_put)
{
    int obj[40];
    pl_slot_array s{};
    ASSERT_EQ(pl_slot_array_init(&s), 0);
    EXPECT_EQ(s.capacity, 16u);
    uint32_t i0, i1, i2, i3;
    EXPECT_EQ(pl_slot_array_add_idx(&s, &obj[0], &i0), 0);
    EXPECT_EQ(pl_slot_array_add_idx(&s, &obj[1], &i1), 0);
    EXPECT_EQ(pl_slot_array_add_idx(&s, &obj[2], &i2), 0);
    EXPECT_EQ(i0, 0u);
    EXPECT_EQ(i1, 1u);
    EXPECT_EQ(i2, 2u);
    void *out = nullptr;
    EXPECT_EQ(pl_slot_array_take(&s, 1, &out), 0);
    EXPECT_EQ(out, &obj[1]);
    EXPECT_EQ(pl_slot_array_get(&s, 1), nullptr);
    EXPECT_EQ(s.used_end, 3u);
    EXPECT_EQ(pl_slot_array_add_idx(&s, &obj[3], &i3), 0);
    EXPECT_EQ(i3, 1u);
    EXPECT_EQ(s.used_end, 3u);
    EXPECT_EQ(pl_slot_array_take(&s, 2, nullptr), 0);
    EXPECT_EQ(s.used_end, 3u); // never falls
    EXPECT_EQ(pl_slot_array_take(&s, 3, nullptr), -1);
    EXPECT_EQ(pl_slot_array_get(&s, 3), nullptr); // the slot exists but lies past used_end
    EXPECT_EQ(pl_slot_array_set(&s, 3, &obj[9]), -1);
    EXPECT_EQ(pl_slot_array_set(&s, 2, &obj[9]), 0);
    EXPECT_EQ(pl_slot_array_find(&s, &obj[9]), 2);
    EXPECT_EQ(pl_slot_array_remove(&s, &obj[9]), 0);
    EXPECT_EQ(pl_slot_array_remove(&s, &obj[9]), -1);
    EXPECT_EQ(pl_slot_array_remove_at(&s, 0), 0);
    EXPECT_EQ(pl_slot_array_find(&s, &obj[0]), -1);
    pl_slot_array_exit(&s);
}

TEST(pl_slot_array, growth_and_reserve)
{
    int obj[40];
    pl_slot_array s{};
    ASSERT_EQ(pl_slot_array_init(&s), 0);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(pl_slot_array_add(&s, &obj[i]), 0);
    uint32_t idx;
    ASSERT_EQ(pl_slot_array_add_idx(&s, &obj[16], &idx), 0);
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(s.capacity, 32u);
    EXPECT_EQ(s.slots[17], nullptr);
    ASSERT_EQ(pl_slot_array_add_idx(&s, &obj[17], &idx), 0);
    EXPECT_EQ(idx, 17u);
    EXPECT_EQ(s.used_end, 18u);
    EXPECT_EQ(pl_slot_array_add_list(&s, &obj[18], &obj[19], &obj[20], nullptr), 0);
    EXPECT_EQ(pl_slot_array_find(&s, &obj[20]), 20);

    EXPECT_EQ(pl_slot_array_reserve(&s, 32), -1);
    EXPECT_EQ(pl_slot_array_reserve(&s, 50), 0);
    EXPECT_EQ(s.capacity, 50u);
    EXPECT_EQ(s.slots[49], nullptr);
    for (int i = 21; i < 50; i++)
        pl_slot_array_add(&s, &obj[i % 40]);
    {
        alloc_fail nomem(1);
        EXPECT_EQ(pl_slot_array_add(&s, &obj[0]), -1);
        EXPECT_EQ(pl_slot_array_add_list(&s, &obj[0], &obj[1], nullptr), -1);
    }
    EXPECT_EQ(s.capacity, 50u);
    EXPECT_EQ(s.used_end, 50u);
    pl_slot_array_exit(&s);

    pl_slot_array l{};
    l.locked = 1;
    ASSERT_EQ(pl_slot_array_init(&l), 0);
    EXPECT_NE(l.lock, nullptr);
    EXPECT_EQ(pl_slot_array_add(&l, &obj[0]), 0);
    pl_slot_array_exit(&l);
    EXPECT_EQ(l.lock, nullptr);

    alloc_fail nomem(1);
    pl_slot_array f{};
    EXPECT_EQ(pl_slot_array_init(&f), -1);
}
