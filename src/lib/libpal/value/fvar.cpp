// Function variables.
#include "libpal/value/fvar.h"

#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/value/var_table.h"

fvar_mgr *fvar_mgr_new()
{
    return var_table::mgr_new<fvar_mgr>();
}

int32_t fvar_mgr_free(fvar_mgr *m)
{
    return var_table::mgr_free(m);
}

fvar_item *fvar_mgr_find(fvar_mgr *m, const char *name)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::find<fvar_item>(&m->items, name);
}

int32_t fvar_mgr_has(fvar_mgr *m, const char *name)
{
    return fvar_mgr_find(m, name) ? 1 : 0;
}

int32_t fvar_mgr_add(fvar_mgr *m, fvar_item *item)
{
    PL_CHK_ASSERT(m != nullptr && item != nullptr && item->name != nullptr, -1);
    if (fvar_mgr_find(m, item->name)) {
        log_error("error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->proc) {
        log_error("var=%s init error\n", item->name);
        return -1;
    }
    return pl_parray_push(&m->items, item) == 0 ? 0 : -1;
}

char *fvar_mgr_help(fvar_mgr *m, const char *cmd)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    const char *word = var_table::or_empty(cmd);
    return var_table::help<fvar_item>(&m->items, [word](str_buf *b, const fvar_item *item) {
        return str_buf_printf(b, "%s %s -- %s\n", word, item->name,
                              var_table::or_empty(item->desc));
    });
}

str_array *fvar_mgr_names(fvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::names<fvar_item>(&m->items);
}

int32_t fvar_mgr_call(fvar_mgr *m, const char *name, void *shell_ctx, int32_t argc, char **argv)
{
    fvar_item *item = fvar_mgr_find(m, name);
    if (!item) return VERR_NOT_IMPLEMENTED;
    return item->proc(shell_ctx, argc, argv);
}
