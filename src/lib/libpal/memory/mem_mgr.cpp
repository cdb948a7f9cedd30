// Allocation managers over the item pool.
#include "libpal/memory/mem_mgr.h"

#include <cstring>

#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

void *slab_alloc(mem_alloc_mgr *m, uint32_t)
{
    return lbuf_slab_malloc(m->buf);
}

void *pool_alloc(mem_alloc_mgr *m, uint32_t size)
{
    return lbuf_malloc(m->buf, size);
}

void mgr_free(mem_alloc_mgr *m, void *p)
{
    lbuf_free_item(m->buf, p);
}

void mgr_clear(mem_alloc_mgr *m)
{
    lbuf_clear(m->buf);
}

void mgr_exit(mem_alloc_mgr *m)
{
    lbuf_exit(m->buf);
    m->buf = nullptr;
}

mem_alloc_mgr *mgr_new(uint32_t item_size, bool slab)
{
    auto *m = static_cast<mem_alloc_mgr *>(os_malloc0(sizeof(mem_alloc_mgr)));
    if (m == nullptr)
        return nullptr;
    lbuf_param p{};
    p.item_size = item_size;
    m->buf = lbuf_init(&p);
    if (m->buf == nullptr) {
        os_free(m);
        return nullptr;
    }
    m->item_size = item_size;
    m->alloc = slab ? slab_alloc : pool_alloc;
    m->free = mgr_free;
    m->clear = mgr_clear;
    m->exit = mgr_exit;
    return m;
}

void mgr_destroy(mem_alloc_mgr *m)
{
    if (m == nullptr)
        return;
    m->exit(m);
    os_free(m);
}

} // namespace

mem_alloc_mgr *mem_slab_mgr_init(uint32_t mode, uintptr_t reserved, uint32_t item_size)
{
    if (mode != 0)
        PL_ASSERT(0);
    return mgr_new(item_size, true);
}

void *mem_slab_mgr_malloc(mem_alloc_mgr *m)
{
    return m->alloc(m, m->item_size);
}

void *mem_slab_mgr_malloc0(mem_alloc_mgr *m)
{
    return lbuf_slab_malloc0(m->buf);
}

void mem_slab_mgr_free(mem_alloc_mgr *m, void *item)
{
    m->free(m, item);
}

void mem_slab_mgr_clear(mem_alloc_mgr *m)
{
    m->clear(m);
}

void mem_slab_mgr_exit(mem_alloc_mgr *m)
{
    mgr_destroy(m);
}

mem_alloc_mgr *mem_pool_mgr_init(uint32_t mode)
{
    if (mode != 0)
        PL_ASSERT(0);
    return mgr_new(0, false);
}

void *mem_pool_mgr_malloc(mem_alloc_mgr *m, uint32_t size)
{
    return m->alloc(m, size);
}

char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s)
{
    return lbuf_strdup(m->buf, s);
}

void mem_pool_mgr_free(mem_alloc_mgr *m, void *block)
{
    m->free(m, block);
}

void mem_pool_mgr_clear(mem_alloc_mgr *m)
{
    m->clear(m);
}

void mem_pool_mgr_exit(mem_alloc_mgr *m)
{
    mgr_destroy(m);
}
