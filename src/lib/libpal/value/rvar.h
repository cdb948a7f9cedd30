// Show variables: read-only views that the command shell's show command
// prints, each made on demand by its procedure.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_array.h"

struct rvar_mgr;
struct str_array;

// Returns the view as a new os_malloc text (or NULL); called with the
// registry and the name it was asked for.
using rvar_proc = char *(*)(rvar_mgr *m, const char *name);

struct rvar_item {
    const char *name;
    const char *desc;
    rvar_proc proc;
};

// No lock: items are added during start-up, before anyone reads them.
struct rvar_mgr {
    pl_parray items;
};

rvar_mgr *rvar_mgr_new();
int32_t rvar_mgr_free(rvar_mgr *m);
rvar_item *rvar_mgr_find(rvar_mgr *m, const char *name);
int32_t rvar_mgr_has(rvar_mgr *m, const char *name);
// 0, or -1 (logged) for a name already present or an item without a procedure.
int32_t rvar_mgr_add(rvar_mgr *m, rvar_item *item);
// "show NAME -- DESC" lines (os_free); NULL when empty.
char *rvar_mgr_help(rvar_mgr *m);
str_array *rvar_mgr_names(rvar_mgr *m);
// The view made by the item's procedure (os_free); NULL for an unknown name.
char *rvar_mgr_get(rvar_mgr *m, const char *name);
