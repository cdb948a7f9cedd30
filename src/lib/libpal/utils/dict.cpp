// Open-addressing hash map and set.
//
// Keys are hashed with MurmurHash2 (seed 0xbadcafe) over their text, or over
// all the bytes of their pointer value when they are opaque. The probe
// sequence is i = 5i + 1 + perturb with perturb shifted right by 5 each step.
// The table grows before an insertion that would reach two thirds of the
// buckets (live and deleted), so a failed growth never leaves behind an
// entry that the caller was told is not stored; when deleted buckets
// outnumber live ones at that point the table is rebuilt at its size.
//
// Beside the buckets the table block holds one tag byte per bucket: 0 empty,
// 1 deleted, else 0x80 with the top 7 bits of the hash. A probe reads the
// compact tag array and touches a bucket only when the tag matches, so most
// probes of a lookup stay in a few cache lines. The probe sequence and the
// bucket of every key are those of the buckets alone.
#include "libpal/utils/dict.h"

#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

void *const kDeleted = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));
constexpr uint32_t kMinSize = 8;
constexpr uint64_t kMaxSize = 1ull << 31;

inline bool is_live(const void *key)
{
    return key != nullptr && key != kDeleted;
}

template <class D> inline bool text_keys(const D *d)
{
    return (d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)) != 0;
}

constexpr uint8_t kTagEmpty = 0;
constexpr uint8_t kTagDeleted = 1;

inline uint8_t tag_of(uint32_t hash)
{
    return static_cast<uint8_t>(0x80 | (hash >> 25));
}

// The table block: size buckets, then size tag bytes.
template <class E> E *alloc_table(uint32_t size)
{
    return static_cast<E *>(os_malloc0(static_cast<size_t>(size) * (sizeof(E) + 1)));
}

template <class D> inline uint8_t *tags_of(const D *d)
{
    return reinterpret_cast<uint8_t *>(d->table + d->size);
}

// hash_murmur2 over the bytes of a pointer-sized key, inline.
inline uint32_t hash_word(const void *key)
{
    if constexpr (sizeof(uintptr_t) == 8) {
        constexpr uint32_t m = 0x5bd1e995;
        auto v = reinterpret_cast<uintptr_t>(key);
        uint32_t h = 0xbadcafe ^ 8u;
        for (uint32_t k : {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}) {
            k *= m;
            k ^= k >> 24;
            k *= m;
            h *= m;
            h ^= k;
        }
        h ^= h >> 13;
        h *= m;
        h ^= h >> 15;
        return h;
    } else {
        return hash_murmur2(&key, sizeof key);
    }
}

// Keys without key_bytes and cmp: hashed and compared by their value.
template <class D> inline bool opaque_keys(const D *d)
{
    return d->key_bytes == nullptr && d->cmp == nullptr;
}

template <class D> uint32_t key_hash(const D *d, const void *key)
{
    if (d->key_bytes != nullptr) {
        uint32_t len = 0;
        const void *bytes = d->key_bytes(key, &len);
        return hash_murmur2(bytes, len);
    }
    return hash_word(key);
}

// Equality of a probe key and a stored key that are not the same pointer.
template <class D> bool key_equal(const D *d, const void *key, const void *stored)
{
    if (d->cmp != nullptr)
        return d->cmp(key, stored) == 0;
    if (d->key_bytes != nullptr) {
        uint32_t la = 0, lb = 0;
        const void *a = d->key_bytes(key, &la);
        const void *b = d->key_bytes(stored, &lb);
        return la == lb && (la == 0 || memcmp(a, b, la) == 0);
    }
    return false; // opaque keys are equal only as the same value
}

// The live bucket holding key, else the bucket where it would go (the first
// deleted one met, else the empty one that ended the search), else -1.
template <class D> int64_t lookup(const D *d, const void *key, uint32_t hash)
{
    uint32_t mask = d->size - 1;
    const uint8_t *tags = tags_of(d);
    auto *t = d->table;
    uint8_t tag = tag_of(hash);
    int64_t free_slot = -1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    // The first bucket, then at most size further probes.
    for (uint32_t n = 0; n <= d->size; n++) {
        uint8_t g = tags[i];
        if (g == kTagEmpty)
            return free_slot >= 0 ? free_slot : i;
        if (g == tag) {
            const void *k = t[i].key;
            if (k == key || (t[i].hash == hash && (n == 0 ? key_equal(d, key, k) : key_equal(d, k, key))))
                return i;
        } else if (g == kTagDeleted && free_slot < 0) {
            free_slot = i;
        }
        i = (5 * i + 1 + perturb) & mask;
        perturb >>= 5;
    }
    return free_slot;
}

