#include "libyxd/server/qd_vfile.h"

#include <new>
#include <vector>

#include "libblock/block.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_ctx.h"

struct vf_list {
    std::vector<vf_handle *> items; // NULL: a free slot
};

int32_t vf_init()
{
    return 0;
}
int32_t vf_exit()
{
    return 0;
}

static void handle_close(vf_handle *h)
{
    if (!h) return;
    if (h->dir) os_closedir(h->dir);
    if (h->file) os_file_close(h->file);
    os_free(h->name);
    os_free(h);
}

vf_list *vf_list_new()
{
    return new (std::nothrow) vf_list;
}

void vf_list_free(vf_list *l)
{
    if (!l) return;
    for (vf_handle *h : l->items)
        handle_close(h);
    delete l;
}

uint32_t vf_list_add(vf_list *l, vf_handle *h)
{
    if (!l || !h) return 0;
    for (size_t i = 0; i < l->items.size(); i++) {
        if (!l->items[i]) {
            l->items[i] = h;
            return (uint32_t)i + 1;
        }
    }
    if (l->items.size() >= UINT32_MAX - 1) return 0;
    l->items.push_back(h);
    return (uint32_t)l->items.size();
}

size_t vf_list_count(const vf_list *l)
{
    size_t n = 0;
    if (l)
        for (vf_handle *h : l->items)
            n += h != nullptr;
    return n;
}

vf_handle *vf_list_get(const vf_list *l, uint32_t num)
{
    if (!l || num == 0 || num > l->items.size()) return nullptr;
    return l->items[num - 1];
}

int32_t vf_list_close(vf_list *l, uint32_t num)
{
    vf_handle *h = vf_list_get(l, num);
    if (!h) return -1;
    l->items[num - 1] = nullptr;
    handle_close(h);
    return 0;
}

const char *vf_list_name_at(const vf_list *l, size_t i)
{
    if (!l) return nullptr;
    for (vf_handle *h : l->items) {
        if (!h) continue;
        if (i-- == 0) return h->name ? h->name : "";
    }
    return nullptr;
}

void vf_close_all(qd_ctx *ctx)
{
    if (!ctx) return;
    vf_list_free(ctx->dirs);
    ctx->dirs = nullptr;
    vf_list_free(ctx->files);
    ctx->files = nullptr;
}
