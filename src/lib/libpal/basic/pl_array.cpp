// The growable arrays: pl_array (items by value in one block that doubles),
// pl_parray (pointers, optionally locked and once-only) and pl_slot_array
// (pointer slots whose indices stay stable). Sizes are checked before the
// storage changes, so a failure leaves an array as it was.
#include "libpal/basic/pl_array.h"

#include <cstdarg>
#include <cstring>

#include "libpal/basic/pl_sort.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"

namespace
{

// ---- pl_array ------------------------------------------------------------

char *item_at(const pl_array *a, size_t i)
{
    return static_cast<char *>(a->data) + i * a->item_size;
}

// Room for one more item: when count has reached the capacity the storage
// becomes 2 x count + 1 items, zeroed from count on, and the capacity
// doubles. Sizes are checked before anything changes.
int32_t array_grow(pl_array *a)
{
    if (a->count < a->capacity) return 0;
    uint64_t cap = a->capacity ? static_cast<uint64_t>(a->capacity) * 2 : 1;
    uint64_t slots = static_cast<uint64_t>(a->count) * 2 + 1;
    if (slots < cap + 1) slots = cap + 1;
    size_t bytes;
    if (cap >= UINT32_MAX ||
        __builtin_mul_overflow(slots, static_cast<uint64_t>(a->item_size), &bytes))
        return -1;
    void *p = os_realloc(a->data, bytes);
    if (p == nullptr) return -1;
    size_t used = static_cast<size_t>(a->count) * a->item_size;
    memset(static_cast<char *>(p) + used, 0, bytes - used);
    a->data = p;
    a->capacity = static_cast<uint32_t>(cap);
    return 0;
}

class lock_guard
{
  public:
    explicit lock_guard(os_mutex *m) : m_(m)
    {
        if (m_) os_mutex_lock(m_);
    }
    ~lock_guard()
    {
        if (m_) os_mutex_unlock(m_);
    }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

  private:
    os_mutex *m_;
};

} // namespace

pl_array *pl_array_new(uint32_t capacity, uint32_t item_size)
{
    if (item_size == 0) return nullptr;
    if (capacity == 0) capacity = 1; // a capacity of 0 could never grow
    size_t bytes;
    if (capacity == UINT32_MAX || __builtin_mul_overflow(static_cast<size_t>(capacity) + 1,
                                                         static_cast<size_t>(item_size), &bytes))
        return nullptr;
    auto *a = static_cast<pl_array *>(os_malloc0(sizeof(pl_array)));
    if (a == nullptr) return nullptr;
    a->data = os_malloc0(bytes);
    if (a->data == nullptr) {
        os_free(a);
        return nullptr;
    }
    a->capacity = capacity;
    a->item_size = item_size;
    return a;
}

void pl_array_free(pl_array *a)
{
    if (a == nullptr) return;
    os_free(a->data);
    os_free(a);
}

void *pl_array_alloc(pl_array *a)
{
    if (a == nullptr || array_grow(a) != 0) return nullptr;
    char *p = item_at(a, a->count++);
    memset(p, 0, a->item_size);
    return p;
}

void *pl_array_push(pl_array *a, const void *item)
{
    if (item == nullptr) return nullptr;
    void *p = pl_array_alloc(a);
    if (p) memcpy(p, item, a->item_size);
    return p;
}

int32_t pl_array_add(pl_array *a, const void *item)
{
    return pl_array_push(a, item) ? 0 : -1;
}

int32_t pl_array_insert(pl_array *a, uint32_t index, const void *item)
{
    if (a == nullptr || item == nullptr || index > a->count || array_grow(a) != 0) return -1;
    memmove(item_at(a, index + 1), item_at(a, index),
            static_cast<size_t>(a->count - index) * a->item_size);
    memcpy(item_at(a, index), item, a->item_size);
    a->count++;
    return 0;
}

int32_t pl_array_remove_range(pl_array *a, uint32_t index, uint32_t n)
{
    if (a == nullptr) return -1;
    if (a->count == 0) return 0;
    if (index >= a->count) return -1;
    uint32_t rest = a->count - index;
    if (n > rest) n = rest;
    memmove(item_at(a, index), item_at(a, static_cast<size_t>(index) + n),
            static_cast<size_t>(rest - n) * a->item_size);
    memset(item_at(a, a->count - n), 0, static_cast<size_t>(n) * a->item_size);
    a->count -= n;
    return 0;
}

int32_t pl_array_remove_at(pl_array *a, uint32_t index)
{
    if (a == nullptr) return -1;
    if (a->count == 0) return 0;
    if (index == UINT32_MAX) index = a->count - 1;
    return pl_array_remove_range(a, index, 1);
}

int32_t pl_array_find(const pl_array *a, const void *item)
{
    if (a == nullptr || item == nullptr) return -1;
    for (uint32_t i = 0; i < a->count; i++)
        if (memcmp(item_at(a, i), item, a->item_size) == 0) return static_cast<int32_t>(i);
    return -1;
}