// The live bucket holding key, or -1.
template <bool Opaque, class D> int64_t find_key(const D *d, const void *key, uint32_t hash)
{
    uint32_t mask = d->size - 1;
    const uint8_t *tags = tags_of(d);
    auto *t = d->table;
    uint8_t tag = tag_of(hash);
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    for (uint32_t n = 0; n <= d->size; n++) {
        uint8_t g = tags[i];
        if (g == kTagEmpty)
            return -1;
        if (g == tag) {
            const void *k = t[i].key;
            if (k == key)
                return i;
            if (!Opaque && t[i].hash == hash && (n == 0 ? key_equal(d, key, k) : key_equal(d, k, key)))
                return i;
        }
        i = (5 * i + 1 + perturb) & mask;
        perturb >>= 5;
    }
    return -1;
}

// Size for `need` live entries: the table doubles until the entries fill less
// than a quarter of it (half once it is past 64000 buckets). 0 when too big.
template <class D> uint32_t grown_size(const D *d, uint64_t need)
{
    uint64_t newsize = d->size < kMinSize ? kMinSize : d->size;
    uint64_t factor = d->size > 64000 ? 2 : 4;
    while (factor * need >= newsize) {
        if (newsize >= kMaxSize) {
            log_error("newsize %d is too big", static_cast<int32_t>(newsize > INT32_MAX ? INT32_MIN : newsize));
            pl_dump_stack();
            return 0;
        }
        newsize *= 2;
    }
    return static_cast<uint32_t>(newsize);
}

// Moves every live entry into a fresh table of newsize buckets.
template <class D> int32_t rebuild(D *d, uint32_t newsize)
{
    using E = std::remove_pointer_t<decltype(d->table)>;
    E *nt = alloc_table<E>(newsize);
    if (nt == nullptr)
        return -1;
    E *old = d->table;
    const uint8_t *old_tags = tags_of(d);
    auto *new_tags = reinterpret_cast<uint8_t *>(nt + newsize);
    uint32_t oldsize = d->size;
    uint32_t mask = newsize - 1;
    for (uint32_t j = 0; j < oldsize; j++) {
        if (old_tags[j] < 0x80)
            continue;
        uint32_t hash = old[j].hash;
        uint32_t i = hash & mask;
        uint32_t perturb = hash;
        while (new_tags[i] != kTagEmpty) {
            i = (5 * i + 1 + perturb) & mask;
            perturb >>= 5;
        }
        nt[i] = old[j];
        new_tags[i] = old_tags[j];
    }
    d->table = nt;
    d->size = newsize;
    d->fill = d->used;
    os_free(old);
    return 0;
}

// The growth step for `need` live entries. With no growth due, a table whose
// deleted buckets outnumber its live ones is rebuilt at its size.
template <class D> int32_t resize_for(D *d, uint64_t need)
{
    uint32_t newsize = grown_size(d, need);
    if (newsize == 0)
        return -1;
    if (newsize == d->size) {
        if (d->fill - d->used > d->used)
            return rebuild(d, newsize);
        return 0;
    }
    return rebuild(d, newsize);
}

// Finds the bucket for a new or existing key, growing first when a new
// entry would reach the load limit. -1 when no bucket can take it.
template <class D> int64_t slot_for_insert(D *d, void *key, uint32_t hash)
{
    int64_t i = lookup(d, key, hash);
    if (i >= 0 && is_live(d->table[i].key))
        return i;
    if ((static_cast<uint64_t>(d->fill) + 1) * 3 >= static_cast<uint64_t>(d->size) * 2 || i < 0) {
        if (resize_for(d, static_cast<uint64_t>(d->used) + 1) == 0)
            i = lookup(d, key, hash);
        // On failure a free bucket found before still takes the entry.
    }
    return i;
}

template <class D> D *dict_alloc(const pl_map_param *param)
{
    auto *d = static_cast<D *>(os_malloc0(sizeof(D)));
    if (d == nullptr)
        return nullptr;
    d->size = kMinSize;
    d->table = alloc_table<std::remove_pointer_t<decltype(d->table)>>(kMinSize);
    if (d->table == nullptr) {
        os_free(d);
        return nullptr;
    }
    uint32_t flags = param != nullptr ? param->flags : 0;
    d->flags = flags;
    bool text = (flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)) != 0;
    d->key_bytes = param != nullptr && param->key_bytes != nullptr ? param->key_bytes
                   : text                                           ? pl_key_strlen
                                                                    : nullptr;
    d->cmp = param != nullptr && param->cmp != nullptr ? param->cmp : text ? pl_key_cmp : nullptr;
    d->key_free = param != nullptr && param->key_free != nullptr ? param->key_free : pl_key_free;
    d->key_free_user = param != nullptr ? param->key_free_user : nullptr;
    return d;
}

template <class D> bool bad_key(const D *d, const void *key)
{
    return key == nullptr || key == kDeleted;
}

