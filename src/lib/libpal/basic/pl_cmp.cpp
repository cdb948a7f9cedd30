// Comparison procedures for every value type in ascending and descending
// order, the tables that pick them by type, the id/name tables (direct
// index first, then a search) and small integer helpers.
#include "libpal/basic/pl_cmp.h"

#include <cstring>
#include <strings.h>

#include "libpal/basic/pl_sort.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

static_assert(sizeof(void *) >= sizeof(uint64_t), "64-bit values travel in pointer arguments");

// ---- integer helpers -------------------------------------------------------

int32_t pl_ilog2(uint32_t n)
{
    return n <= 1 ? 0 : 31 - __builtin_clz(n);
}

int32_t pl_ilog2_64(uint64_t n)
{
    return n <= 1 ? 0 : 63 - __builtin_clzll(n);
}

int32_t os_mutex_init(pthread_mutex_t *m)
{
    pthread_mutex_init(m, nullptr);
    return 0;
}

int32_t os_mutex_destroy(pthread_mutex_t *m)
{
    return pthread_mutex_destroy(m);
}

int32_t pl_sign(int32_t v)
{
    return (v > 0) - (v < 0);
}

// ---- comparison procedures -------------------------------------------------

namespace
{

template <class T> inline int32_t order(T a, T b)
{
    return (a > b) - (a < b);
}

inline int32_t desc(int32_t r)
{
    return (r < 0) - (r > 0);
}

// Strings may be NULL in string arrays: NULL orders first.
inline int32_t str_order(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return strcmp(a, b);
}

inline int32_t istr_order(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return strcasecmp(a, b);
}

inline const char *as_str(const void *p)
{
    return static_cast<const char *>(p);
}
inline const char *deref_str(const void *p)
{
    return *static_cast<const char *const *>(p);
}
// An item pointing to a record whose first word is the key text.
inline const char *deref2_str(const void *p)
{
    const char *const *rec = *static_cast<const char *const *const *>(p);
    return rec ? *rec : nullptr;
}

template <class T> inline T by_val(const void *p)
{
    return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}
template <class T> inline T by_ref(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

int32_t cmp_str(const void *a, const void *b)
{
    return str_order(as_str(a), as_str(b));
}
int32_t cmp_str_desc(const void *a, const void *b)
{
    return desc(cmp_str(a, b));
}
int32_t cmp_str_p(const void *a, const void *b)
{
    return str_order(deref_str(a), deref_str(b));
}
int32_t cmp_str_p_desc(const void *a, const void *b)
{
    return desc(cmp_str_p(a, b));
}
int32_t cmp_str_pp(const void *a, const void *b)
{
    return str_order(deref2_str(a), deref2_str(b));
}
int32_t cmp_str_pp_desc(const void *a, const void *b)
{
    return desc(cmp_str_pp(a, b));
}

int32_t cmp_istr(const void *a, const void *b)
{
    return istr_order(as_str(a), as_str(b));
}
int32_t cmp_istr_desc(const void *a, const void *b)
{
    return desc(cmp_istr(a, b));
}
int32_t cmp_istr_p(const void *a, const void *b)
{
    return istr_order(deref_str(a), deref_str(b));
}
int32_t cmp_istr_p_desc(const void *a, const void *b)
{
    return desc(cmp_istr_p(a, b));
}
int32_t cmp_istr_pp(const void *a, const void *b)
{
    return istr_order(deref2_str(a), deref2_str(b));
}
int32_t cmp_istr_pp_desc(const void *a, const void *b)
{
    return desc(cmp_istr_pp(a, b));
}

int32_t cmp_char(const void *a, const void *b)
{
    return order(by_val<int8_t>(a), by_val<int8_t>(b));
}
int32_t cmp_char_desc(const void *a, const void *b)
{
    return desc(cmp_char(a, b));
}
int32_t cmp_char_p(const void *a, const void *b)
{
    return order(by_ref<int8_t>(a), by_ref<int8_t>(b));
}
int32_t cmp_char_p_desc(const void *a, const void *b)
{
    return desc(cmp_char_p(a, b));
}

int32_t cmp_int(const void *a, const void *b)
{
    return order(by_val<int32_t>(a), by_val<int32_t>(b));
}
int32_t cmp_int_desc(const void *a, const void *b)
{
    return desc(cmp_int(a, b));
}
int32_t cmp_int_p(const void *a, const void *b)
{
    return order(by_ref<int32_t>(a), by_ref<int32_t>(b));
}
int32_t cmp_int_p_desc(const void *a, const void *b)
{
    return desc(cmp_int_p(a, b));
}

int32_t cmp_u64(const void *a, const void *b)
{
    return order(by_val<uint64_t>(a), by_val<uint64_t>(b));
}
int32_t cmp_u64_desc(const void *a, const void *b)
{
    return desc(cmp_u64(a, b));
}
int32_t cmp_u64_p(const void *a, const void *b)
{
    return order(by_ref<uint64_t>(a), by_ref<uint64_t>(b));
}
int32_t cmp_u64_p_desc(const void *a, const void *b)
{
    return desc(cmp_u64_p(a, b));
}

int32_t cmp_i64(const void *a, const void *b)
{
    return order(by_val<int64_t>(a), by_val<int64_t>(b));
}
int32_t cmp_i64_desc(const void *a, const void *b)
{
    return desc(cmp_i64(a, b));
}
int32_t cmp_i64_p(const void *a, const void *b)
{
    return order(by_ref<int64_t>(a), by_ref<int64_t>(b));
}
int32_t cmp_i64_p_desc(const void *a, const void *b)
{
    return desc(cmp_i64_p(a, b));
}

int32_t cmp_ptr(const void *a, const void *b)
{
    return order(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
int32_t cmp_ptr_desc(const void *a, const void *b)
{
    return desc(cmp_ptr(a, b));
}
int32_t cmp_ptr_p(const void *a, const void *b)
{
    return order(by_ref<uintptr_t>(a), by_ref<uintptr_t>(b));
}
int32_t cmp_ptr_p_desc(const void *a, const void *b)
{
    return desc(cmp_ptr_p(a, b));
}

int32_t cmp_double(double a, double b)
{
    if (a == b) return 0;
    return a > b ? 1 : -1; // also -1 when unordered
}

int32_t cmp2_find_str(const void *key, const void *item)
{
    return str_order(as_str(key), deref_str(item));
}
int32_t cmp2_find_str_pp(const void *key, const void *item)
{
    return str_order(as_str(key), deref2_str(item));
}
int32_t cmp2_find_char(const void *key, const void *item)
{
    return order(by_val<int8_t>(key), by_ref<int8_t>(item));
}
int32_t cmp2_find_int(const void *key, const void *item)
{
    return order(by_val<int32_t>(key), by_ref<int32_t>(item));
}
int32_t cmp2_find_u64(const void *key, const void *item)
{
    return order(by_val<uint64_t>(key), by_ref<uint64_t>(item));
}
int32_t cmp2_find_i64(const void *key, const void *item)
{
    return order(by_val<int64_t>(key), by_ref<int64_t>(item));
}
int32_t cmp2_find_ptr(const void *key, const void *item)
{
    return order(reinterpret_cast<uintptr_t>(key), by_ref<uintptr_t>(item));
}

// ---- tables ------------------------------------------------------------

namespace
{

template <class P> struct vt_row {
    int32_t val_type;
    P proc;
};

const vt_row<cmp_proc> sort_asc[] = {
    {28, cmp_str},   {29, cmp_str_p}, {16, cmp_char},  {17, cmp_char_p}, {22, cmp_int},
    {23, cmp_int_p}, {14, cmp_u64},   {15, cmp_u64_p}, {24, cmp_ptr},    {25, cmp_ptr_p},
};

const vt_row<cmp_proc> sort_desc[] = {
    {28, cmp_str_desc}, {29, cmp_str_p_desc}, {16, cmp_char_desc}, {17, cmp_char_p_desc},
    {22, cmp_int_desc}, {23, cmp_int_p_desc}, {14, cmp_u64_desc},  {15, cmp_u64_p_desc},
    {24, cmp_ptr_desc}, {25, cmp_ptr_p_desc},
};

const vt_row<cmp2_find_proc> find_rows[] = {
    {29, cmp2_find_str}, {17, cmp2_find_char}, {23, cmp2_find_int},
    {15, cmp2_find_u64}, {25, cmp2_find_ptr},
};

// Direct index, then a scan.
template <class P, size_t N> P vt_lookup(const vt_row<P> (&rows)[N], int32_t val_type)
{
    if (val_type >= 0 && static_cast<size_t>(val_type) < N && rows[val_type].val_type == val_type)
        return rows[val_type].proc;
    for (const auto &r : rows)
        if (r.val_type == val_type) return r.proc;
    log_error("val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

} // namespace

cmp_proc cmp_val_get_proc(int32_t val_type, bool reverse)
{
    return reverse ? vt_lookup(sort_desc, val_type) : vt_lookup(sort_asc, val_type);
}

cmp2_find_proc cmp2_val_get_find_proc(int32_t val_type)
{
    return vt_lookup(find_rows, val_type);
}

cmp_proc cmp_str_get_proc(uint32_t flags)
{
    return (flags & 0x80) ? cmp_istr : cmp_str;
}

cmp_proc cmp_strv_get_proc(uint32_t flags, cmp_proc given, bool reverse)
{
    if (given) return given;
    if (flags & 0x20) return reverse ? cmp_ptr_p_desc : cmp_ptr_p;
    bool nocase = (flags & 0x80) != 0;
    if (flags & 0x40) {
        if (nocase) return reverse ? cmp_istr_pp_desc : cmp_istr_pp;
        return reverse ? cmp_str_pp_desc : cmp_str_pp;
    }
    if (nocase) return reverse ? cmp_istr_p_desc : cmp_istr_p;
    return reverse ? cmp_str_p_desc : cmp_str_p;
}

cmp_proc cmp_key_get_proc(uint32_t flags, cmp_proc given)
{
    if (given) return given;
    return (flags & (0x1 | 0x10)) ? cmp_str : cmp_ptr;
}

// ---- id/name tables ----------------------------------------------------

namespace
{

int32_t find_id(const void *key, const void *item)
{
    return order(by_val<int32_t>(key), static_cast<const pl_id_item *>(item)->id);
}

int32_t cmp_id_row(const void *a, const void *b)
{
    return order(static_cast<const pl_id_item *>(a)->id, static_cast<const pl_id_item *>(b)->id);
}

// Index of the row with the id: direct index, then binary search or scan.
int32_t id_index(int32_t id, const pl_id_item *rows, uint32_t count, bool bsearch)
{
    if (rows == nullptr) return -1;
    if (id >= 0 && static_cast<uint32_t>(id) < count && rows[id].id == id) return id;
    if (bsearch) return pl_bsearch(pl_val_i32(id), rows, count, sizeof(pl_id_item), find_id);
    for (uint32_t i = 0; i < count; i++)
        if (rows[i].id == id) return static_cast<int32_t>(i);
    return -1;
}

thread_local char unknown_id_text[32];

} // namespace

const char *pl_id_name_imp(int32_t id, const pl_id_item *rows, uint32_t count, bool bsearch)
{
    int32_t i = id_index(id, rows, count, bsearch);
    if (i >= 0) return rows[i].name;
    str_sprintf_s(unknown_id_text, sizeof unknown_id_text, "unkown(%d)", id);
    return unknown_id_text;
}

const char *pl_id_name(int32_t id, const pl_id_item *rows, uint32_t count)
{
    return pl_id_name_imp(id, rows, count, false);
}

const char *pl_id_name_bsearch(int32_t id, const pl_id_item *rows, uint32_t count)
{
    return pl_id_name_imp(id, rows, count, true);
}

void pl_id_name_sort(pl_id_item *rows, uint32_t count)
{
    pl_qsort(rows, count, sizeof(pl_id_item), cmp_id_row);
}

int32_t pl_id_val_set(int32_t id, pl_id_item *rows, uint32_t count, uintptr_t value)
{
    int32_t i = id_index(id, rows, count, false);
    if (i < 0) return -1;
    rows[i].name = reinterpret_cast<const char *>(value);
    return 0;
}

int32_t pl_name_id_find(const char *name, const pl_id_item *rows, uint32_t count)
{
    if (name == nullptr || rows == nullptr) return -1;
    for (uint32_t i = 0; i < count; i++)
        if (rows[i].name && strcmp(rows[i].name, name) == 0) return rows[i].id;
    return -1;
}

int32_t pl_id_find_by_val(uintptr_t value, const pl_id_item *rows, uint32_t count)
{
    if (rows == nullptr) return -1;
    for (uint32_t i = 0; i < count; i++)
        if (reinterpret_cast<uintptr_t>(rows[i].name) == value) return rows[i].id;
    return -1;
}
