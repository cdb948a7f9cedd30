// A small key/value table of C strings: one growable array of entries kept
// in insertion order (linear lookups) or sorted by key (binary search). Each
// entry is one heap block laid out by the map's mode.
#pragma once

#include <cstddef>
#include <cstdint>

// Mode bits.
enum : uint32_t {
    STR_MAP_KEY_INLINE = 0x1,   // key text inside the entry; else a pointer to the caller's key
    STR_MAP_KEY_REC = 0x40,     // entries begin with a key pointer (added by str_map_init
                                // when none of the bits 0x1-0x8 is given)
    STR_MAP_UNIQUE = 0x200,     // str_map_add leaves a present key alone
    STR_MAP_SORTED = 0x400,     // kept sorted by key
    STR_MAP_VAL_INLINE = 0x10000, // value text inside the entry; else a value pointer
    STR_MAP_VAL_OWN = 0x20000,  // value pointers are released with os_free (not with 0x10000)
};

// Entry layouts (packed, in this order):
//   0x1 and 0x10000: key text, NUL, value text, NUL
//   0x1 only:        key text, NUL, value pointer (unaligned)
//   0x10000 only:    key pointer, value text, NUL
//   neither:         key pointer, value pointer
struct str_map {
    void **items;      // the entries, in insertion or key order
    uint32_t count;    // entries held
    uint32_t capacity; // slots allocated
    uint32_t mode;     // STR_MAP_* bits
};

void str_map_init(str_map *m, uint32_t mode);
str_map *str_map_new(uint32_t mode);
// Releases every entry (and owned values); 0.
int32_t str_map_clear(str_map *m);
// str_map_clear and releases the array; the record must be set up again
// before further use. 0.
int32_t str_map_exit(str_map *m);
int32_t str_map_free(str_map *m);
// Marks the map sorted and sorts it by key (stable: equal keys keep their order).
void str_map_sort(str_map *m);
// Index of the key's entry (the first of equal keys), -1 when absent.
int32_t str_map_index(const str_map *m, const char *key);
const char *str_map_key_at(const str_map *m, uint32_t index);
// The inline value text, or the stored value pointer; NULL past the end.
char *str_map_val_at(const str_map *m, uint32_t index);
char *str_map_get(const str_map *m, const char *key);
// Appends an entry (a sorted map puts it behind its equal keys); with
// STR_MAP_UNIQUE a present key is left alone (0, the value is not taken).
// 0, or -1 with the map unchanged (an owned value then stays the caller's).
int32_t str_map_add(str_map *m, const char *key, const char *value);
int32_t _str_map_add_impl(str_map *m, const char *key, const char *value);
// Replaces the value of the key's first entry in its place, or adds the key.
// An owned value is released when it differs from the new one. 0 or -1.
int32_t str_map_set(str_map *m, const char *key, const char *value);
// Replaces the value of the entry at index; 0, or -1 (index past the end,
// lack of memory: the entry unchanged).
int32_t str_map_set_at(str_map *m, uint32_t index, const char *value);
// Removes the key's first entry, keeping the order; 0, or -1 when absent.
int32_t str_map_del(str_map *m, const char *key);
// Log lines at level 6: "str_map: count=%d mode=0x%x" and one per entry.
void str_map_dump(const str_map *m);

// Array helpers. Index of the item equal to key, -1 when none; the items
// are sorted texts (inline keys) or records whose first word points to the key.
int32_t str_map_bsearch_inline(char *const *items, uint32_t count, const char *key);
int32_t str_map_bsearch_ptr(void *const *items, uint32_t count, const char *key);
void pl_sort_chars(signed char *bytes, uint32_t count);
void pl_sort_strs(char **texts, uint32_t count);
void pl_sort_strs_ptr(void **records, uint32_t count);
void pl_sort_ptrs(void **pointers, uint32_t count);