template <class D> void release_key(D *d, void *key)
{
    if (d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_OWN))
        d->key_free(d->key_free_user, key);
}

template <class D> bool make_key(D *d, void *key, void **out)
{
    *out = key;
    if (d->flags & PL_MAP_KEY_COPY) {
        *out = os_strdup(static_cast<const char *>(key));
        return *out != nullptr;
    }
    return true;
}

template <class D> __attribute__((noinline)) int64_t find_generic(const D *d, const void *key)
{
    return find_key<false>(d, key, key_hash(d, key));
}

// The live bucket of key, or -1. Opaque keys take a short inline path that
// keeps a run of lookups small enough for the processor to overlap their
// memory reads.
template <class D> inline int64_t find_live(const D *d, const void *key)
{
    if (d == nullptr || bad_key(d, key))
        return -1;
    if (__builtin_expect(opaque_keys(d), 1))
        return find_key<true>(d, key, hash_word(key));
    return find_generic(d, key);
}

// Marks bucket i live with the hash's tag, or deleted.
template <class D> inline void set_tag(D *d, int64_t i, uint32_t hash)
{
    tags_of(d)[i] = tag_of(hash);
}

template <class D> inline void set_deleted(D *d, int64_t i)
{
    d->table[i].key = kDeleted;
    tags_of(d)[i] = kTagDeleted;
}

} // namespace

// ---------------------------------------------------------------- map

namespace {

void release_value(dict *d, void *value)
{
    if (value == nullptr)
        return;
    if (d->flags & PL_MAP_VAL_COPY)
        os_free(value); // the map's own copy
    else if (d->flags & PL_MAP_VAL_OWN)
        d->value_free(d->value_free_user, value);
}

bool make_value(dict *d, void *value, void **out)
{
    *out = value;
    if ((d->flags & PL_MAP_VAL_COPY) && value != nullptr) {
        *out = os_strdup(static_cast<const char *>(value));
        return *out != nullptr;
    }
    return true;
}

} // namespace

dict *dict_new(const pl_map_param *param)
{
    dict *d = dict_alloc<dict>(param);
    if (d == nullptr)
        return nullptr;
    d->value_free = param != nullptr && param->value_free != nullptr ? param->value_free : pl_key_free;
    d->value_free_user = param != nullptr ? param->value_free_user : nullptr;
    return d;
}

dict *dict_new_flags(uint32_t flags)
{
    pl_map_param p{};
    p.flags = flags;
    return dict_new(&p);
}

int32_t dict_put(dict *d, void *key, void *value)
{
    if (d == nullptr || bad_key(d, key))
        return -1;
    uint32_t hash = key_hash(d, key);
    int64_t i = slot_for_insert(d, key, hash);
    if (i < 0)
        return -1;
    dict_entry *e = &d->table[i];
    void *nvalue;
    if (is_live(e->key)) {
        // New copy first, then release the old value unless it is the same.
        if (!make_value(d, value, &nvalue))
            return -1;
        void *old = e->value;
        e->value = nvalue;
        if (old != nvalue)
            release_value(d, old);
        if ((d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_OWN)) == PL_MAP_KEY_OWN && e->key != key) {
            // An owned key handed over again: keep the new one, release the old.
            void *oldkey = e->key;
            e->key = key;
            release_key(d, oldkey);
        }
        return 0;
    }
    void *nkey;
    if (!make_key(d, key, &nkey))
        return -1;
    if (!make_value(d, value, &nvalue)) {
        if (nkey != key)
            os_free(nkey);
        return -1;
    }
    e->key = nkey;
    e->value = nvalue;
    e->hash = hash;
    set_tag(d, i, hash);
    d->used++;
    d->fill++;
    return 0;
}

void *dict_get(dict *d, const void *key, void *def)
{
    int64_t i = find_live(d, key);
    return i >= 0 ? d->table[i].value : def;
}

int32_t dict_del(dict *d, const void *key)
{
    int64_t i = find_live(d, key);
    if (i < 0)
        return -1;
    dict_entry *e = &d->table[i];
    release_key(d, e->key);
    set_deleted(d, i);
    release_value(d, e->value);
    e->value = nullptr;
    d->used--;
    return 0;
}

uint32_t dict_count(dict *d)
{
    return d != nullptr ? d->used : 0;
}

int32_t dict_next(dict *d, int32_t index, void **key, void **value)
{
    if (d == nullptr || key == nullptr || value == nullptr || index < 0)
        return -1;
    for (uint32_t i = static_cast<uint32_t>(index); i < d->size; i++) {
        if (is_live(d->table[i].key)) {
            *key = d->table[i].key;
            *value = d->table[i].value;
            return static_cast<int32_t>(i + 1);
        }
    }
    *key = nullptr;
    *value = nullptr;
    return -1;
}

