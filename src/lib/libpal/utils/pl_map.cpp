// Map and set front end.
#include "libpal/utils/pl_map.h"

#include <cstring>

#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/utils/avl.h"
#include "libpal/utils/dict.h"

namespace {

enum : uint32_t { BACKEND_HASH = 1, BACKEND_AVL = 2 };

// Holds the container's mutex (if any) for a scope.
class guard {
  public:
    explicit guard(os_mutex *m) : m_(m) { os_mutex_lock(m_); }
    ~guard() { os_mutex_unlock(m_); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;

  private:
    os_mutex *m_;
};

template <class W> W *wrap(uint32_t backend, void *impl, bool locked)
{
    auto *w = static_cast<W *>(os_malloc0(sizeof(W)));
    if (w == nullptr)
        return nullptr;
    w->backend = backend;
    w->impl = impl;
    if (locked) {
        w->lock = mutex_malloc();
        if (w->lock == nullptr) {
            os_free(w);
            return nullptr;
        }
    }
    return w;
}

inline dict *H(pl_map *m)
{
    return static_cast<dict *>(m->impl);
}
inline avl_tree *A(pl_map *m)
{
    return static_cast<avl_tree *>(m->impl);
}
inline dict_set *H(pl_set *s)
{
    return static_cast<dict_set *>(s->impl);
}
inline avl_set *A(pl_set *s)
{
    return static_cast<avl_set *>(s->impl);
}

void *get_nolock(pl_map *m, const void *key)
{
    if (m == nullptr || key == nullptr)
        return nullptr;
    switch (m->backend) {
    case BACKEND_HASH:
        return dict_get(H(m), key, nullptr);
    case BACKEND_AVL:
        return avl_get_value(A(m), key);
    default:
        return nullptr;
    }
}

// Finds the entry of key; true with *value set when present.
bool find_entry(pl_map *m, const void *key, void **value)
{
    switch (m->backend) {
    case BACKEND_HASH: {
        static char absent;
        void *v = dict_get(H(m), key, &absent);
        if (v == &absent)
            return false;
        *value = v;
        return true;
    }
    case BACKEND_AVL: {
        avl_node *n = avl_find_node(A(m), key);
        if (n == nullptr)
            return false;
        *value = n->value;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

const void *pl_key_strlen(const void *key, uint32_t *len)
{
    if (key == nullptr) {
        *len = 0;
        return nullptr;
    }
    *len = static_cast<uint32_t>(strlen(static_cast<const char *>(key)));
    return key;
}

int32_t pl_key_cmp(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void pl_key_free(void *user, void *p)
{
    os_free(p);
}

// ---------------------------------------------------------------- maps

pl_map *pl_map_new(const pl_map_param *param)
{
    if (param == nullptr)
        return nullptr;
    void *impl;
    uint32_t backend;
    if (param->type == PL_MAP_HASH || param->type == PL_MAP_HASH1) {
        impl = dict_new(param);
        backend = BACKEND_HASH;
    } else if (param->type == PL_MAP_AVL) {
        impl = avl_new(param);
        backend = BACKEND_AVL;
    } else {
        log_error("map type %u not supported\n", param->type);
        return nullptr;
    }
    if (impl == nullptr)
        return nullptr;
    pl_map *m = wrap<pl_map>(backend, impl, param->locked != 0);
    if (m == nullptr) {
        if (backend == BACKEND_HASH)
            dict_exit(static_cast<dict *>(impl));
        else
            avl_exit(static_cast<avl_tree *>(impl));
    }
    return m;
}

pl_map *pl_map_new_flags(uint32_t flags)
{
    pl_map_param p{};
    p.flags = flags;
    return pl_map_new(&p);
}

void pl_map_free(pl_map *m)
{
    if (m == nullptr)
        return;
    if (m->backend == BACKEND_HASH)
        dict_exit(H(m));
    else if (m->backend == BACKEND_AVL)
        avl_exit(A(m));
    os_mutex_free(m->lock);
    os_free(m);
}

void pl_map_lock(pl_map *m)
{
    if (m != nullptr)
        os_mutex_lock(m->lock);
}

void pl_map_unlock(pl_map *m)
{
    if (m != nullptr)
        os_mutex_unlock(m->lock);
}

int32_t pl_map_set(pl_map *m, void *key, void *value)
{
    if (m == nullptr || key == nullptr)
        return -1;
    guard g(m->lock);
    switch (m->backend) {
    case BACKEND_HASH:
        return dict_put(H(m), key, value);
    case BACKEND_AVL:
        return avl_put_ex(A(m), key, value) < 0 ? -1 : 0;
    default:
        return -1;
    }
}

int32_t pl_map_del(pl_map *m, const void *key)
{
    if (m == nullptr || key == nullptr)
        return -1;
    guard g(m->lock);
    switch (m->backend) {
    case BACKEND_HASH:
        return dict_del(H(m), key);
    case BACKEND_AVL:
        return avl_del(A(m), key) ? 0 : -1;
    default:
        return -1;
    }
}

void *pl_map_get(pl_map *m, const void *key)
{
    if (m == nullptr)
        return nullptr;
    guard g(m->lock);
    return get_nolock(m, key);
}

void *pl_map_get_nolock(pl_map *m, const void *key)
{
    return get_nolock(m, key);
}

void *pl_map_get_def(pl_map *m, const void *key, void *def)
{
    void *v = pl_map_get(m, key);
    return v != nullptr ? v : def;
}

char *pl_map_get_copy(pl_map *m, const void *key)
{
    if (m == nullptr || key == nullptr)
        return nullptr;
    guard g(m->lock);
    void *v = get_nolock(m, key);
    return v != nullptr ? os_strdup(static_cast<const char *>(v)) : nullptr;
}

int32_t pl_map_get_with(pl_map *m, const void *key,
                        int32_t (*fn)(void *arg, const void *key, void *value), void *arg)
{
    if (m == nullptr || key == nullptr || fn == nullptr)
        return -1;
    guard g(m->lock);
    void *v = nullptr;
    if (!find_entry(m, key, &v))
        return -1;
    return fn(arg, key, v);
}

int64_t pl_map_count(pl_map *m)
{
    if (m == nullptr)
        return -1;
    guard g(m->lock);
    switch (m->backend) {
    case BACKEND_HASH:
        return dict_count(H(m));
    case BACKEND_AVL:
        return static_cast<int64_t>(avl_count(A(m)));
    default:
        return -1;
    }
}

void pl_map_iter_first(pl_map *m, pl_map_iter *it, uint32_t direction)
{
    memset(it, 0, sizeof *it);
    if (m == nullptr) {
        it->index = -1;
        return;
    }
    if (m->backend == BACKEND_HASH) {
        it->index = dict_next(H(m), 0, &it->key, &it->value);
    } else if (m->backend == BACKEND_AVL) {
        avl_iter_first(&it->avl, A(m), direction);
        it->key = it->avl.key;
        it->value = it->avl.value;
    }
}

void pl_map_iter_next(pl_map *m, pl_map_iter *it)
{
    if (m == nullptr)
        return;
    if (m->backend == BACKEND_HASH) {
        if (it->index < 0) {
            it->key = it->value = nullptr;
            return;
        }
        it->index = dict_next(H(m), it->index, &it->key, &it->value);
    } else if (m->backend == BACKEND_AVL) {
        avl_iter_next(&it->avl);
        it->key = it->avl.key;
        it->value = it->avl.value;
    }
}

int32_t pl_map_foreach(pl_map *m, void (*fn)(void *arg, void *key, void *value), void *arg)
{
    if (m == nullptr || fn == nullptr)
        return 0;
    guard g(m->lock);
    pl_map_iter it;
    for (pl_map_iter_first(m, &it, 0); it.key != nullptr; pl_map_iter_next(m, &it))
        fn(arg, it.key, it.value);
    return 0;
}

int32_t pl_map_get_at(pl_map *m, uint32_t n, void **key, void **value)
{
    if (m == nullptr)
        return -1;
    pl_map_iter it;
    uint32_t i = 0;
    for (pl_map_iter_first(m, &it, 0); it.key != nullptr; pl_map_iter_next(m, &it), i++) {
        if (i == n) {
            if (key != nullptr)
                *key = it.key;
            if (value != nullptr)
                *value = it.value;
            break;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- sets

pl_set *pl_set_new(const pl_map_param *param)
{
    if (param == nullptr)
        return nullptr;
    void *impl;
    uint32_t backend;
    if (param->type == PL_MAP_HASH || param->type == PL_MAP_HASH1) {
        impl = dict_set_new(param);
        backend = BACKEND_HASH;
    } else if (param->type == PL_MAP_AVL) {
        impl = avl_set_new(param);
        backend = BACKEND_AVL;
    } else {
        log_error("set type %u not supported\n", param->type);
        return nullptr;
    }
    if (impl == nullptr)
        return nullptr;
    pl_set *s = wrap<pl_set>(backend, impl, param->locked != 0);
    if (s == nullptr) {
        if (backend == BACKEND_HASH)
            dict2_exit(static_cast<dict_set *>(impl));
        else
            avl_set_exit(static_cast<avl_set *>(impl));
    }
    return s;
}

pl_set *pl_set_new_flags(uint32_t flags)
{
    pl_map_param p{};
    p.flags = flags;
    return pl_set_new(&p);
}

void pl_set_free(pl_set *s)
{
    if (s == nullptr)
        return;
    if (s->backend == BACKEND_HASH)
        dict2_exit(H(s));
    else if (s->backend == BACKEND_AVL)
        avl_set_exit(A(s));
    os_mutex_free(s->lock);
    os_free(s);
}

void pl_set_lock(pl_set *s)
{
    if (s != nullptr)
        os_mutex_lock(s->lock);
}

void pl_set_unlock(pl_set *s)
{
    if (s != nullptr)
        os_mutex_unlock(s->lock);
}

int32_t pl_set_add(pl_set *s, void *key)
{
    if (s == nullptr || key == nullptr)
        return -1;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_add(H(s), key);
    case BACKEND_AVL:
        return avl_set_add(A(s), key) ? 0 : -1;
    default:
        return -1;
    }
}

void *pl_set_add_get(pl_set *s, void *key)
{
    if (s == nullptr || key == nullptr)
        return nullptr;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_add_get(H(s), key);
    case BACKEND_AVL:
        return avl_set_add_get(A(s), key);
    default:
        return nullptr;
    }
}

int32_t pl_set_del(pl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return -1;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_del(H(s), key);
    case BACKEND_AVL:
        return avl_set_del(A(s), key) ? 0 : -1;
    default:
        return -1;
    }
}

int32_t pl_set_unref(pl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return -1;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_unref(H(s), key);
    case BACKEND_AVL:
        return avl_set_unref(A(s), key) ? 0 : -1;
    default:
        return -1;
    }
}

void *pl_set_find(pl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return nullptr;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_find(H(s), key);
    case BACKEND_AVL:
        return avl_set_find(A(s), key);
    default:
        return nullptr;
    }
}

bool pl_set_has(pl_set *s, const void *key)
{
    if (s == nullptr || key == nullptr)
        return false;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_has(H(s), key);
    case BACKEND_AVL:
        return avl_set_find_node(A(s), key) != nullptr;
    default:
        return false;
    }
}

int64_t pl_set_count(pl_set *s)
{
    if (s == nullptr)
        return -1;
    guard g(s->lock);
    switch (s->backend) {
    case BACKEND_HASH:
        return dict_set_count(H(s));
    case BACKEND_AVL:
        return static_cast<int64_t>(avl_set_count(A(s)));
    default:
        return -1;
    }
}

void pl_set_iter_first(pl_set *s, pl_map_iter *it, uint32_t direction)
{
    memset(it, 0, sizeof *it);
    if (s == nullptr) {
        it->index = -1;
        return;
    }
    if (s->backend == BACKEND_HASH) {
        it->index = dict_set_next(H(s), 0, &it->key, &it->count);
    } else if (s->backend == BACKEND_AVL) {
        avl_set_iter_first(&it->avl, A(s), direction);
        it->key = it->avl.key;
        it->count = it->avl.count;
    }
}

void pl_set_iter_next(pl_set *s, pl_map_iter *it)
{
    if (s == nullptr)
        return;
    if (s->backend == BACKEND_HASH) {
        if (it->index < 0) {
            it->key = nullptr;
            it->count = 0;
            return;
        }
        it->index = dict_set_next(H(s), it->index, &it->key, &it->count);
    } else if (s->backend == BACKEND_AVL) {
        avl_set_iter_next(&it->avl);
        it->key = it->avl.key;
        it->count = it->avl.count;
    }
}
