// The vectors of plain values: one template, instanced for six item types
// behind the C names. The storage keeps a zero item after the last one, so
// a pointer vector is always a NULL-terminated array.
#include "libpal/basic/pl_vector.h"

#include <cstring>
#include <type_traits>

#include "libpal/basic/pl_sort.h"
#include "libpal/memory/mem.h"

namespace
{

// Value types of the comparison tables: sort and search.
template <class T> struct vt_of;
template <> struct vt_of<char> {
    static constexpr int32_t value = PL_VT_CHAR_P;
};
template <> struct vt_of<int32_t> {
    static constexpr int32_t value = PL_VT_INT32_P;
};
template <> struct vt_of<uint16_t> {
    static constexpr int32_t value = PL_VT_U16_P;
};
template <> struct vt_of<uint32_t> {
    static constexpr int32_t value = PL_VT_U32_P;
};
template <> struct vt_of<int64_t> {
    static constexpr int32_t value = PL_VT_U64_P;
};
template <> struct vt_of<void *> {
    static constexpr int32_t value = PL_VT_PTR_P;
};

// A search key passed as a value, whole (64-bit keys included).
template <class T> const void *as_key(T key)
{
    if constexpr (std::is_pointer_v<T>)
        return key;
    else
        return reinterpret_cast<const void *>(
            static_cast<uintptr_t>(static_cast<std::make_signed_t<T>>(key)));
}

template <class T> bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// Storage of capacity + 1 items, zeroed.
template <class T> pl_vector<T> *vec_new(uint32_t capacity)
{
    if (capacity == 0) capacity = 8;
    auto *v = static_cast<pl_vector<T> *>(os_malloc0(sizeof(pl_vector<T>)));
    if (v == nullptr) return nullptr;
    v->items = static_cast<T *>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(T)));
    if (v->items == nullptr) {
        os_free(v);
        return nullptr;
    }
    v->capacity = capacity;
    return v;
}

// Room for one more item: when count has reached the capacity, the storage
// becomes 2 x count + 1 items (zeroed from count on) and the capacity
// doubles. -1 with the vector unchanged when that cannot be done.
template <class T> int32_t grow(pl_vector<T> *v)
{
    if (v->count < v->capacity) return 0;
    uint64_t cap = v->capacity ? static_cast<uint64_t>(v->capacity) * 2 : 8;
    uint64_t slots = static_cast<uint64_t>(v->count) * 2 + 1;
    if (slots < cap + 1) slots = cap + 1;
    if (cap >= UINT32_MAX || slots > SIZE_MAX / sizeof(T)) return -1;
    T *p = static_cast<T *>(os_realloc(v->items, static_cast<size_t>(slots) * sizeof(T)));
    if (p == nullptr) return -1;
    memset(static_cast<void *>(p + v->count), 0, static_cast<size_t>(slots - v->count) * sizeof(T));
    v->items = p;
    v->capacity = static_cast<uint32_t>(cap);
    return 0;
}

template <class T> int32_t vec_push(pl_vector<T> *v, T item)
{
    if (v == nullptr || grow(v) != 0) return -1;
    v->items[v->count++] = item;
    return 0;
}

template <class T> int32_t vec_insert(pl_vector<T> *v, uint32_t index, T item)
{
    if (v == nullptr || index > v->count || grow(v) != 0) return -1;
    memmove(static_cast<void *>(v->items + index + 1), v->items + index,
            static_cast<size_t>(v->count - index) * sizeof(T));
    v->items[index] = item;
    v->count++;
    return 0;
}

template <class T> int32_t vec_remove_range(pl_vector<T> *v, uint32_t index, uint32_t n)
{
    if (v == nullptr) return -1;
    if (v->count == 0) return 0;
    if (index >= v->count) return -1;
    uint32_t rest = v->count - index;
    if (n > rest) n = rest;
    memmove(static_cast<void *>(v->items + index), v->items + index + n,
            static_cast<size_t>(rest - n) * sizeof(T));
    memset(static_cast<void *>(v->items + v->count - n), 0, static_cast<size_t>(n) * sizeof(T));
    v->count -= n;
    return 0;
}