int32_t dict_get_key_list(dict *d, dict_key_node **list)
{
    PL_ASSERT(d!=NULL);
    if (list == nullptr)
        return -1;
    *list = nullptr;
    if (!text_keys(d) && d->key_bytes == nullptr) {
        log_error("keys are not texts\n");
        return -1;
    }
    dict_key_node **tail = list;
    for (uint32_t i = 0; i < d->size; i++) {
        if (!is_live(d->table[i].key))
            continue;
        auto *n = static_cast<dict_key_node *>(os_malloc(sizeof(dict_key_node)));
        uint32_t len = 0;
        const void *bytes = d->key_bytes(d->table[i].key, &len);
        char *copy = static_cast<char *>(os_malloc(static_cast<size_t>(len) + 1));
        if (n == nullptr || copy == nullptr) {
            os_free(n);
            os_free(copy);
            while (*list != nullptr) {
                dict_key_node *next = (*list)->next;
                os_free((*list)->key);
                os_free(*list);
                *list = next;
            }
            return -1;
        }
        if (len != 0)
            memcpy(copy, bytes, len);
        copy[len] = '\0';
        n->key = copy;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
    }
    return -1;
}

void dict_exit(dict *d)
{
    PL_ASSERT(d!=NULL);
    for (uint32_t i = 0; i < d->size; i++) {
        if (!is_live(d->table[i].key))
            continue;
        release_key(d, d->table[i].key);
        release_value(d, d->table[i].value);
    }
    os_free(d->table);
    os_free(d);
}

int32_t dict_resize(dict *d)
{
    return resize_for(d, d->used);
}

// ---------------------------------------------------------------- set

dict_set *dict_set_new(const pl_map_param *param)
{
    return dict_alloc<dict_set>(param);
}

int32_t dict_set_add_ref(dict_set *s, void *key, dict_set_entry **bucket)
{
    if (s == nullptr || bad_key(s, key))
        return -1;
    uint32_t hash = key_hash(s, key);
    int64_t i = slot_for_insert(s, key, hash);
    if (i < 0)
        return -1;
    dict_set_entry *e = &s->table[i];
    if (is_live(e->key)) {
        e->count++;
    } else {
        void *nkey;
        if (!make_key(s, key, &nkey))
            return -1;
        e->key = nkey;
        e->count = 1;
        e->hash = hash;
        set_tag(s, i, hash);
        s->used++;
        s->fill++;
    }
    if (bucket != nullptr)
        *bucket = e;
    return 0;
}

int32_t dict_set_add(dict_set *s, void *key)
{
    return dict_set_add_ref(s, key, nullptr);
}

void *dict_set_add_get(dict_set *s, void *key)
{
    dict_set_entry *e = nullptr;
    if (dict_set_add_ref(s, key, &e) != 0)
        return nullptr;
    return e->key;
}

bool dict_set_has(dict_set *s, const void *key)
{
    return find_live(s, key) >= 0;
}

void *dict_set_find(dict_set *s, const void *key)
{
    int64_t i = find_live(s, key);
    return i >= 0 ? s->table[i].key : nullptr;
}

int32_t dict_set_del(dict_set *s, const void *key)
{
    int64_t i = find_live(s, key);
    if (i < 0)
        return -1;
    release_key(s, s->table[i].key);
    set_deleted(s, i);
    s->table[i].count = 0;
    s->used--;
    return 0;
}

int32_t dict_set_unref(dict_set *s, const void *key)
{
    int64_t i = find_live(s, key);
    if (i < 0)
        return -1;
    if (s->table[i].count > 1) {
        s->table[i].count--;
        return 0;
    }
    return dict_set_del(s, key);
}

uint32_t dict_set_count(dict_set *s)
{
    return s != nullptr ? s->used : 0;
}

int32_t dict_set_next(dict_set *s, int32_t index, void **key, uint64_t *count)
{
    if (s == nullptr || key == nullptr || index < 0)
        return -1;
    for (uint32_t i = static_cast<uint32_t>(index); i < s->size; i++) {
        if (is_live(s->table[i].key)) {
            *key = s->table[i].key;
            if (count != nullptr)
                *count = s->table[i].count;
            return static_cast<int32_t>(i + 1);
        }
    }
    *key = nullptr;
    if (count != nullptr)
        *count = 0;
    return -1;
}

void dict2_exit(dict_set *d)
{
    PL_ASSERT(d!=NULL);
    for (uint32_t i = 0; i < d->size; i++) {
        if (is_live(d->table[i].key))
            release_key(d, d->table[i].key);
    }
    os_free(d->table);
    os_free(d);
}

int32_t dict_resize(dict_set *s)
{
    return resize_for(s, s->used);
}
