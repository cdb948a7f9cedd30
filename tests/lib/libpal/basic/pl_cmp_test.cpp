#include "libpal/basic/pl_cmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "common/log_capture.h"

TEST(pl_cmp, ilog2)
{
    struct {
        uint64_t n;
        int32_t want;
    } cases[] = {{0, 0}, {1, 0},    {2, 1},         {3, 1},
                 {4, 2}, {1023, 9}, {1u << 31, 31}, {0xffffffffu, 31}};
    for (auto &c : cases) {
        EXPECT_EQ(pl_ilog2(static_cast<uint32_t>(c.n)), c.want) << c.n;
        EXPECT_EQ(pl_ilog2_64(c.n), c.want) << c.n;
    }
    EXPECT_EQ(pl_ilog2_64(1ull << 40), 40);
    EXPECT_EQ(pl_ilog2_64(~0ull), 63);
}

TEST(pl_cmp, embedded_mutex_and_sign)
{
    pthread_mutex_t m;
    EXPECT_EQ(os_mutex_init(&m), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(os_mutex_destroy(&m), 0);
    EXPECT_EQ(pl_sign(-7), -1);
    EXPECT_EQ(pl_sign(0), 0);
    EXPECT_EQ(pl_sign(INT32_MIN), -1);
    EXPECT_EQ(pl_sign(INT32_MAX), 1);
}

// ---- id/name tables --------------------------------------------------------

static const pl_id_item dense[] = {{0, "zero"}, {1, "one"}, {2, "two"}, {3, "three"}};
static const pl_id_item gaps[] = {
    {-5, "minus"}, {2, "two"}, {10, "ten"}, {40, "forty"}, {41, nullptr}};

TEST(pl_id_name, lookups)
{
    for (int32_t i = 0; i < 4; i++) {
        EXPECT_STREQ(pl_id_name(i, PL_ID_ITEMS(dense)), dense[i].name);
        EXPECT_STREQ(pl_id_name_bsearch(i, PL_ID_ITEMS(dense)), dense[i].name);
    }
    for (const auto &r : gaps) {
        EXPECT_EQ(pl_id_name(r.id, PL_ID_ITEMS(gaps)), r.name) << r.id;
        EXPECT_EQ(pl_id_name_bsearch(r.id, PL_ID_ITEMS(gaps)), r.name) << r.id;
    }
    // A row whose id matches its position is found even in a gappy table.
    EXPECT_STREQ(pl_id_name(2, PL_ID_ITEMS(gaps)), "two");
}

TEST(pl_id_name, unknown_id_text)
{
    const char *t = pl_id_name(7, PL_ID_ITEMS(dense));
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "unkown(7)");
    const char *u = pl_id_name_bsearch(-2147483647 - 1, PL_ID_ITEMS(gaps));
    EXPECT_STREQ(u, "unkown(-2147483648)");
    EXPECT_EQ(t, u); // one buffer per thread: the second lookup replaced the text
    EXPECT_STREQ(pl_id_name(3, nullptr, 0), "unkown(3)");
}

TEST(pl_id_name, unknown_id_text_is_per_thread)
{
    // Two threads naming unknown ids at once each read their own text.
    std::atomic<int> bad{0};
    auto worker = [&](int base) {
        for (int i = 0; i < 20000; i++) {
            int id = base + i % 1000;
            const char *t = pl_id_name(id, PL_ID_ITEMS(dense));
            if (std::string(t) != "unkown(" + std::to_string(id) + ")") bad++;
        }
    };
    std::thread a(worker, 100000), b(worker, 900000);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(pl_id_name, find_set_and_sort)
{
    const pl_id_item rows[] = {{1, "A"}, {2, nullptr}, {3, "B"}};
    EXPECT_EQ(pl_name_id_find("B", PL_ID_ITEMS(rows)), 3);
    EXPECT_EQ(pl_name_id_find("b", PL_ID_ITEMS(rows)), -1);
    EXPECT_EQ(pl_name_id_find(nullptr, PL_ID_ITEMS(rows)), -1);

    pl_id_item vals[] = {{0, nullptr}, {5, nullptr}, {9, nullptr}};
    EXPECT_EQ(pl_id_val_set(5, PL_ID_ITEMS(vals), 0x1234), 0);
    EXPECT_EQ(pl_id_val_set(0, PL_ID_ITEMS(vals), 77), 0);
    EXPECT_EQ(pl_id_val_set(6, PL_ID_ITEMS(vals), 1), -1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vals[1].name), 0x1234u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vals[2].name), 0u);
    EXPECT_EQ(pl_id_find_by_val(0x1234, PL_ID_ITEMS(vals)), 5);
    EXPECT_EQ(pl_id_find_by_val(77, PL_ID_ITEMS(vals)), 0);
    EXPECT_EQ(pl_id_find_by_val(78, PL_ID_ITEMS(vals)), -1);

    // Sorting moves whole 16-byte rows, ids signed.
    pl_id_item s[] = {{30, "c"}, {-4, "neg"}, {7, "b"}, {INT32_MIN, "min"}, {0, "a"}};
    pl_id_name_sort(PL_ID_ITEMS(s));
    const int32_t ids[] = {INT32_MIN, -4, 0, 7, 30};
    const char *names[] = {"min", "neg", "a", "b", "c"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(s[i].id, ids[i]);
        EXPECT_STREQ(s[i].name, names[i]);
    }
    EXPECT_STREQ(pl_id_name_bsearch(7, PL_ID_ITEMS(s)), "b");
    EXPECT_STREQ(pl_id_name_bsearch(INT32_MIN, PL_ID_ITEMS(s)), "min");
}