template <class T> int32_t vec_remove_at(pl_vector<T> *v, uint32_t index)
{
    if (v == nullptr) return -1;
    if (v->count == 0) return 0;
    if (index == UINT32_MAX) index = v->count - 1;
    return vec_remove_range(v, index, 1);
}

template <class T> int32_t vec_find(const pl_vector<T> *v, T item)
{
    if (v == nullptr) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        if (same(v->items[i], item)) return static_cast<int32_t>(i);
    return -1;
}

template <class T> int32_t vec_remove(pl_vector<T> *v, T item)
{
    int32_t i = vec_find(v, item);
    if (i >= 0) vec_remove_at(v, static_cast<uint32_t>(i));
    return i;
}

template <class T> uint32_t vec_count_of(const pl_vector<T> *v, T item)
{
    uint32_t n = 0;
    for (uint32_t i = 0; v && i < v->count; i++)
        if (same(v->items[i], item)) n++;
    return n;
}

template <class T> void vec_free(pl_vector<T> *v)
{
    if (v == nullptr) return;
    os_free(v->items);
    os_free(v);
}

template <class T> int32_t vec_clear(pl_vector<T> *v)
{
    if (v == nullptr) return -1;
    if (v->items)
        memset(static_cast<void *>(v->items), 0, static_cast<size_t>(v->count) * sizeof(T));
    v->count = 0;
    return 0;
}

template <class T> int32_t vec_sort(pl_vector<T> *v, bool reverse)
{
    if (v == nullptr) return -1;
    cmp_proc proc = cmp_val_get_proc(vt_of<T>::value, reverse);
    if (proc == nullptr) return -1;
    return pl_qsort(v->items, v->count, sizeof(T), proc);
}

template <class T> int32_t vec_sort_check(const pl_vector<T> *v)
{
    if (v == nullptr) return -1;
    cmp_proc proc = cmp_val_get_proc(vt_of<T>::value, false);
    if (proc == nullptr) return -1;
    return pl_sort_check(v->items, v->count, sizeof(T), proc);
}

template <class T> void vec_reverse(pl_vector<T> *v)
{
    if (v == nullptr) return;
    for (uint32_t i = 0, j = v->count; i + 1 < j; i++, j--) {
        T t = v->items[i];
        v->items[i] = v->items[j - 1];
        v->items[j - 1] = t;
    }
}

template <class T> int32_t vec_unique(pl_vector<T> *v)
{
    if (v == nullptr || v->count < 2) return 0;
    uint32_t kept = 0;
    for (uint32_t i = 1; i < v->count; i++)
        if (!same(v->items[i], v->items[kept])) v->items[++kept] = v->items[i];
    uint32_t n = kept + 1;
    memset(static_cast<void *>(v->items + n), 0, static_cast<size_t>(v->count - n) * sizeof(T));
    v->count = n;
    return 0;
}

template <class T> int32_t vec_bsearch(const pl_vector<T> *v, T key)
{
    if (v == nullptr) return -1;
    cmp2_find_proc proc = cmp2_val_get_find_proc(vt_of<T>::value);
    if (proc == nullptr) return -1;
    return pl_bsearch(as_key(key), v->items, v->count, sizeof(T), proc);
}

template <class T> int32_t vec_get(const pl_vector<T> *v, uint32_t index, T *out)
{
    if (v == nullptr || index >= v->count) return -1;
    if (out) *out = v->items[index];
    return 0;
}

} // namespace

