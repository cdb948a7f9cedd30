// Comparison procedures chosen by value type, id/name tables and integer
// helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Two item references -> negative when a orders first, 0 when equal,
// positive when b orders first.
using cmp_proc = int32_t (*)(const void *a, const void *b);
// (key passed as a value, item through a pointer) -> order of key against item.
using cmp2_find_proc = int32_t (*)(const void *key, const void *item);

// Value types: an even number passes the item itself (cast into the
// pointer argument), the next odd number a pointer to the item.
enum : int32_t {
    PL_VT_U16_P = 7,
    PL_VT_U32_P = 11,
    PL_VT_U64 = 14,
    PL_VT_U64_P = 15,
    PL_VT_CHAR = 16,
    PL_VT_CHAR_P = 17,
    PL_VT_INT32 = 22,
    PL_VT_INT32_P = 23,
    PL_VT_PTR = 24,
    PL_VT_PTR_P = 25,
    PL_VT_STR = 28,
    PL_VT_STR_P = 29,
};

// Helpers that pass a value where a procedure expects an item reference.
inline const void *pl_val_i32(int32_t v)
{
    return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
}
inline const void *pl_val_u64(uint64_t v)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}
inline const void *pl_val_i64(int64_t v)
{
    return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
}
inline const void *pl_val_char(char v)
{
    return reinterpret_cast<const void *>(static_cast<intptr_t>(static_cast<signed char>(v)));
}

// ---- integer helpers -------------------------------------------------------

// Number of halvings until n is at most 1 (floor(log2 n); 0 for 0 and 1).
int32_t pl_ilog2(uint32_t n);
int32_t pl_ilog2_64(uint64_t n);
// A mutex embedded in a caller's record.
int32_t os_mutex_init(pthread_mutex_t *m);
int32_t os_mutex_destroy(pthread_mutex_t *m);
// -1, 0 or 1 by the sign of v.
int32_t pl_sign(int32_t v);

// ---- id/name tables --------------------------------------------------------

// One row; tables whose second word is a value store it in `name`.
struct pl_id_item {
    int32_t id;
    const char *name;
};

// Name of the row with the id; "unkown(<id>)" for an id no row carries. That
// text lives in a per-thread buffer that the thread's next unknown lookup
// overwrites.
const char *pl_id_name(int32_t id, const pl_id_item *rows, uint32_t count);
// Same with a binary-search fallback; rows sorted by id.
const char *pl_id_name_bsearch(int32_t id, const pl_id_item *rows, uint32_t count);
const char *pl_id_name_imp(int32_t id, const pl_id_item *rows, uint32_t count, bool bsearch);
// Sorts the rows by id, ascending, signed.
void pl_id_name_sort(pl_id_item *rows, uint32_t count);
// Stores value in the second word of the row with the id; -1 when none has it.
int32_t pl_id_val_set(int32_t id, pl_id_item *rows, uint32_t count, uintptr_t value);
// Id of the first row whose name equals name (case-sensitive); -1 when none.
int32_t pl_name_id_find(const char *name, const pl_id_item *rows, uint32_t count);
// Id of the first row whose second word equals value; -1 when none.
int32_t pl_id_find_by_val(uintptr_t value, const pl_id_item *rows, uint32_t count);

#define PL_ID_ITEMS(rows) (rows), static_cast<uint32_t>(sizeof(rows) / sizeof((rows)[0]))

// ---- comparison procedures -------------------------------------------------
// Numeric procedures and every descending twin return exactly -1, 0 or 1;
// ascending string procedures return the byte difference.

int32_t cmp_str(const void *a, const void *b);
int32_t cmp_str_desc(const void *a, const void *b);
int32_t cmp_str_p(const void *a, const void *b);
int32_t cmp_str_p_desc(const void *a, const void *b);
int32_t cmp_str_pp(const void *a, const void *b);
int32_t cmp_str_pp_desc(const void *a, const void *b);
int32_t cmp_istr(const void *a, const void *b);
int32_t cmp_istr_desc(const void *a, const void *b);
int32_t cmp_istr_p(const void *a, const void *b);
int32_t cmp_istr_p_desc(const void *a, const void *b);
int32_t cmp_istr_pp(const void *a, const void *b);
int32_t cmp_istr_pp_desc(const void *a, const void *b);
int32_t cmp_char(const void *a, const void *b);
int32_t cmp_char_desc(const void *a, const void *b);
int32_t cmp_char_p(const void *a, const void *b);
int32_t cmp_char_p_desc(const void *a, const void *b);
int32_t cmp_int(const void *a, const void *b);
int32_t cmp_int_desc(const void *a, const void *b);
int32_t cmp_int_p(const void *a, const void *b);
int32_t cmp_int_p_desc(const void *a, const void *b);
int32_t cmp_u64(const void *a, const void *b);
int32_t cmp_u64_desc(const void *a, const void *b);
int32_t cmp_u64_p(const void *a, const void *b);
int32_t cmp_u64_p_desc(const void *a, const void *b);
int32_t cmp_i64(const void *a, const void *b);
int32_t cmp_i64_desc(const void *a, const void *b);
int32_t cmp_i64_p(const void *a, const void *b);
int32_t cmp_i64_p_desc(const void *a, const void *b);
int32_t cmp_ptr(const void *a, const void *b);
int32_t cmp_ptr_desc(const void *a, const void *b);
int32_t cmp_ptr_p(const void *a, const void *b);
int32_t cmp_ptr_p_desc(const void *a, const void *b);
// -1 when unordered (either is NaN), 0 equal, 1 when a is greater, else -1.
int32_t cmp_double(double a, double b);

// Find procedures: key as a value against *item.
int32_t cmp2_find_str(const void *key, const void *item);
int32_t cmp2_find_str_pp(const void *key, const void *item);
int32_t cmp2_find_char(const void *key, const void *item);
int32_t cmp2_find_int(const void *key, const void *item);
// 64-bit keys are passed whole.
int32_t cmp2_find_u64(const void *key, const void *item);
int32_t cmp2_find_i64(const void *key, const void *item);
int32_t cmp2_find_ptr(const void *key, const void *item);

// ---- selectors -------------------------------------------------------------

// Procedure of the ascending (or descending) table; NULL, after a log line
// and a stack dump, for a type without one.
cmp_proc cmp_val_get_proc(int32_t val_type, bool reverse);
cmp2_find_proc cmp2_val_get_find_proc(int32_t val_type);
// cmp_istr with flag 0x80, else cmp_str.
cmp_proc cmp_str_get_proc(uint32_t flags);
// Order of string slots: given, else by the flags 0x20 (addresses), 0x40
// (records keyed by their first word) and 0x80 (ignore case).
cmp_proc cmp_strv_get_proc(uint32_t flags, cmp_proc given, bool reverse);
// Key order of a map: given, else strings for flags 0x1 or 0x10, else addresses.
cmp_proc cmp_key_get_proc(uint32_t flags, cmp_proc given);