// ---- comparison procedures -------------------------------------------------

// One pair of items (a orders strictly before b) for each value type.
struct vt_case {
    int32_t vt;
    const void *a, *b; // items as the procedure takes them
    const void *a2;    // an item equal to a, held elsewhere
};

TEST(pl_cmp, table_procedures_both_directions)
{
    static const char s1[] = "abc", s2[] = "abd", s1b[] = "abc";
    static const char *ps1 = s1, *ps2 = s2, *ps1b = s1b;
    static const signed char c1 = -128, c2 = 1, c1b = -128;
    static const int32_t i1 = -1, i2 = 1, i1b = -1;
    static const uint64_t u1 = 1, u2 = 1ull << 63, u1b = 1;
    static int x[2];
    static void *p1 = &x[0], *p2 = &x[1], *p1b = &x[0];
    const vt_case cases[] = {
        {28, s1, s2, s1b},
        {29, &ps1, &ps2, &ps1b},
        {16, pl_val_char(static_cast<char>(0x80)), pl_val_char(1),
         pl_val_char(static_cast<char>(0x80))},
        {17, &c1, &c2, &c1b},
        {22, pl_val_i32(-1), pl_val_i32(1), pl_val_i32(-1)},
        {23, &i1, &i2, &i1b},
        {14, pl_val_u64(1), pl_val_u64(1ull << 63), pl_val_u64(1)},
        {15, &u1, &u2, &u1b},
        {24, p1, p2, p1b},
        {25, &p1, &p2, &p1b},
    };
    for (const auto &c : cases) {
        cmp_proc asc = cmp_val_get_proc(c.vt, false);
        cmp_proc desc = cmp_val_get_proc(c.vt, true);
        ASSERT_NE(asc, nullptr) << c.vt;
        ASSERT_NE(desc, nullptr) << c.vt;
        EXPECT_LT(asc(c.a, c.b), 0) << c.vt;
        EXPECT_GT(asc(c.b, c.a), 0) << c.vt;
        EXPECT_EQ(asc(c.a, c.a2), 0) << c.vt;
        EXPECT_EQ(desc(c.a, c.b), 1) << c.vt;
        EXPECT_EQ(desc(c.b, c.a), -1) << c.vt;
        EXPECT_EQ(desc(c.a, c.a2), 0) << c.vt;
    }
    // Numeric procedures answer exactly -1, 0 or 1.
    EXPECT_EQ(cmp_int(pl_val_i32(INT32_MIN), pl_val_i32(INT32_MAX)), -1);
    EXPECT_EQ(cmp_int_p(&i2, &i1), 1);
    // Ascending string orders give the byte difference; bytes are unsigned.
    EXPECT_GT(cmp_str("\xff", "a"), 0);
}

TEST(pl_cmp, unsupported_value_types)
{
    for (int32_t vt : {7, 11, 0, -3, 30, 1000}) {
        log_capture cap;
        EXPECT_EQ(cmp_val_get_proc(vt, false), nullptr);
        EXPECT_EQ(cmp_val_get_proc(vt, true), nullptr);
        EXPECT_EQ(cmp2_val_get_find_proc(vt), nullptr);
        EXPECT_TRUE(cap.contains("val_type=" + std::to_string(vt) + " not support\n")) << vt;
    }
    // Types 14, 16, 22, 24, 28 pass values: there is no find procedure for them.
    EXPECT_EQ(cmp2_val_get_find_proc(22), nullptr);
}

