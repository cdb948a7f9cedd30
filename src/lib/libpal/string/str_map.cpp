// String map: entries of key and value in one heap block each.
#include "libpal/string/str_map.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr uint32_t MAP_LOW_BITS = 0xf;
constexpr size_t PTR = sizeof(void *);

bool key_inline(const str_map *m)
{
    return m->mode & STR_MAP_KEY_INLINE;
}

bool val_inline(const str_map *m)
{
    return m->mode & STR_MAP_VAL_INLINE;
}

bool val_owned(const str_map *m)
{
    return (m->mode & STR_MAP_VAL_OWN) && !val_inline(m);
}

void *load_ptr(const void *at)
{
    void *p;
    memcpy(&p, at, PTR);
    return p;
}

void store_ptr(void *at, const void *p)
{
    memcpy(at, &p, PTR);
}

const char *entry_key(const str_map *m, const void *e)
{
    return key_inline(m) ? static_cast<const char *>(e) : static_cast<const char *>(load_ptr(e));
}

// Offset of the value part inside an entry.
size_t val_offset(const str_map *m, const void *e)
{
    return key_inline(m) ? strlen(static_cast<const char *>(e)) + 1 : PTR;
}

char *entry_val(const str_map *m, void *e)
{
    char *at = static_cast<char *>(e) + val_offset(m, e);
    return val_inline(m) ? at : static_cast<char *>(load_ptr(at));
}

// A new entry for key and value laid out by the map's mode.
void *entry_new(const str_map *m, const char *key, const char *value)
{
    if (val_inline(m) && !value) value = "";
    size_t klen = key_inline(m) ? strlen(key) + 1 : PTR;
    size_t vlen = val_inline(m) ? strlen(value) + 1 : PTR;
    auto *e = static_cast<char *>(os_malloc(klen + vlen));
    if (!e) return nullptr;
    if (key_inline(m))
        memcpy(e, key, klen);
    else
        store_ptr(e, key);
    if (val_inline(m))
        memcpy(e + klen, value, vlen);
    else
        store_ptr(e + klen, value);
    return e;
}

void entry_free(const str_map *m, void *e)
{
    if (val_owned(m)) os_free(entry_val(m, e));
    os_free(e);
}

int32_t grow(str_map *m)
{
    if (m->count < m->capacity) return 0;
    uint64_t cap = m->capacity == 0 ? 64 : m->capacity < 65536 ? uint64_t(m->capacity) * 4
                                                                 : uint64_t(m->capacity) * 2;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    if (cap <= m->capacity) return -1;
    auto **items = static_cast<void **>(os_realloc(m->items, cap * PTR));
    if (!items) return -1;
    m->items = items;
    m->capacity = static_cast<uint32_t>(cap);
    return 0;
}

bool sorted(const str_map *m)
{
    return m->mode & STR_MAP_SORTED;
}

// First index whose key is not below key (sorted maps).
uint32_t lower_bound(const str_map *m, const char *key)
{
    void **end = m->items + m->count;
    void **it = std::lower_bound(m->items, end, key, [m](void *e, const char *k) {
        return strcmp(entry_key(m, e), k) < 0;
    });
    return static_cast<uint32_t>(it - m->items);
}

uint32_t upper_bound(const str_map *m, const char *key)
{
    void **end = m->items + m->count;
    void **it = std::upper_bound(m->items, end, key, [m](const char *k, void *e) {
        return strcmp(k, entry_key(m, e)) < 0;
    });
    return static_cast<uint32_t>(it - m->items);
}

} // namespace

void str_map_init(str_map *m, uint32_t mode)
{
    PL_ASSERT(m != nullptr);
    memset(m, 0, sizeof(*m));
    if (!(mode & MAP_LOW_BITS)) mode |= STR_MAP_KEY_REC;
    m->mode = mode;
}

str_map *str_map_new(uint32_t mode)
{
    auto *m = static_cast<str_map *>(os_malloc0(sizeof(str_map)));
    if (m) str_map_init(m, mode);
    return m;
}

int32_t str_map_clear(str_map *m)
{
    if (!m) return 0;
    for (uint32_t i = 0; i < m->count; ++i)
        entry_free(m, m->items[i]);
    m->count = 0;
    return 0;
}

int32_t str_map_exit(str_map *m)
{
    if (!m) return 0;
    if (m->items) {
        str_map_clear(m);
        os_free(m->items);
        m->items = nullptr;
        m->capacity = 0;
    }
    return 0;
}

int32_t str_map_free(str_map *m)
{
    if (!m) return 0;
    str_map_exit(m);
    os_free(m);
    return 0;
}

void str_map_sort(str_map *m)
{
    if (!m) return;
    m->mode |= STR_MAP_SORTED;
    if (m->count < 2) return;
    std::stable_sort(m->items, m->items + m->count, [m](void *a, void *b) {
        return strcmp(entry_key(m, a), entry_key(m, b)) < 0;
    });
}

