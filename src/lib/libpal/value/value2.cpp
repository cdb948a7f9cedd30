#include "libpal/value/value2.h"

#include <cmath>

#include "libpal/os/assert.h"

namespace
{

constexpr double TWO63 = 9223372036854775808.0;
constexpr double TWO64 = 18446744073709551616.0;

void unsupported(uint32_t type)
{
    log_error("unsupport type=%d\n", static_cast<int32_t>(type));
    pl_dump_stack();
}

// Truncates a double towards zero without leaving the int64 range
// (a cast of an out-of-range double is undefined).
int64_t double_to_i64(double d)
{
    if (std::isnan(d)) return 0;
    if (d >= TWO63) return INT64_MAX;
    if (d < -TWO63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

} // namespace

uint64_t value2_get_u64(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return static_cast<uint64_t>(static_cast<int64_t>(val->v.i32));
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
    case VALUE2_U64:
        return val->v.u64;
    case VALUE2_DOUBLE: {
        double d = val->v.d;
        if (d >= TWO64) return UINT64_MAX;
        if (d >= TWO63) return static_cast<uint64_t>(d);
        return static_cast<uint64_t>(double_to_i64(d));
    }
    default:
        unsupported(val->type);
        return UINT64_MAX;
    }
}

int64_t value2_get_i64(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return val->v.i32;
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
    case VALUE2_U64:
        return val->v.i64;
    case VALUE2_DOUBLE:
        return double_to_i64(val->v.d);
    default:
        unsupported(val->type);
        return -1;
    }
}

double value2_get_double(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return val->v.i32;
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
        return static_cast<double>(val->v.i64);
    case VALUE2_U64:
        return static_cast<double>(val->v.u64);
    case VALUE2_DOUBLE:
        return val->v.d;
    default:
        unsupported(val->type);
        return -1.0;
    }
}

int32_t value2_minus(value2 *val)
{
    switch (val->type) {
    case VALUE2_I32: {
        bool neg = val->v.i32 < 0;
        val->v.u32 = 0u - val->v.u32;
        return neg ? -2 : 0;
    }
    case VALUE2_I64: {
        bool neg = val->v.i64 < 0;
        val->v.u64 = 0u - val->v.u64;
        return neg ? -2 : 0;
    }
    case VALUE2_U32:
        val->v.u32 = 0u - val->v.u32;
        return 0;
    case VALUE2_U64:
        val->v.u64 = 0u - val->v.u64;
        return 0;
    case VALUE2_DOUBLE: {
        bool neg = std::signbit(val->v.d) && val->v.d != 0;
        val->v.d = -val->v.d;
        return neg ? -2 : 0;
    }
    default:
        unsupported(val->type);
        return -1;
    }
}