TEST(pl_cmp, find_procedures)
{
    cmp2_find_proc f;
    const char *str = "m";
    f = cmp2_val_get_find_proc(29);
    EXPECT_LT(f("a", &str), 0);
    EXPECT_EQ(f("m", &str), 0);
    signed char ch = 5;
    f = cmp2_val_get_find_proc(17);
    EXPECT_LT(f(pl_val_char(-1), &ch), 0);
    EXPECT_EQ(f(pl_val_char(5), &ch), 0);
    int32_t iv = -7;
    f = cmp2_val_get_find_proc(23);
    EXPECT_GT(f(pl_val_i32(0), &iv), 0);
    EXPECT_EQ(f(pl_val_i32(-7), &iv), 0);
    // 64-bit keys travel whole: values of 2^32 and more, and "-1".
    uint64_t big = (1ull << 40) + 3, all = ~0ull;
    f = cmp2_val_get_find_proc(15);
    EXPECT_EQ(f(pl_val_u64((1ull << 40) + 3), &big), 0);
    EXPECT_LT(f(pl_val_u64(3), &big), 0);
    EXPECT_EQ(f(pl_val_i64(-1), &all), 0);
    int64_t neg = -5;
    EXPECT_EQ(cmp2_find_i64(pl_val_i64(-5), &neg), 0);
    EXPECT_LT(cmp2_find_i64(pl_val_i64(-6), &neg), 0);
    void *p = &iv;
    f = cmp2_val_get_find_proc(25);
    EXPECT_EQ(f(&iv, &p), 0);
    struct rec {
        const char *key;
        int v;
    } r{"k", 1};
    rec *pr = &r;
    EXPECT_EQ(cmp2_find_str_pp("k", &pr), 0);
    EXPECT_GT(cmp2_find_str_pp("l", &pr), 0);
}

TEST(pl_cmp, other_procedures)
{
    struct rec {
        const char *key;
    } ra{"Apple"}, rb{"banana"};
    rec *pa = &ra, *pb = &rb;
    EXPECT_LT(cmp_str_pp(&pa, &pb), 0); // 'A' < 'b'
    EXPECT_EQ(cmp_str_pp_desc(&pa, &pb), 1);
    EXPECT_LT(cmp_istr_pp(&pa, &pb), 0);
    EXPECT_EQ(cmp_istr("ABC", "abc"), 0);
    EXPECT_GT(cmp_istr("b", "A"), 0);
    EXPECT_EQ(cmp_istr_desc("b", "A"), -1);
    const char *x = "Q", *y = "q";
    EXPECT_EQ(cmp_istr_p(&x, &y), 0);
    EXPECT_EQ(cmp_istr_p_desc(&x, &y), 0);
    EXPECT_EQ(cmp_i64(pl_val_i64(-1), pl_val_i64(1)), -1);
    EXPECT_EQ(cmp_i64_desc(pl_val_i64(-1), pl_val_i64(1)), 1);
    int64_t m = INT64_MIN, z = 0;
    EXPECT_EQ(cmp_i64_p(&m, &z), -1);
    EXPECT_EQ(cmp_i64_p_desc(&m, &z), 1);
    // A NULL string orders first instead of crashing.
    EXPECT_LT(cmp_str(nullptr, ""), 0);
    EXPECT_EQ(cmp_istr(nullptr, nullptr), 0);

    const double nan = std::nan("");
    struct {
        double a, b;
        int32_t want;
    } d[] = {{1, 2, -1},   {2, 1, 1},      {3, 3, 0},     {nan, 1, -1},
             {1, nan, -1}, {nan, nan, -1}, {-0.0, 0.0, 0}};
    for (auto &c : d)
        EXPECT_EQ(cmp_double(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(pl_cmp, selectors)
{
    EXPECT_EQ(cmp_str_get_proc(0), cmp_str);
    EXPECT_EQ(cmp_str_get_proc(0x80), cmp_istr);
    EXPECT_EQ(cmp_str_get_proc(0x101), cmp_str);

    struct {
        uint32_t flags;
        cmp_proc asc, desc;
    } strv[] = {
        {0, cmp_str_p, cmp_str_p_desc},      {0x80, cmp_istr_p, cmp_istr_p_desc},
        {0x40, cmp_str_pp, cmp_str_pp_desc}, {0xc0, cmp_istr_pp, cmp_istr_pp_desc},
        {0x20, cmp_ptr_p, cmp_ptr_p_desc},   {0xe0, cmp_ptr_p, cmp_ptr_p_desc},
        {0x301, cmp_str_p, cmp_str_p_desc},
    };
    for (auto &c : strv) {
        EXPECT_EQ(cmp_strv_get_proc(c.flags, nullptr, false), c.asc) << c.flags;
        EXPECT_EQ(cmp_strv_get_proc(c.flags, nullptr, true), c.desc) << c.flags;
        EXPECT_EQ(cmp_strv_get_proc(c.flags, cmp_int, true), cmp_int);
    }
    EXPECT_EQ(cmp_key_get_proc(0x10, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0x1, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0, nullptr), cmp_ptr);
    EXPECT_EQ(cmp_key_get_proc(0x10, cmp_int), cmp_int);
}