int32_t str_map_index(const str_map *m, const char *key)
{
    if (!m || !key) return -1;
    if (sorted(m)) {
        uint32_t i = lower_bound(m, key);
        return i < m->count && strcmp(entry_key(m, m->items[i]), key) == 0 ? int32_t(i) : -1;
    }
    for (uint32_t i = 0; i < m->count; ++i)
        if (strcmp(entry_key(m, m->items[i]), key) == 0) return int32_t(i);
    return -1;
}

const char *str_map_key_at(const str_map *m, uint32_t index)
{
    if (!m || index >= m->count) return nullptr;
    return entry_key(m, m->items[index]);
}

char *str_map_val_at(const str_map *m, uint32_t index)
{
    if (!m || index >= m->count) return nullptr;
    return entry_val(m, m->items[index]);
}

char *str_map_get(const str_map *m, const char *key)
{
    int32_t i = str_map_index(m, key);
    return i < 0 ? nullptr : str_map_val_at(m, uint32_t(i));
}

int32_t _str_map_add_impl(str_map *m, const char *key, const char *value)
{
    PL_CHK_ASSERT(m != nullptr && key != nullptr, -1);
    if (grow(m) != 0) return -1;
    void *p = entry_new(m, key, value);
    PL_CHK_ASSERT(p, -1);
    uint32_t at = sorted(m) ? upper_bound(m, entry_key(m, p)) : m->count;
    memmove(m->items + at + 1, m->items + at, (m->count - at) * PTR);
    m->items[at] = p;
    ++m->count;
    return 0;
}

int32_t str_map_add(str_map *m, const char *key, const char *value)
{
    if (m && (m->mode & STR_MAP_UNIQUE) && str_map_index(m, key) >= 0) return 0;
    return _str_map_add_impl(m, key, value);
}

int32_t str_map_set_at(str_map *m, uint32_t index, const char *value)
{
    if (!m || index >= m->count) return -1;
    void *e = m->items[index];
    size_t off = val_offset(m, e);
    char *at = static_cast<char *>(e) + off;
    if (!val_inline(m)) {
        void *old = load_ptr(at);
        if (val_owned(m) && old != value) os_free(old);
        store_ptr(at, value);
        return 0;
    }
    if (!value) value = "";
    size_t nlen = strlen(value);
    if (nlen <= strlen(at)) {
        memmove(at, value, nlen + 1);
        return 0;
    }
    auto *nval = static_cast<char *>(os_malloc(off + nlen + 1));
    PL_CHK_ASSERT(nval, -1);
    memcpy(nval, e, off);
    memcpy(nval + off, value, nlen + 1);
    m->items[index] = nval;
    os_free(e);
    return 0;
}

int32_t str_map_set(str_map *m, const char *key, const char *value)
{
    PL_CHK_ASSERT(m != nullptr && key != nullptr, -1);
    int32_t i = str_map_index(m, key);
    if (i < 0) return _str_map_add_impl(m, key, value);
    return str_map_set_at(m, uint32_t(i), value);
}

int32_t str_map_del(str_map *m, const char *key)
{
    int32_t i = str_map_index(m, key);
    if (i < 0) return -1;
    entry_free(m, m->items[i]);
    memmove(m->items + i, m->items + i + 1, (m->count - uint32_t(i) - 1) * PTR);
    --m->count;
    return 0;
}

void str_map_dump(const str_map *m)
{
    if (!m) return;
    log_info("str_map: count=%d mode=0x%x\n", int(m->count), m->mode);
    for (uint32_t i = 0; i < m->count; ++i) {
        const char *k = str_map_key_at(m, i);
        const char *v = str_map_val_at(m, i);
        log_info("  [%d] %s=[%s]\n", int(i), k ? k : "(null)", v ? v : "(null)");
    }
}

int32_t str_map_bsearch_inline(char *const *items, uint32_t count, const char *key)
{
    if (!items || !key) return -1;
    auto it = std::lower_bound(items, items + count, key,
                               [](const char *e, const char *k) { return strcmp(e, k) < 0; });
    return it != items + count && strcmp(*it, key) == 0 ? int32_t(it - items) : -1;
}

int32_t str_map_bsearch_ptr(void *const *items, uint32_t count, const char *key)
{
    if (!items || !key) return -1;
    auto rec_key = [](const void *e) { return static_cast<const char *>(load_ptr(e)); };
    auto it = std::lower_bound(items, items + count, key, [&](const void *e, const char *k) {
        return strcmp(rec_key(e), k) < 0;
    });
    return it != items + count && strcmp(rec_key(*it), key) == 0 ? int32_t(it - items) : -1;
}

void pl_sort_chars(signed char *bytes, uint32_t count)
{
    if (bytes) std::sort(bytes, bytes + count);
}

void pl_sort_strs(char **texts, uint32_t count)
{
    if (texts)
        std::sort(texts, texts + count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
}

void pl_sort_strs_ptr(void **records, uint32_t count)
{
    if (!records) return;
    std::sort(records, records + count, [](const void *a, const void *b) {
        return strcmp(static_cast<const char *>(load_ptr(a)), static_cast<const char *>(load_ptr(b))) <
               0;
    });
}

void pl_sort_ptrs(void **pointers, uint32_t count)
{
    if (pointers) std::sort(pointers, pointers + count, std::less<void *>());
}
