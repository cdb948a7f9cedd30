// Item pool: a thread-safe list of heap blocks with init and free callbacks.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "libpal/basic/pl_list.h"

using lbuf_cb = void (*)(void *payload, void *user);

struct lbuf_param {
    const char *name;  // copied; may be NULL
    lbuf_cb init;      // called for every new block; may be NULL
    lbuf_cb free;      // called for every block before it is released; may be NULL
    void *user;        // passed to both callbacks
    uint32_t item_size; // size of the slab allocations; 0 when the pool has none
};

struct lbuf;

struct lbuf_iter {
    list_node *cur;
    list_head *head;
};

// A new pool, or NULL. A NULL param means all fields empty.
lbuf *lbuf_init(const lbuf_param *param);
// lbuf_clear, then releases the pool. NULL does nothing.
void lbuf_exit(lbuf *pool);
// Runs the free callback on every block, oldest first, and releases it.
// Only while no other thread uses the pool.
void lbuf_clear(lbuf *pool);

// Payload pointers; blocks are aligned like malloc's. NULL when memory is short.
void *lbuf_malloc(lbuf *pool, uint32_t size);
void *lbuf_malloc0(lbuf *pool, uint32_t size);
void *lbuf_slab_malloc(lbuf *pool);
void *lbuf_slab_malloc0(lbuf *pool);
char *lbuf_strdup(lbuf *pool, const char *s);
char *lbuf_strndup(lbuf *pool, const char *s, uint32_t n);
char *lbuf_asprintf(lbuf *pool, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Stores the block in *out; returns the text length, or -1 with *out NULL.
int32_t lbuf_vasprintf(lbuf *pool, char **out, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// NULL payload: lbuf_malloc. size 0: the block is released, NULL returned.
// A larger size moves the bytes to a bigger block in the same list position;
// neither callback runs, since the block keeps its identity. NULL when the
// bigger block cannot be allocated (the old one is untouched).
void *lbuf_realloc(lbuf *pool, void *payload, uint32_t size);
// Free callback, then unlink and release. NULL does nothing.
void lbuf_free_item(lbuf *pool, void *payload);

uint64_t lbuf_count(lbuf *pool);
// 1 when p is the payload of one of the pool's blocks, else 0.
int32_t lbuf_has_item(lbuf *pool, const void *p);

// Holds the pool for a walk. The holder may free blocks (and allocate) without
// locking again; other threads wait until lbuf_unlock.
void lbuf_lock(lbuf *pool);
void lbuf_unlock(lbuf *pool);
void lbuf_iter_init(lbuf *pool, lbuf_iter *iter);
// Payload of the current block, advancing first, so the returned block may be
// freed; NULL at the end.
void *lbuf_iter_next(lbuf_iter *iter);
