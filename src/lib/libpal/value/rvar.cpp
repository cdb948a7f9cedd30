// Show variables.
#include "libpal/value/rvar.h"

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/value/var_table.h"

rvar_mgr *rvar_mgr_new()
{
    return var_table::mgr_new<rvar_mgr>();
}

int32_t rvar_mgr_free(rvar_mgr *m)
{
    return var_table::mgr_free(m);
}

rvar_item *rvar_mgr_find(rvar_mgr *m, const char *name)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::find<rvar_item>(&m->items, name);
}

int32_t rvar_mgr_has(rvar_mgr *m, const char *name)
{
    return rvar_mgr_find(m, name) ? 1 : 0;
}

int32_t rvar_mgr_add(rvar_mgr *m, rvar_item *item)
{
    PL_CHK_ASSERT(m != nullptr && item != nullptr && item->name != nullptr, -1);
    if (rvar_mgr_find(m, item->name)) {
        log_error("error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->proc) {
        log_error("var=%s init error\n", item->name);
        return -1;
    }
    return pl_parray_push(&m->items, item) == 0 ? 0 : -1;
}

char *rvar_mgr_help(rvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::help<rvar_item>(&m->items, [](str_buf *b, const rvar_item *item) {
        return str_buf_printf(b, "show %s -- %s\n", item->name, var_table::or_empty(item->desc));
    });
}

str_array *rvar_mgr_names(rvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::names<rvar_item>(&m->items);
}

char *rvar_mgr_get(rvar_mgr *m, const char *name)
{
    rvar_item *item = rvar_mgr_find(m, name);
    if (!item) return nullptr;
    return item->proc(m, item->name);
}