int32_t pl_array_remove(pl_array *a, const void *item)
{
    int32_t i = pl_array_find(a, item);
    if (i >= 0) pl_array_remove_at(a, static_cast<uint32_t>(i));
    return i;
}

void *pl_array_get(const pl_array *a, uint32_t index)
{
    if (a == nullptr || index >= a->count) return nullptr;
    return item_at(a, index);
}

uint32_t pl_array_count_of(const pl_array *a, const void *item)
{
    uint32_t n = 0;
    for (uint32_t i = 0; a && item && i < a->count; i++)
        if (memcmp(item_at(a, i), item, a->item_size) == 0) n++;
    return n;
}

void pl_array_clear(pl_array *a)
{
    if (a == nullptr) return;
    memset(a->data, 0, static_cast<size_t>(a->count) * a->item_size);
    a->count = 0;
}

int32_t pl_array_sort(pl_array *a, cmp_proc proc)
{
    if (a == nullptr || proc == nullptr) return -1;
    return pl_qsort(a->data, a->count, a->item_size, proc);
}

void pl_array_reverse(pl_array *a)
{
    if (a == nullptr) return;
    for (uint32_t i = 0, j = a->count; i + 1 < j; i++, j--) {
        char *x = item_at(a, i), *y = item_at(a, j - 1);
        for (uint32_t k = 0; k < a->item_size; k++) {
            char t = x[k];
            x[k] = y[k];
            y[k] = t;
        }
    }
}

int32_t pl_array_bsearch(const pl_array *a, const void *key, cmp2_find_proc find)
{
    if (a == nullptr || find == nullptr) return -1;
    return pl_bsearch(key, a->data, a->count, a->item_size, find);
}

// ---- pl_parray -------------------------------------------------------------

int32_t pl_parray_init(pl_parray *p, uint32_t capacity)
{
    if (capacity == 0) capacity = 16;
    p->items = nullptr;
    p->count = 0;
    p->capacity = 0;
    p->lock = nullptr;
    void **slots = static_cast<void **>(os_calloc(capacity, sizeof(void *)));
    if (slots == nullptr) return -1;
    if (p->locked) {
        p->lock = mutex_malloc();
        if (p->lock == nullptr) {
            os_free(slots);
            return -1;
        }
    }
    p->items = slots;
    p->capacity = capacity;
    return 0;
}

int32_t pl_parray_init_def(pl_parray *p)
{
    return pl_parray_init(p, 0);
}

void pl_parray_exit(pl_parray *p)
{
    os_free(p->items);
    p->items = nullptr;
    p->count = 0;
    p->capacity = 0;
    if (p->lock) {
        os_mutex_free(p->lock);
        p->lock = nullptr;
    }
}

int32_t pl_parray_reset(pl_parray *p)
{
    pl_parray_exit(p);
    return pl_parray_init_def(p);
}

int32_t pl_parray_push_idx(pl_parray *p, void *ptr, uint32_t *index)
{
    lock_guard g(p->lock);
    if ((p->mode & PL_PARRAY_ONCE) && pl_ptr_vector_find(p, ptr) >= 0) return 0;
    if (pl_ptr_vector_push(p, ptr) != 0) return -1;
    if (index) *index = p->count - 1;
    return 0;
}

int32_t pl_parray_push(pl_parray *p, void *ptr)
{
    return pl_parray_push_idx(p, ptr, nullptr);
}

int32_t pl_parray_remove_at(pl_parray *p, uint32_t index, void **out)
{
    lock_guard g(p->lock);
    if (p->count == 0 || index >= p->count) return -1;
    if (out) *out = p->items[index];
    return pl_ptr_vector_remove_at(p, index);
}

int32_t pl_parray_remove_at2(pl_parray *p, uint32_t index)
{
    return pl_parray_remove_at(p, index, nullptr);
}

int32_t pl_parray_remove(pl_parray *p, const void *ptr)
{
    lock_guard g(p->lock);
    return pl_ptr_vector_remove(p, const_cast<void *>(ptr));
}

int32_t pl_parray_remove_head(pl_parray *p, uint32_t n)
{
    lock_guard g(p->lock);
    if (p->count == 0 || n == 0) return 0;
    pl_ptr_vector_remove_range(p, 0, n);
    return 0;
}

void *pl_parray_get(pl_parray *p, uint32_t index)
{
    lock_guard g(p->lock);
    return index < p->count ? p->items[index] : nullptr;
}

int32_t pl_parray_set(pl_parray *p, uint32_t index, void *ptr)
{
    lock_guard g(p->lock);
    if (index >= p->count) return -1;
    p->items[index] = ptr;
    return 0;
}

int32_t pl_parray_find(pl_parray *p, const void *ptr)
{
    lock_guard g(p->lock);
    return pl_ptr_vector_find(p, const_cast<void *>(ptr));
}

