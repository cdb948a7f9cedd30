// The ini dictionary: slot arrays in file order with a hashed key index.
#include "libconf/ini/dictionary.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"

namespace
{

constexpr int32_t MIN_SLOTS = 128;
constexpr size_t REKEY_MAX = 4096; // a renamed key, NUL included

uint32_t oat(const char *p, size_t n)
{
    uint32_t h = 0;
    for (size_t i = 0; i < n; i++) {
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

struct view_hash {
    size_t operator()(std::string_view v) const { return oat(v.data(), v.size()); }
};

bool is_sec_key(const char *sec, size_t sec_len, const char *key)
{
    return strncmp(key, sec, sec_len) == 0 && key[sec_len] == '\t';
}

char *dup_or_null(const char *s, bool *failed)
{
    if (!s) return nullptr;
    char *c = os_strdup(s);
    if (!c) *failed = true;
    return c;
}

} // namespace

// The views point at the key copies held in the slots.
struct dictionary_index {
    std::unordered_map<std::string_view, int32_t, view_hash> map;
};

uint32_t dictionary_hash(const char *key)
{
    return oat(key, strlen(key));
}

dictionary *dictionary_new(size_t size_hint)
{
    size_t size = size_hint < MIN_SLOTS ? MIN_SLOTS : size_hint;
    if (size > INT32_MAX / 2) return nullptr;
    auto *d = static_cast<dictionary *>(os_malloc0(sizeof(dictionary)));
    if (!d) return nullptr;
    d->size = static_cast<int32_t>(size);
    d->val = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->hash = static_cast<uint32_t *>(os_calloc(size, sizeof(uint32_t)));
    d->index = new (std::nothrow) dictionary_index;
    if (!d->val || !d->key || !d->comment || !d->hash || !d->index) {
        dictionary_del(d);
        return nullptr;
    }
    return d;
}

void dictionary_del(dictionary *d)
{
    if (!d) return;
    delete d->index;
    d->index = nullptr;
    for (int32_t i = 0; d->key && i < d->size; i++) {
        os_free(d->key[i]);
        if (d->val) os_free(d->val[i]);
        if (d->comment) os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->end);
    os_free(d);
}

int32_t dictionary_find(const dictionary *d, const char *key)
{
    if (!d || !key) return -1;
    auto it = d->index->map.find(std::string_view(key));
    return it == d->index->map.end() ? -1 : it->second;
}

const char *dictionary_get(const dictionary *d, const char *key, const char *def)
{
    int32_t i = dictionary_find(d, key);
    return i < 0 ? def : d->val[i];
}

namespace
{

bool grow(dictionary *d)
{
    if (d->size > INT32_MAX / 2) return false;
    size_t old_size = static_cast<size_t>(d->size);
    size_t size = old_size * 2;
    // Each array is replaced only once all four new ones exist, so that a
    // failure leaves the dictionary as it was.
    auto *val = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto *key = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto *com = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto *hash = static_cast<uint32_t *>(os_calloc(size, sizeof(uint32_t)));
    if (!val || !key || !com || !hash) {
        os_free(val);
        os_free(key);
        os_free(com);
        os_free(hash);
        return false;
    }
    memcpy(val, d->val, old_size * sizeof(char *));
    memcpy(key, d->key, old_size * sizeof(char *));
    memcpy(com, d->comment, old_size * sizeof(char *));
    memcpy(hash, d->hash, old_size * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = com;
    d->hash = hash;
    d->size = static_cast<int32_t>(size);
    return true;
}

bool index_put(dictionary *d, const char *key, int32_t slot)
{
    try {
        d->index->map[std::string_view(key)] = slot;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

int32_t dictionary_set(dictionary *d, const char *key, const char *val, const char *comment)
{
    if (!d || !key) return -1;
    int32_t i = dictionary_find(d, key);
    if (i >= 0) {
        bool failed = false;
        char *v = dup_or_null(val, &failed);
        if (failed) return -1;
        os_free(d->val[i]);
        d->val[i] = v;
        return 0;
    }
    if (d->n == d->size && !grow(d)) return -1;
    bool failed = false;
    os_unique_str k(os_strdup(key));
    os_unique_str v(dup_or_null(val, &failed));
    os_unique_str c(dup_or_null(comment, &failed));
    if (!k || failed) return -1;
    int32_t slot = d->n;
    while (d->key[slot])
        slot = (slot + 1) % d->size;
    if (!index_put(d, k.get(), slot)) return -1;
    d->hash[slot] = dictionary_hash(k.get());
    d->key[slot] = k.release();
    d->val[slot] = v.release();
    d->comment[slot] = c.release();
    d->n++;
    return 0;
}

void dictionary_unset_slot(dictionary *d, int32_t slot)
{
    if (!d || slot < 0 || slot >= d->size || !d->key[slot]) return;
    d->index->map.erase(std::string_view(d->key[slot]));
    os_free(d->key[slot]);
    os_free(d->val[slot]);
    os_free(d->comment[slot]);
    d->key[slot] = nullptr;
    d->val[slot] = nullptr;
    d->comment[slot] = nullptr;
    d->hash[slot] = 0;
    d->n--;
}

int32_t dictionary_unset(dictionary *d, const char *key)
{
    int32_t i = dictionary_find(d, key);
    if (i < 0) return -1;
    dictionary_unset_slot(d, i);
    return 0;
}

int32_t dictionary_rekey(dictionary *d, int32_t slot, const char *key)
{
    if (!d || slot < 0 || slot >= d->size || !d->key[slot] || !key) return -1;
    int32_t other = dictionary_find(d, key);
    if (other == slot) return 0;
    if (other >= 0) return -1;
    char *k = os_strdup(key);
    if (!k) return -1;
    d->index->map.erase(std::string_view(d->key[slot]));
    if (!index_put(d, k, slot)) {
        index_put(d, d->key[slot], slot); // the erase freed room for it
        os_free(k);
        return -1;
    }
    os_free(d->key[slot]);
    d->key[slot] = k;
    d->hash[slot] = dictionary_hash(k);
    return 0;
}

int32_t dictionary_set_end(dictionary *d, const char *text)
{
    if (!d) return -1;
    char *t = nullptr;
    if (text && !(t = os_strdup(text))) return -1;
    os_free(d->end);
    d->end = t;
    return 0;
}

int32_t dictionary_get_sec_nkeys(const dictionary *d, const char *sec)
{
    if (!d || !sec) return 0;
    size_t sl = strlen(sec);
    int32_t n = 0;
    for (int32_t i = 0; i < d->size; i++)
        if (d->key[i] && is_sec_key(sec, sl, d->key[i])) n++;
    return n;
}

int32_t dictionary_del_sec(dictionary *d, const char *sec)
{
    if (!d || !sec) return -2;
    size_t sl = strlen(sec);
    bool any = false;
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i] && (strcmp(d->key[i], sec) == 0 || is_sec_key(sec, sl, d->key[i]))) {
            dictionary_unset_slot(d, i);
            any = true;
        }
    }
    return any ? 0 : -2;
}

int32_t dictionary_rename_sec(dictionary *d, const char *old_name, const char *new_name)
{
    if (!d || !old_name || !new_name) return -2;
    if (dictionary_find(d, new_name) >= 0) return -1;
    size_t ol = strlen(old_name);
    size_t nl = strlen(new_name);
    // Every new key is checked before the first one changes.
    bool any = false;
    char buf[REKEY_MAX];
    for (int32_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (!k || !(strcmp(k, old_name) == 0 || is_sec_key(old_name, ol, k))) continue;
        any = true;
        if (nl + strlen(k + ol) >= sizeof buf) return -1;
        memcpy(buf, new_name, nl);
        strcpy(buf + nl, k + ol);
        int32_t other = dictionary_find(d, buf);
        if (other >= 0 && other != i) return -1;
    }
    if (!any) return -2;
    for (int32_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (!k || !(strcmp(k, old_name) == 0 || is_sec_key(old_name, ol, k))) continue;
        memcpy(buf, new_name, nl);
        strcpy(buf + nl, k + ol);
        if (dictionary_rekey(d, i, buf) != 0) return -1;
    }
    return 0;
}
