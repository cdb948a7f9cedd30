// Maps and counted sets over two backends: the hash table (types 0 and 1)
// and the AVL tree (type 2).
#pragma once

#include <cstdint>

#include "libpal/basic/pl_cmp.h"
#include "libpal/utils/avl.h"

enum : uint32_t {
    PL_MAP_HASH = 0,
    PL_MAP_HASH1 = 1,
    PL_MAP_AVL = 2,
};

// Key and value treatment (flags of pl_map_param).
enum : uint32_t {
    PL_MAP_KEY_COPY = 0x1,      // string keys copied on insertion
    PL_MAP_KEY_OWN = 0x2,       // hash: key_free runs when a key leaves; AVL: refused without 0x1
    PL_MAP_KEY_STR = 0x10,      // string keys, not copied
    PL_MAP_VAL_COPY = 0x10000,  // string values copied
    PL_MAP_VAL_OWN = 0x20000,   // values released (hash: value_free; AVL: os_free)
    PL_MAP_VAL_FREE = 0x40000,  // AVL: values released through value_free
};

using pl_key_bytes_fn = const void *(*)(const void *key, uint32_t *len);
using pl_release_fn = void (*)(void *user, void *p);

struct pl_map_param {
    uint32_t type;
    uint32_t flags;
    uint32_t locked;    // non-zero: every operation but iteration holds a mutex
    uint32_t slab_mode; // AVL node manager mode; must be 0
    uint32_t pool_mode; // AVL copy manager mode; must be 0
    pl_key_bytes_fn key_bytes; // hash: bytes of a key; default pl_key_strlen
    cmp_proc cmp;              // hash: equality (default strcmp); AVL: order (default by flags)
    pl_release_fn key_free;    // hash: default pl_key_free
    void *key_free_user;
    pl_release_fn value_free;  // default for the hash map: pl_key_free
    void *value_free_user;
};

struct os_mutex;

struct pl_map {
    uint32_t backend; // 1 hash, 2 AVL
    void *impl;
    os_mutex *lock;
};

struct pl_set {
    uint32_t backend; // 1 hash, 2 AVL
    void *impl;
    os_mutex *lock;
};

struct pl_map_iter {
    avl_iter avl;   // AVL cursor
    int32_t index;  // hash cursor: next bucket
    void *key;      // NULL at the end
    void *value;    // maps
    uint64_t count; // sets
};

const void *pl_key_strlen(const void *key, uint32_t *len);
int32_t pl_key_cmp(const void *a, const void *b);
void pl_key_free(void *user, void *p);

pl_map *pl_map_new(const pl_map_param *param);
pl_map *pl_map_new_flags(uint32_t flags);
void pl_map_free(pl_map *m);
void pl_map_lock(pl_map *m);
void pl_map_unlock(pl_map *m);
// 0 when the value is stored (new key or replaced value), -1 when nothing was
// stored (NULL key, the key value -1 on the hash backend, lack of memory).
int32_t pl_map_set(pl_map *m, void *key, void *value);
int32_t pl_map_del(pl_map *m, const void *key);
// The value as stored. On a shared map that owns its values another thread
// may release it at once: use this only for values that outlive the call,
// else pl_map_get_copy or pl_map_get_with.
void *pl_map_get(pl_map *m, const void *key);
void *pl_map_get_nolock(pl_map *m, const void *key);
void *pl_map_get_def(pl_map *m, const void *key, void *def);
// Under the mutex: a heap copy (os_malloc, released with os_free) of the
// value's text, NULL when absent or NULL.
char *pl_map_get_copy(pl_map *m, const void *key);
// Under the mutex: fn(arg, key, value) for the key's entry; -1 when absent,
// else fn's result.
int32_t pl_map_get_with(pl_map *m, const void *key,
                        int32_t (*fn)(void *arg, const void *key, void *value), void *arg);
int64_t pl_map_count(pl_map *m);
// Iteration takes no lock: bracket a walk of a shared map with pl_map_lock.
void pl_map_iter_first(pl_map *m, pl_map_iter *it, uint32_t direction);
void pl_map_iter_next(pl_map *m, pl_map_iter *it);
// Under the non-recursive mutex: fn must not call this map.
int32_t pl_map_foreach(pl_map *m, void (*fn)(void *arg, void *key, void *value), void *arg);
// Stores the n-th entry in walking order; -1 in every case (preset the outputs).
int32_t pl_map_get_at(pl_map *m, uint32_t n, void **key, void **value);

pl_set *pl_set_new(const pl_map_param *param);
pl_set *pl_set_new_flags(uint32_t flags);
void pl_set_free(pl_set *s);
void pl_set_lock(pl_set *s);
void pl_set_unlock(pl_set *s);
int32_t pl_set_add(pl_set *s, void *key);
void *pl_set_add_get(pl_set *s, void *key);
int32_t pl_set_del(pl_set *s, const void *key);
int32_t pl_set_unref(pl_set *s, const void *key);
void *pl_set_find(pl_set *s, const void *key);
bool pl_set_has(pl_set *s, const void *key);
int64_t pl_set_count(pl_set *s);
void pl_set_iter_first(pl_set *s, pl_map_iter *it, uint32_t direction);
void pl_set_iter_next(pl_set *s, pl_map_iter *it);
