// Allocation managers: slab (fixed-size items) and pool (any size, string
// copies). Every block is remembered, so one call releases them all.
#pragma once

#include <cstdint>

struct lbuf;

struct mem_alloc_mgr {
    uint32_t mode;      // always 0
    lbuf *buf;          // holds the blocks
    uint32_t item_size; // slab item size; 0 for a pool manager
    void *(*alloc)(mem_alloc_mgr *m, uint32_t size);
    void (*free)(mem_alloc_mgr *m, void *p);
    void (*clear)(mem_alloc_mgr *m);
    void (*exit)(mem_alloc_mgr *m);
};

// mode must be 0 (anything else stops the process); reserved is not read.
mem_alloc_mgr *mem_slab_mgr_init(uint32_t mode, uintptr_t reserved, uint32_t item_size);
void *mem_slab_mgr_malloc(mem_alloc_mgr *m);
void *mem_slab_mgr_malloc0(mem_alloc_mgr *m);
void mem_slab_mgr_free(mem_alloc_mgr *m, void *item);
void mem_slab_mgr_clear(mem_alloc_mgr *m);
void mem_slab_mgr_exit(mem_alloc_mgr *m);

mem_alloc_mgr *mem_pool_mgr_init(uint32_t mode);
void *mem_pool_mgr_malloc(mem_alloc_mgr *m, uint32_t size);
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s);
void mem_pool_mgr_free(mem_alloc_mgr *m, void *block);
void mem_pool_mgr_clear(mem_alloc_mgr *m);
void mem_pool_mgr_exit(mem_alloc_mgr *m);
