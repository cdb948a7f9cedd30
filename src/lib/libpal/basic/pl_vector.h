// Growable arrays of plain values: one template in six instances (signed
// characters, int32, uint16, uint32, 64-bit integers and pointers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_cmp.h"

// Storage for capacity + 1 items; the items from count to the end of the
// storage are zero, so items[count] is always a zero item (a pointer
// vector's items form a NULL-terminated array).
template <class T> struct pl_vector {
    T *items;
    uint32_t count;
    uint32_t capacity;
};

using pl_char_vector = pl_vector<char>;
using pl_int_vector = pl_vector<int32_t>;
using pl_u16_vector = pl_vector<uint16_t>;
using pl_u32_vector = pl_vector<uint32_t>;
using pl_i64_vector = pl_vector<int64_t>; // ordered as unsigned
using pl_ptr_vector = pl_vector<void *>;

// The operations of one instance. Index -1 (all bits set) names the last
// item for remove_at, and "all the rest" as the count of remove_range.
#define PL_VECTOR_DECLARE(P, T)                                                                    \
    P *P##_new(uint32_t capacity); /* 0 means 8 */                                                 \
    int32_t P##_push(P *v, T item);                                                                \
    int32_t P##_insert(P *v, uint32_t index, T item);                                              \
    int32_t P##_remove_at(P *v, uint32_t index);                                                   \
    int32_t P##_remove_range(P *v, uint32_t index, uint32_t n);                                    \
    int32_t P##_remove(P *v, T item);                                                              \
    int32_t P##_find(const P *v, T item);                                                          \
    uint32_t P##_count_of(const P *v, T item);                                                     \
    void P##_free(P *v);                                                                           \
    int32_t P##_clear(P *v);                                                                       \
    int32_t P##_sort(P *v, bool reverse);                                                          \
    int32_t P##_sort_check(const P *v);                                                            \
    void P##_reverse(P *v);                                                                        \
    int32_t P##_unique(P *v);                                                                      \
    int32_t P##_bsearch(const P *v, T key);                                                        \
    int32_t P##_get(const P *v, uint32_t index, T *out);

PL_VECTOR_DECLARE(pl_char_vector, char)
PL_VECTOR_DECLARE(pl_int_vector, int32_t)
PL_VECTOR_DECLARE(pl_u16_vector, uint16_t)
PL_VECTOR_DECLARE(pl_u32_vector, uint32_t)
PL_VECTOR_DECLARE(pl_i64_vector, int64_t)
PL_VECTOR_DECLARE(pl_ptr_vector, void *)

// Sorts a pointer vector with the caller's procedure.
int32_t pl_ptr_vector_sort_proc(pl_ptr_vector *v, cmp_proc proc);
// Index of the first equal value in a plain array, or -1.
int32_t pl_int_array_find(const int32_t *values, uint32_t count, int32_t key);

// Growth step of the string vector, string array and string map: record's
// first word is the item storage. The capacity (16 when 0) grows 4 times
// while below 65536, then 2 times; the added part is not cleared. -1 with
// nothing changed when the storage cannot be resized or the size overflows.
int32_t pl_items_grow(void *record, uint32_t *capacity, uint32_t item_size);