int32_t pl_parray_reserve(pl_parray *p, uint32_t n)
{
    lock_guard g(p->lock);
    if (p->capacity >= n) return -1;
    void **slots =
        static_cast<void **>(os_realloc(p->items, static_cast<size_t>(n) * sizeof(void *)));
    if (slots == nullptr) return -1;
    memset(slots + p->capacity, 0, static_cast<size_t>(n - p->capacity) * sizeof(void *));
    p->items = slots;
    p->capacity = n;
    return 0;
}

int32_t pl_parray_clear(pl_parray *p)
{
    lock_guard g(p->lock);
    return pl_ptr_vector_clear(p);
}

// ---- pl_slot_array ---------------------------------------------------------

namespace
{

constexpr uint32_t kSlotsAtFirst = 16;

// Resizes to n slots (n > capacity), the new ones NULL; -1 leaves s as it was.
int32_t slots_resize(pl_slot_array *s, uint32_t n)
{
    void **p = static_cast<void **>(os_realloc(s->slots, static_cast<size_t>(n) * sizeof(void *)));
    if (p == nullptr) return -1;
    memset(p + s->capacity, 0, static_cast<size_t>(n - s->capacity) * sizeof(void *));
    s->slots = p;
    s->capacity = n;
    return 0;
}

int32_t slot_find(const pl_slot_array *s, const void *ptr)
{
    for (uint32_t i = 0; i < s->used_end; i++)
        if (s->slots[i] == ptr) return static_cast<int32_t>(i);
    return -1;
}

int32_t slot_add(pl_slot_array *s, void *ptr, uint32_t *index)
{
    uint32_t i = 0;
    while (i < s->capacity && s->slots[i] != nullptr)
        i++;
    if (i == s->capacity) {
        uint32_t cap = s->capacity * 2;
        if (cap <= s->capacity || slots_resize(s, cap) != 0) return -1;
    }
    s->slots[i] = ptr;
    if (index) *index = i;
    if (s->used_end < i + 1) s->used_end = i + 1;
    return 0;
}

} // namespace

int32_t pl_slot_array_init(pl_slot_array *s)
{
    s->used_end = 0;
    s->capacity = 0;
    s->lock = nullptr;
    s->slots = static_cast<void **>(os_calloc(kSlotsAtFirst, sizeof(void *)));
    if (s->slots == nullptr) return -1;
    if (s->locked) {
        s->lock = mutex_malloc();
        if (s->lock == nullptr) {
            os_free(s->slots);
            s->slots = nullptr;
            return -1;
        }
    }
    s->capacity = kSlotsAtFirst;
    return 0;
}

int32_t pl_slot_array_exit(pl_slot_array *s)
{
    os_free(s->slots);
    s->slots = nullptr;
    s->used_end = 0;
    s->capacity = 0;
    if (s->lock) {
        os_mutex_free(s->lock);
        s->lock = nullptr;
    }
    return 0;
}

int32_t pl_slot_array_add_idx(pl_slot_array *s, void *ptr, uint32_t *index)
{
    lock_guard g(s->lock);
    return slot_add(s, ptr, index);
}

int32_t pl_slot_array_add(pl_slot_array *s, void *ptr)
{
    return pl_slot_array_add_idx(s, ptr, nullptr);
}

int32_t pl_slot_array_add_list(pl_slot_array *s, void *ptr, ...)
{
    va_list ap;
    va_start(ap, ptr);
    int32_t rc = 0;
    for (void *p = ptr; p != nullptr; p = va_arg(ap, void *)) {
        rc = pl_slot_array_add(s, p);
        if (rc != 0) break;
    }
    va_end(ap);
    return rc;
}

int32_t pl_slot_array_take(pl_slot_array *s, uint32_t index, void **out)
{
    lock_guard g(s->lock);
    if (index >= s->used_end) return -1;
    if (out) *out = s->slots[index];
    s->slots[index] = nullptr;
    return 0;
}

int32_t pl_slot_array_remove_at(pl_slot_array *s, uint32_t index)
{
    return pl_slot_array_take(s, index, nullptr);
}

int32_t pl_slot_array_remove(pl_slot_array *s, const void *ptr)
{
    lock_guard g(s->lock);
    int32_t i = slot_find(s, ptr);
    if (i < 0) return -1;
    s->slots[i] = nullptr;
    return 0;
}

void *pl_slot_array_get(pl_slot_array *s, uint32_t index)
{
    lock_guard g(s->lock);
    return index < s->used_end ? s->slots[index] : nullptr;
}

int32_t pl_slot_array_set(pl_slot_array *s, uint32_t index, void *ptr)
{
    lock_guard g(s->lock);
    if (index >= s->used_end) return -1;
    s->slots[index] = ptr;
    return 0;
}

int32_t pl_slot_array_find(pl_slot_array *s, const void *ptr)
{
    lock_guard g(s->lock);
    return slot_find(s, ptr);
}

int32_t pl_slot_array_reserve(pl_slot_array *s, uint32_t n)
{
    lock_guard g(s->lock);
    if (s->capacity >= n) return -1;
    return slots_resize(s, n);
}
