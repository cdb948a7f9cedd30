#include "libpal/basic/pl_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/alloc_fail.h"
#include "common/log_capture.h"

// ---- the operations every instance shares -----------------------------------

#define VEC_OPS(P, T)                                                                              \
    struct P##_ops {                                                                               \
        using vec = P;                                                                             \
        using item = T;                                                                            \
        static constexpr auto new_ = P##_new;                                                      \
        static constexpr auto push = P##_push;                                                     \
        static constexpr auto insert = P##_insert;                                                 \
        static constexpr auto remove_at = P##_remove_at;                                           \
        static constexpr auto remove_range = P##_remove_range;                                     \
        static constexpr auto remove = P##_remove;                                                 \
        static constexpr auto find = P##_find;                                                     \
        static constexpr auto count_of = P##_count_of;                                             \
        static constexpr auto free = P##_free;                                                     \
        static constexpr auto clear = P##_clear;                                                   \
        static constexpr auto reverse = P##_reverse;                                               \
        static constexpr auto unique = P##_unique;                                                 \
        static constexpr auto get = P##_get;                                                       \
        static T val(int i) { return (T)(intptr_t)(i); }                                           \
    };

VEC_OPS(pl_char_vector, char)
VEC_OPS(pl_int_vector, int32_t)
VEC_OPS(pl_u16_vector, uint16_t)
VEC_OPS(pl_u32_vector, uint32_t)
VEC_OPS(pl_i64_vector, int64_t)
VEC_OPS(pl_ptr_vector, void *)

template <class O> class pl_vector_all : public testing::Test
{
};
using all_instances = testing::Types<pl_char_vector_ops, pl_int_vector_ops, pl_u16_vector_ops,
                                     pl_u32_vector_ops, pl_i64_vector_ops, pl_ptr_vector_ops>;
TYPED_TEST_SUITE(pl_vector_all, all_instances);

template <class O> std::vector<int> contents(const typename O::vec *v)
{
    std::vector<int> r;
    for (uint32_t i = 0; i < v->count; i++)
        r.push_back(static_cast<int>((intptr_t)v->items[i]));
    return r;
}

template <class O> typename O::vec *make(std::initializer_list<int> vals, uint32_t cap = 0)
{
    auto *v = O::new_(cap);
    for (int x : vals)
        EXPECT_EQ(O::push(v, O::val(x)), 0);
    return v;
}

// Every storage slot from count on reads zero.
template <class O> bool tail_zero(const typename O::vec *v)
{
    for (uint32_t i = v->count; i <= v->capacity; i++)
        if (v->items[i] != typename O::item{}) return false;
    return true;
}

