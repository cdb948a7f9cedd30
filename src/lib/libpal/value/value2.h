// Typed values: a type code and an 8-byte value.
#pragma once

#include <cstdint>

enum : uint32_t {
    VALUE2_I32 = 8,
    VALUE2_U32 = 10,
    VALUE2_I64 = 12,
    VALUE2_U64 = 14,
    VALUE2_I32_HELD = 22, // an int32 held in the record
    VALUE2_I32_PTR = 23,  // a pointer to an int32 held elsewhere
    VALUE2_DOUBLE = 26,
};

struct value2 {
    uint32_t type;
    union {
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        int32_t *pi32;
    } v;
};

// As uint64; all ones (logged) for a type without a number.
uint64_t value2_get_u64(const value2 *val);
// As int64; -1 (logged) for a type without a number.
int64_t value2_get_i64(const value2 *val);
// As double; -1.0 (logged) for a type without a number.
double value2_get_double(const value2 *val);
// Negates in place; -2 when the signed value was negative before, 0 otherwise,
// -1 for a type without a number.
int32_t value2_minus(value2 *val);
