// Open-addressing hash map and counted hash set: the hashed backend of
// pl_map / pl_set.
#pragma once

#include <cstdint>

#include "libpal/utils/pl_map.h"

struct dict_entry {
    void *key; // NULL empty, all-ones deleted, else live
    void *value;
    uint32_t hash;
};

struct dict_set_entry {
    void *key;
    uint64_t count;
    uint32_t hash;
};

struct dict {
    uint32_t flags;
    uint32_t fill; // live and deleted buckets taken since the last rebuild
    uint32_t used; // live entries
    uint32_t size; // buckets, a power of two
    dict_entry *table; // size buckets, followed in the same block by size tag bytes
    pl_key_bytes_fn key_bytes; // NULL: keys are hashed by their pointer value
    cmp_proc cmp;              // NULL: keys are equal only as the same value
    pl_release_fn key_free;
    void *key_free_user;
    pl_release_fn value_free;
    void *value_free_user;
};

struct dict_set {
    uint32_t flags;
    uint32_t fill;
    uint32_t used;
    uint32_t size;
    dict_set_entry *table; // as in dict
    pl_key_bytes_fn key_bytes;
    cmp_proc cmp;
    pl_release_fn key_free;
    void *key_free_user;
};

struct dict_key_node {
    char *key; // a copy
    dict_key_node *next;
};

dict *dict_new(const pl_map_param *param);
dict *dict_new_flags(uint32_t flags);
// 0 when stored (new entry or replaced value), -1 when nothing was stored:
// NULL key, the key value -1, lack of memory.
int32_t dict_put(dict *d, void *key, void *value);
void *dict_get(dict *d, const void *key, void *def);
int32_t dict_del(dict *d, const void *key);
uint32_t dict_count(dict *d);
// First live bucket at or after index: outputs filled, result index + 1; at
// the end the outputs become NULL and the result is -1.
int32_t dict_next(dict *d, int32_t index, void **key, void **value);
// List of copies of the string keys in table order; -1 in every case.
int32_t dict_get_key_list(dict *d, dict_key_node **list);
void dict_exit(dict *d);
int32_t dict_resize(dict *d);

dict_set *dict_set_new(const pl_map_param *param);
int32_t dict_set_add_ref(dict_set *s, void *key, dict_set_entry **bucket);
int32_t dict_set_add(dict_set *s, void *key);
void *dict_set_add_get(dict_set *s, void *key);
bool dict_set_has(dict_set *s, const void *key);
void *dict_set_find(dict_set *s, const void *key);
int32_t dict_set_del(dict_set *s, const void *key);
int32_t dict_set_unref(dict_set *s, const void *key);
uint32_t dict_set_count(dict_set *s);
int32_t dict_set_next(dict_set *s, int32_t index, void **key, uint64_t *count);
void dict2_exit(dict_set *s);
int32_t dict_resize(dict_set *s);