TYPED_TEST(pl_vector_all, growth_keeps_a_zero_sentinel)
{
    using O = TypeParam;
    auto *v = O::new_(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_TRUE(tail_zero<O>(v));
    const uint32_t caps[] = {8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32};
    for (int i = 0; i < 17; i++) {
        ASSERT_EQ(O::push(v, O::val(i + 1)), 0);
        EXPECT_EQ(v->capacity, caps[i]) << i;
        EXPECT_TRUE(tail_zero<O>(v)) << i; // reads items[capacity]: storage is capacity + 1
    }
    EXPECT_EQ(v->count, 17u);
    O::free(v);
    O::free(nullptr);
}

TYPED_TEST(pl_vector_all, insert_remove_find)
{
    using O = TypeParam;
    auto *v = make<O>({1, 2, 3, 4});
    EXPECT_EQ(O::insert(v, 4, O::val(5)), 0); // at count: appends
    EXPECT_EQ(O::insert(v, 6, O::val(9)), -1);
    EXPECT_EQ(O::insert(v, 0, O::val(7)), 0);
    EXPECT_EQ(O::insert(v, 2, O::val(7)), 0);
    EXPECT_EQ(contents<O>(v), (std::vector<int>{7, 1, 7, 2, 3, 4, 5}));
    EXPECT_EQ(O::find(v, O::val(7)), 0);
    EXPECT_EQ(O::find(v, O::val(8)), -1);
    EXPECT_EQ(O::count_of(v, O::val(7)), 2u);
    EXPECT_EQ(O::remove(v, O::val(7)), 0);
    EXPECT_EQ(O::remove(v, O::val(7)), 1);
    EXPECT_EQ(O::remove(v, O::val(7)), -1);
    EXPECT_EQ(contents<O>(v), (std::vector<int>{1, 2, 3, 4, 5}));

    typename O::item out{};
    EXPECT_EQ(O::get(v, 4, &out), 0);
    EXPECT_EQ(out, O::val(5));
    EXPECT_EQ(O::get(v, 5, &out), -1);
    EXPECT_EQ(out, O::val(5));

    EXPECT_EQ(O::remove_at(v, UINT32_MAX), 0); // the last item
    EXPECT_EQ(O::remove_at(v, 4), -1);
    EXPECT_EQ(O::remove_at(v, 0), 0);
    EXPECT_EQ(contents<O>(v), (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(tail_zero<O>(v));

    O::reverse(v);
    EXPECT_EQ(contents<O>(v), (std::vector<int>{4, 3, 2}));
    EXPECT_EQ(O::clear(v), 0);
    EXPECT_EQ(v->count, 0u);
    EXPECT_TRUE(tail_zero<O>(v));
    EXPECT_EQ(O::remove_at(v, 0), 0); // empty: nothing to do
    EXPECT_EQ(O::remove_at(v, UINT32_MAX), 0);
    EXPECT_EQ(O::remove_range(v, 3, 1), 0);
    O::free(v);
}

TYPED_TEST(pl_vector_all, remove_range)
{
    using O = TypeParam;
    struct {
        uint32_t index, n;
        int32_t rc;
        std::vector<int> want;
    } cases[] = {
        {1, UINT32_MAX, 0, {1}}, {1, 2, 0, {1, 4}},        {0, 4, 0, {}},
        {2, 99, 0, {1, 2}},      {4, 1, -1, {1, 2, 3, 4}}, {3, 0, 0, {1, 2, 3, 4}},
    };
    for (auto &c : cases) {
        auto *v = make<O>({1, 2, 3, 4});
        EXPECT_EQ(O::remove_range(v, c.index, c.n), c.rc);
        EXPECT_EQ(contents<O>(v), c.want);
        EXPECT_TRUE(tail_zero<O>(v)); // vacated items zeroed
        O::free(v);
    }
}

TYPED_TEST(pl_vector_all, unique)
{
    using O = TypeParam;
    struct {
        std::initializer_list<int> in;
        std::vector<int> want;
    } cases[] = {{{}, {}},         {{5}, {5}},
                 {{1, 2}, {1, 2}}, {{1, 1, 2, 3, 3}, {1, 2, 3}},
                 {{2, 2, 2}, {2}}, {{1, 2, 1}, {1, 2, 1}}};
    for (auto &c : cases) {
        auto *v = make<O>(c.in);
        EXPECT_EQ(O::unique(v), 0);
        EXPECT_EQ(contents<O>(v), c.want);
        EXPECT_TRUE(tail_zero<O>(v));
        O::free(v);
    }
}

TYPED_TEST(pl_vector_all, failed_growth_changes_nothing)
{
    using O = TypeParam;
    {
        alloc_fail nomem(1);
        EXPECT_EQ(O::new_(4), nullptr);
    }
    {
        alloc_fail nomem(2);
        EXPECT_EQ(O::new_(4), nullptr); // the record is released again
    }
    auto *v = make<O>({1, 2, 3, 4, 5, 6, 7, 8});
    typename O::item *items = v->items;
    {
        alloc_fail nomem(1);
        EXPECT_EQ(O::push(v, O::val(9)), -1);
        EXPECT_EQ(O::insert(v, 0, O::val(9)), -1);
    }
    EXPECT_EQ(v->items, items);
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_EQ(contents<O>(v), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(O::push(v, O::val(9)), 0);
    O::free(v);
    EXPECT_EQ(O::push(nullptr, O::val(1)), -1);
}

// ---- orders and searches, which depend on the value type ---------------------

TEST(pl_vector, sort_orders)
{
    pl_i64_vector *u = pl_i64_vector_new(0);
    for (int64_t x : {int64_t(1), INT64_MIN, int64_t(-1), int64_t(7)})
        pl_i64_vector_push(u, x);
    ASSERT_EQ(pl_i64_vector_sort(u, false), 0); // unsigned: 2^63 after 1
    EXPECT_EQ(u->items[0], 1);
    EXPECT_EQ(u->items[1], 7);
    EXPECT_EQ(u->items[2], INT64_MIN);
    EXPECT_EQ(u->items[3], -1);
    EXPECT_EQ(pl_i64_vector_sort_check(u), 2);
    pl_i64_vector_free(u);

    pl_int_vector *v = pl_int_vector_new(0);
    for (int32_t x : {2, -1, 3})
        pl_int_vector_push(v, x);
    ASSERT_EQ(pl_int_vector_sort(v, true), 0);
    EXPECT_EQ(v->items[0], 3);
    EXPECT_EQ(v->items[1], 2);
    EXPECT_EQ(v->items[2], -1);
    EXPECT_EQ(pl_int_vector_sort_check(v), 3);
    pl_int_vector_push(v, 5);
    EXPECT_EQ(pl_int_vector_sort_check(v), 0);
    pl_int_vector_free(v);

    pl_char_vector *c = pl_char_vector_new(0);
    for (char x : {'\x01', '\x80', 'a'})
        pl_char_vector_push(c, x);
    ASSERT_EQ(pl_char_vector_sort(c, false), 0); // signed
    EXPECT_EQ(c->items[0], '\x80');
    EXPECT_EQ(c->items[2], 'a');
    EXPECT_EQ(c->items[3], 0);
    EXPECT_EQ(pl_char_vector_bsearch(c, 'a'), 2);
    EXPECT_EQ(pl_char_vector_bsearch(c, '\x80'), 0);
    EXPECT_EQ(pl_char_vector_bsearch(c, 'b'), -1);
    pl_char_vector_free(c);

    int a = 0, b = 0;
    pl_ptr_vector *p = pl_ptr_vector_new(0);
    void *hi = &a < &b ? &b : &a, *lo = &a < &b ? &a : &b;
    pl_ptr_vector_push(p, hi);
    pl_ptr_vector_push(p, lo);
    ASSERT_EQ(pl_ptr_vector_sort(p, false), 0);
    EXPECT_EQ(p->items[0], lo);
    EXPECT_EQ(pl_ptr_vector_bsearch(p, hi), 1);
    EXPECT_EQ(pl_ptr_vector_bsearch(p, nullptr), -1);
    ASSERT_EQ(pl_ptr_vector_sort_proc(p, cmp_ptr_p_desc), 0);
    EXPECT_EQ(p->items[0], hi);
    EXPECT_EQ(p->items[2], nullptr);
    pl_ptr_vector_free(p);
}

TEST(pl_vector, unsigned_16_and_32_have_no_order)
{
    pl_u32_vector *v = pl_u32_vector_new(0);
    for (uint32_t x : {3u, 1u, 2u})
        pl_u32_vector_push(v, x);
    {
        log_capture cap;
        EXPECT_EQ(pl_u32_vector_sort(v, false), -1);
        EXPECT_TRUE(cap.contains("val_type=11 not support"));
    }
    EXPECT_EQ(pl_u32_vector_sort_check(v), -1);
    EXPECT_EQ(pl_u32_vector_bsearch(v, 1), -1);
    EXPECT_EQ(v->items[0], 3u);
    EXPECT_EQ(v->items[1], 1u);
    pl_u32_vector_free(v);

    pl_u16_vector *w = pl_u16_vector_new(0);
    pl_u16_vector_push(w, 2);
    pl_u16_vector_push(w, 1);
    {
        log_capture cap;
        EXPECT_EQ(pl_u16_vector_sort(w, true), -1);
        EXPECT_TRUE(cap.contains("val_type=7 not support"));
    }
    EXPECT_EQ(w->items[0], 2);
    pl_u16_vector_free(w);
}

TEST(pl_vector, i64_search_takes_whole_keys)
{
    // MAC addresses are 48-bit: keys of 2^32 and more must be found, and
    // negative values (high unsigned) too.
    pl_i64_vector *v = pl_i64_vector_new(0);
    const int64_t vals[] = {1, 7, int64_t(1) << 32, int64_t(1) << 40, 0x0000a1b2c3d4e5f6, -1};
    for (int64_t x : vals)
        pl_i64_vector_push(v, x);
    ASSERT_EQ(pl_i64_vector_sort(v, false), 0);
    for (int64_t x : vals) {
        int32_t i = pl_i64_vector_bsearch(v, x);
        ASSERT_GE(i, 0) << x;
        EXPECT_EQ(v->items[i], x);
    }
    EXPECT_EQ(pl_i64_vector_bsearch(v, 2), -1);
    EXPECT_EQ(pl_i64_vector_bsearch(v, (int64_t(1) << 40) + 1), -1);
    EXPECT_EQ(pl_i64_vector_bsearch(v, -2), -1);
    pl_i64_vector_free(v);

    pl_int_vector *iv = pl_int_vector_new(0);
    for (int32_t x : {-5, 0, 9})
        pl_int_vector_push(iv, x);
    EXPECT_EQ(pl_int_vector_bsearch(iv, -5), 0);
    EXPECT_EQ(pl_int_vector_bsearch(iv, 9), 2);
    EXPECT_EQ(pl_int_vector_bsearch(iv, 1), -1);
    pl_int_vector_free(iv);
}

TEST(pl_vector, helpers)
{
    const int32_t vals[] = {4, -2, 4};
    EXPECT_EQ(pl_int_array_find(vals, 3, 4), 0);
    EXPECT_EQ(pl_int_array_find(vals, 3, -2), 1);
    EXPECT_EQ(pl_int_array_find(vals, 3, 5), -1);
    EXPECT_EQ(pl_int_array_find(nullptr, 3, 5), -1);

    struct rec {
        char **items;
        uint32_t count;
    } r{nullptr, 0};
    struct {
        uint32_t from, to;
    } steps[] = {{0, 64},        {64, 256},       {256, 1024},
                 {16384, 65536}, {65536, 131072}, {131072, 262144}};
    for (auto &s : steps) {
        uint32_t cap = s.from;
        ASSERT_EQ(pl_items_grow(&r, &cap, sizeof(char *)), 0);
        EXPECT_EQ(cap, s.to);
        r.items[cap - 1] = nullptr; // the whole new size is usable
    }
    uint32_t cap = 64;
    char **before = r.items;
    {
        alloc_fail nomem(1);
        EXPECT_EQ(pl_items_grow(&r, &cap, sizeof(char *)), -1);
    }
    EXPECT_EQ(cap, 64u);
    EXPECT_EQ(r.items, before);
    // Sizes past what the counts can hold are refused before allocating.
    cap = 0x80000000u;
    {
        alloc_fail count;
        EXPECT_EQ(pl_items_grow(&r, &cap, 1), -1);
        EXPECT_EQ(alloc_fail::calls(), 0u);
    }
    EXPECT_EQ(cap, 0x80000000u);
    os_free(r.items);

    // A vector whose doubled capacity would not fit its count fails first.
    void *slots[2] = {};
    pl_ptr_vector big{slots, 0x80000000u, 0x80000000u};
    {
        alloc_fail count;
        EXPECT_EQ(pl_ptr_vector_push(&big, slots), -1);
        EXPECT_EQ(pl_ptr_vector_insert(&big, 0, slots), -1);
        EXPECT_EQ(alloc_fail::calls(), 0u);
    }
    EXPECT_EQ(big.items, slots);
    EXPECT_EQ(big.capacity, 0x80000000u);
}
