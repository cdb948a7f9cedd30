// Assertions, stack dumps and a few process-level functions.
#pragma once

#include <cstdint>

#include "libpal/log/log2.h"

[[noreturn]] void pl_assert_trap();
void pl_dump_stack();

[[noreturn]] void os_exit(int32_t code);
[[noreturn]] void os_exit_now(int32_t code);
void pl_noop();

// A comparison procedure with its user data, called as proc(a, b, data).
using pl_cmp_proc = int32_t (*)(const void *a, const void *b, void *data);
struct pl_cmp_pair {
    pl_cmp_proc proc;
    void *data;
};
int32_t pl_call_cmp(const pl_cmp_pair *pair, const void *a, const void *b);

// A 64-bit mark inside a 64-bit total.
struct pl_percent_rec {
    uint64_t mark;
    uint64_t total;
};
long double pl_percent_past(const pl_percent_rec *rec);

// Programming errors: logs "expr[%s]: assert failed\n" and stops the process.
#define PL_ASSERT(expr)                                                                  \
    do {                                                                                 \
        if (__builtin_expect(!(expr), 0)) {                                              \
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,      \
                        "expr[%s]: assert failed\n", #expr);                             \
            pl_assert_trap();                                                            \
        }                                                                                \
    } while (0)

// Bad arguments a function can refuse: logs "expr[%s]: chk_assert failed\n",
// dumps the stack and returns `ret` from the calling function.
#define PL_CHK_ASSERT(expr, ret)                                                         \
    do {                                                                                 \
        if (__builtin_expect(!(expr), 0)) {                                              \
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,      \
                        "expr[%s]: chk_assert failed\n", #expr);                         \
            pl_dump_stack();                                                             \
            return ret;                                                                  \
        }                                                                                \
    } while (0)

// Same, for functions returning void.
#define PL_CHK_ASSERT_VOID(expr) PL_CHK_ASSERT(expr, )
