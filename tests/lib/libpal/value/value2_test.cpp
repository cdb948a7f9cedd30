#include "libpal/value/value2.h"

#include <cmath>

#include <gtest/gtest.h>

#include "common/log_capture.h"

namespace
{

value2 make(uint32_t type, uint64_t bits)
{
    value2 v{};
    v.type = type;
    v.v.u64 = bits;
    return v;
}

value2 make_d(double d)
{
    value2 v{};
    v.type = VALUE2_DOUBLE;
    v.v.d = d;
    return v;
}

} // namespace

TEST(value2, conversions)
{
    value2 i32 = make(VALUE2_I32, uint32_t(-5));
    EXPECT_EQ(value2_get_u64(&i32), uint64_t(-5)); // sign-extended
    EXPECT_EQ(value2_get_i64(&i32), -5);
    EXPECT_EQ(value2_get_double(&i32), -5.0);
    value2 u32 = make(VALUE2_U32, 0xFFFFFFFFu);
    EXPECT_EQ(value2_get_i64(&u32), 0xFFFFFFFFll);
    value2 u64 = make(VALUE2_U64, UINT64_MAX);
    EXPECT_EQ(value2_get_double(&u64), 18446744073709551616.0);
    value2 i64 = make(VALUE2_I64, uint64_t(-7));
    EXPECT_EQ(value2_get_double(&i64), -7.0);

    const struct {
        double d;
        uint64_t u;
        int64_t i;
    } rows[] = {
        {1e19, 10000000000000000000ull, INT64_MAX}, // from 2^63 on: unsigned
        {1500.9, 1500, 1500},
        {-2.5, uint64_t(-2), -2},
        {1e30, UINT64_MAX, INT64_MAX}, // out of range: saturated, not undefined
        {-1e30, uint64_t(INT64_MIN), INT64_MIN},
        {NAN, 0, 0},
    };
    for (const auto &r : rows) {
        value2 v = make_d(r.d);
        EXPECT_EQ(value2_get_u64(&v), r.u) << r.d;
        EXPECT_EQ(value2_get_i64(&v), r.i) << r.d;
    }
}

TEST(value2, minus)
{
    value2 v = make(VALUE2_I32, uint32_t(-5));
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.i32, 5);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.i32, -5);
    v = make(VALUE2_U32, 5);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.u32, 4294967291u);
    v = make(VALUE2_I64, uint64_t(INT64_MIN));
    EXPECT_EQ(value2_minus(&v), -2); // two's complement: stays the minimum
    EXPECT_EQ(v.v.i64, INT64_MIN);
    v = make(VALUE2_U64, 1);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.u64, UINT64_MAX);
    v = make_d(-1.5);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.d, 1.5);
}

TEST(value2, other_types_are_refused)
{
    log_capture cap;
    value2 v = make(VALUE2_I32_HELD, 3);
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_EQ(value2_get_i64(&v), -1);
    EXPECT_EQ(value2_get_double(&v), -1.0);
    EXPECT_EQ(value2_minus(&v), -1);
    EXPECT_TRUE(cap.contains("unsupport type=22\n"));
}

TEST(value2, text_of_bound_int)
{
    int32_t target = 7;
    value2 p{};
    p.type = VALUE2_I32_PTR;
    p.v.pi32 = &target;
    char buf[16];
    EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "7");
    EXPECT_EQ(value2_set_str(&p, " -12 "), 0);
    EXPECT_EQ(target, -12);
    EXPECT_EQ(value2_set_str(&p, "abc"), -2); // refused, not stored as 0
    EXPECT_EQ(target, -12);
    EXPECT_EQ(value2_set_str(&p, "99999999999"), -2);
    EXPECT_EQ(target, -12);

    value2 held = make(VALUE2_I32_HELD, 0);
    EXPECT_EQ(value2_set_str(&held, "42"), 0);
    EXPECT_EQ(held.v.i32, 42);
    EXPECT_EQ(value2_get_str(&held, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "42");

    log_capture cap;
    value2 i32 = make(VALUE2_I32, 3);
    EXPECT_EQ(value2_set_str(&i32, "1"), -1);
    EXPECT_EQ(value2_get_str(&i32, buf, sizeof buf), -1);
    EXPECT_EQ(i32.v.i32, 3);
    EXPECT_TRUE(cap.contains("unsupport type=8\n"));
}
