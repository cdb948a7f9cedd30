// Function variables: commands that the command shell's call command runs
// with arguments.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_array.h"

struct str_array;

using fvar_proc = int32_t (*)(void *shell_ctx, int32_t argc, char **argv);

struct fvar_item {
    const char *name;
    const char *desc;
    fvar_proc proc;
};

// No lock: items are added during start-up, before anyone calls them.
struct fvar_mgr {
    pl_parray items;
};

fvar_mgr *fvar_mgr_new();
int32_t fvar_mgr_free(fvar_mgr *m);
fvar_item *fvar_mgr_find(fvar_mgr *m, const char *name);
int32_t fvar_mgr_has(fvar_mgr *m, const char *name);
// 0, or -1 (logged) for a name already present or an item without a procedure.
int32_t fvar_mgr_add(fvar_mgr *m, fvar_item *item);
// "CMD NAME -- DESC" lines with the given command word (os_free); NULL when empty.
char *fvar_mgr_help(fvar_mgr *m, const char *cmd);
str_array *fvar_mgr_names(fvar_mgr *m);
// The procedure's result; VERR_NOT_IMPLEMENTED for an unknown name.
int32_t fvar_mgr_call(fvar_mgr *m, const char *name, void *shell_ctx, int32_t argc, char **argv);