#define PL_VECTOR_DEFINE(P, T)                                                                     \
    P *P##_new(uint32_t capacity)                                                                  \
    {                                                                                              \
        return vec_new<T>(capacity);                                                               \
    }                                                                                              \
    int32_t P##_push(P *v, T item)                                                                 \
    {                                                                                              \
        return vec_push(v, item);                                                                  \
    }                                                                                              \
    int32_t P##_insert(P *v, uint32_t index, T item)                                               \
    {                                                                                              \
        return vec_insert(v, index, item);                                                         \
    }                                                                                              \
    int32_t P##_remove_at(P *v, uint32_t index)                                                    \
    {                                                                                              \
        return vec_remove_at(v, index);                                                            \
    }                                                                                              \
    int32_t P##_remove_range(P *v, uint32_t index, uint32_t n)                                     \
    {                                                                                              \
        return vec_remove_range(v, index, n);                                                      \
    }                                                                                              \
    int32_t P##_remove(P *v, T item)                                                               \
    {                                                                                              \
        return vec_remove(v, item);                                                                \
    }                                                                                              \
    int32_t P##_find(const P *v, T item)                                                           \
    {                                                                                              \
        return vec_find(v, item);                                                                  \
    }                                                                                              \
    uint32_t P##_count_of(const P *v, T item)                                                      \
    {                                                                                              \
        return vec_count_of(v, item);                                                              \
    }                                                                                              \
    void P##_free(P *v)                                                                            \
    {                                                                                              \
        vec_free(v);                                                                               \
    }                                                                                              \
    int32_t P##_clear(P *v)                                                                        \
    {                                                                                              \
        return vec_clear(v);                                                                       \
    }                                                                                              \
    int32_t P##_sort(P *v, bool reverse)                                                           \
    {                                                                                              \
        return vec_sort(v, reverse);                                                               \
    }                                                                                              \
    int32_t P##_sort_check(const P *v)                                                             \
    {                                                                                              \
        return vec_sort_check(v);                                                                  \
    }                                                                                              \
    void P##_reverse(P *v)                                                                         \
    {                                                                                              \
        vec_reverse(v);                                                                            \
    }                                                                                              \
    int32_t P##_unique(P *v)                                                                       \
    {                                                                                              \
        return vec_unique(v);                                                                      \
    }                                                                                              \
    int32_t P##_bsearch(const P *v, T key)                                                         \
    {                                                                                              \
        return vec_bsearch(v, key);                                                                \
    }                                                                                              \
    int32_t P##_get(const P *v, uint32_t index, T *out)                                            \
    {                                                                                              \
        return vec_get(v, index, out);                                                             \
    }

PL_VECTOR_DEFINE(pl_char_vector, char)
PL_VECTOR_DEFINE(pl_int_vector, int32_t)
PL_VECTOR_DEFINE(pl_u16_vector, uint16_t)
PL_VECTOR_DEFINE(pl_u32_vector, uint32_t)
PL_VECTOR_DEFINE(pl_i64_vector, int64_t)
PL_VECTOR_DEFINE(pl_ptr_vector, void *)

int32_t pl_ptr_vector_sort_proc(pl_ptr_vector *v, cmp_proc proc)
{
    if (v == nullptr || proc == nullptr) return -1;
    return pl_qsort(v->items, v->count, sizeof(void *), proc);
}

int32_t pl_int_array_find(const int32_t *values, uint32_t count, int32_t key)
{
    for (uint32_t i = 0; values && i < count; i++)
        if (values[i] == key) return static_cast<int32_t>(i);
    return -1;
}

int32_t pl_items_grow(void *record, uint32_t *capacity, uint32_t item_size)
{
    if (record == nullptr || capacity == nullptr || item_size == 0) return -1;
    void **items = static_cast<void **>(record);
    uint64_t old = *capacity ? *capacity : 16;
    uint64_t cap = old < 0x10000 ? old * 4 : old * 2;
    if (cap > UINT32_MAX || cap > SIZE_MAX / item_size) return -1;
    void *p = os_realloc(*items, static_cast<size_t>(cap) * item_size);
    if (p == nullptr) return -1;
    *items = p;
    *capacity = static_cast<uint32_t>(cap);
    return 0;
}
