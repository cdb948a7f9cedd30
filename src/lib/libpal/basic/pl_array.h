// Growable arrays: fixed-size items by value (pl_array), pointers with an
// optional lock and once-only rule (pl_parray), and pointer slots whose
// indices stay stable (pl_slot_array). None owns what its pointers refer to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_vector.h"

struct os_mutex;

// ---- pl_array: items copied in by value, no lock ---------------------------

struct pl_array {
    void *data;         // storage for capacity + 1 items
    uint32_t count;     // items in use
    uint32_t capacity;  // items that fit before the storage must grow
    uint32_t item_size; // bytes per item
};

// capacity 0 is taken as 1; NULL for item size 0 or without memory.
pl_array *pl_array_new(uint32_t capacity, uint32_t item_size);
void pl_array_free(pl_array *a);
// Appends one zeroed item and returns its address; NULL (array unchanged)
// when the storage cannot grow.
void *pl_array_alloc(pl_array *a);
void *pl_array_push(pl_array *a, const void *item);
int32_t pl_array_add(pl_array *a, const void *item);
int32_t pl_array_insert(pl_array *a, uint32_t index, const void *item);
// Empty array: 0; index -1 names the last item; index >= count: -1.
int32_t pl_array_remove_at(pl_array *a, uint32_t index);
// Empty array: 0; index >= count: -1; n of -1 or past the end: the rest.
int32_t pl_array_remove_range(pl_array *a, uint32_t index, uint32_t n);
// Removes the first byte-equal item; its former index, or -1.
int32_t pl_array_remove(pl_array *a, const void *item);
void *pl_array_get(const pl_array *a, uint32_t index);
int32_t pl_array_find(const pl_array *a, const void *item);
uint32_t pl_array_count_of(const pl_array *a, const void *item);
void pl_array_clear(pl_array *a);
int32_t pl_array_sort(pl_array *a, cmp_proc proc);
void pl_array_reverse(pl_array *a);
int32_t pl_array_bsearch(const pl_array *a, const void *key, cmp2_find_proc find);

// ---- pl_parray: pointers, embedded in the owner --------------------------------

enum : uint32_t {
    PL_PARRAY_ONCE = 0x200, // pushing a pointer already held does nothing
};

// Starts with the layout of a pointer vector. The owner sets mode and
// locked before pl_parray_init; no spare slot follows the capacity.
struct pl_parray : pl_ptr_vector {
    uint32_t mode;
    uint32_t locked; // non-zero: init creates the mutex
    os_mutex *lock;
};

int32_t pl_parray_init(pl_parray *p, uint32_t capacity); // 0 means 16
int32_t pl_parray_init_def(pl_parray *p);
void pl_parray_exit(pl_parray *p);
int32_t pl_parray_reset(pl_parray *p);
int32_t pl_parray_push_idx(pl_parray *p, void *ptr, uint32_t *index);
int32_t pl_parray_push(pl_parray *p, void *ptr);
// -1 when empty or index >= count.
int32_t pl_parray_remove_at(pl_parray *p, uint32_t index, void **out);
int32_t pl_parray_remove_at2(pl_parray *p, uint32_t index);
int32_t pl_parray_remove(pl_parray *p, const void *ptr);
// The first n pointers (all of them for -1 or more than count); 0.
int32_t pl_parray_remove_head(pl_parray *p, uint32_t n);
void *pl_parray_get(pl_parray *p, uint32_t index);
int32_t pl_parray_set(pl_parray *p, uint32_t index, void *ptr);
int32_t pl_parray_find(pl_parray *p, const void *ptr);
// Resizes to exactly n slots when the capacity is below n (0); -1 when the
// capacity is already enough or memory runs out.
int32_t pl_parray_reserve(pl_parray *p, uint32_t n);
int32_t pl_parray_clear(pl_parray *p);

// ---- pl_slot_array: stable slot indices ------------------------------------

struct pl_slot_array {
    void **slots;      // capacity slots, NULL = free
    uint32_t used_end; // one past the highest slot ever filled; never falls
    uint32_t capacity; // 16 at first, doubled when every slot is taken
    uint32_t locked;   // non-zero: init creates the mutex
    os_mutex *lock;
};

int32_t pl_slot_array_init(pl_slot_array *s);
int32_t pl_slot_array_exit(pl_slot_array *s);
// Stores ptr in the lowest free slot.
int32_t pl_slot_array_add_idx(pl_slot_array *s, void *ptr, uint32_t *index);
int32_t pl_slot_array_add(pl_slot_array *s, void *ptr);
// Adds each pointer of a NULL-terminated list; stops at the first failure.
int32_t pl_slot_array_add_list(pl_slot_array *s, void *ptr, ...);
int32_t pl_slot_array_take(pl_slot_array *s, uint32_t index, void **out);
int32_t pl_slot_array_remove_at(pl_slot_array *s, uint32_t index);
int32_t pl_slot_array_remove(pl_slot_array *s, const void *ptr);
void *pl_slot_array_get(pl_slot_array *s, uint32_t index);
int32_t pl_slot_array_set(pl_slot_array *s, uint32_t index, void *ptr);
int32_t pl_slot_array_find(pl_slot_array *s, const void *ptr);
int32_t pl_slot_array_reserve(pl_slot_array *s, uint32_t n);
