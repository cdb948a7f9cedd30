// Look-ups shared by the show and function variable registries: both keep
// the addresses of their owners' items, whose first field is the name.
#pragma once

#include <cstring>

#include "libpal/basic/pl_array.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_vector.h"

namespace var_table
{

// A registry of item addresses, as made by the *_mgr_new functions.
template <class M> M *mgr_new()
{
    auto *m = static_cast<M *>(os_malloc0(sizeof(M)));
    if (!m) return nullptr;
    if (pl_parray_init(&m->items, 16) != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

template <class M> int32_t mgr_free(M *m)
{
    if (!m) return 0;
    pl_parray_exit(&m->items);
    os_free(m);
    return 0;
}

template <class T> T *at(pl_parray *items, uint32_t i)
{
    return static_cast<T *>(pl_parray_get(items, i));
}

template <class T> T *find(pl_parray *items, const char *name)
{
    if (!name) return nullptr;
    for (uint32_t i = 0; i < items->count; i++) {
        T *item = at<T>(items, i);
        if (item && item->name && strcmp(item->name, name) == 0) return item;
    }
    return nullptr;
}

// The names, pointing into the items.
template <class T> str_array *names(pl_parray *items)
{
    str_array *a = str_array_new(items->count, 0);
    if (!a) return nullptr;
    for (uint32_t i = 0; i < items->count; i++) {
        if (str_array_push(a, at<T>(items, i)->name) != 0) {
            str_array_free(a);
            return nullptr;
        }
    }
    return a;
}

// One line per item from line(buffer, item); NULL when there are none.
template <class T, class F> char *help(pl_parray *items, F line)
{
    if (items->count == 0) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    for (uint32_t i = 0; i < items->count; i++) {
        if (line(b, at<T>(items, i)) < 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    return str_buf_detach(b);
}

inline const char *or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace var_table
