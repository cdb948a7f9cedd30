// The configuration handle over its driver registry.
#include "libconf/conf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libconf/ini/iniparser.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_ptr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_vector.h"

namespace
{

constexpr int32_t DRIVER_SLOTS = 4;
constexpr size_t SECTION_MAX = 8191; // a section taken from a path

std::mutex reg_mu;
const conf_driver_ops *drivers[DRIVER_SLOTS];

int32_t register_locked(const conf_driver_ops *ops)
{
    for (auto &slot : drivers) {
        if (slot == ops) return 0;
    }
    for (auto &slot : drivers) {
        if (!slot) {
            slot = ops;
            return 0;
        }
    }
    return -1;
}

// The registry with the ini driver in it (put there on the first load).
void drivers_ready()
{
    std::lock_guard<std::mutex> g(reg_mu);
    register_locked(ini_driver_ops());
}

const conf_driver_ops *driver_for_name(const char *name)
{
    drivers_ready();
    std::lock_guard<std::mutex> g(reg_mu);
    for (auto *ops : drivers)
        if (ops && ops->match && ops->match(name) == 0) return ops;
    return nullptr;
}

const conf_driver_ops *driver_for_type(int32_t type_id)
{
    drivers_ready();
    std::lock_guard<std::mutex> g(reg_mu);
    for (auto *ops : drivers)
        if (ops && ops->type_id == type_id) return ops;
    return nullptr;
}

conf_handle *handle_new(void *obj, const conf_driver_ops *ops)
{
    auto *h = static_cast<conf_handle *>(safe_malloc(sizeof(conf_handle)));
    h->obj = obj;
    h->ops = ops;
    return h;
}

bool is_absent(const char *v)
{
    return !v || strcmp(v, CONF_NOT_EXIST_VAL) == 0;
}

// The raw value or NULL when the key is absent.
const char *get_present(conf_handle *h, const char *sec, const char *key)
{
    const char *v = conf_get_string(h, sec, key, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? nullptr : v;
}

// Splits a path at its first TAB, else at its first ':'.
bool split_path(const char *path, std::string &sec, const char *&key)
{
    if (!path) return false;
    const char *sep = strchr(path, '\t');
    if (!sep) sep = strchr(path, ':');
    if (!sep) return false;
    size_t n = static_cast<size_t>(sep - path);
    sec.assign(path, n > SECTION_MAX ? SECTION_MAX : n);
    key = sep + 1;
    return true;
}

bool all_digits(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

} // namespace

int32_t conf_register_driver(const conf_driver_ops *ops)
{
    if (!ops) return -1;
    std::lock_guard<std::mutex> g(reg_mu);
    return register_locked(ops);
}

// ---- loading and closing ----

conf_handle *conf_load_imp(const char *path, int32_t create)
{
    const char *name = path;
    PL_CHK_ASSERT(name != NULL, nullptr);
    const conf_driver_ops *ops = driver_for_name(name);
    if (!ops || !ops->open) return nullptr;
    void *obj = ops->open(name, create);
    return obj ? handle_new(obj, ops) : nullptr;
}

conf_handle *conf_load(const char *path)
{
    return conf_load_imp(path, 0);
}

conf_handle *conf_create_load(const char *path)
{
    return conf_load_imp(path, 1);
}

conf_handle *conf_load_str(const char *text, int32_t type_id)
{
    if (!text) return nullptr;
    const conf_driver_ops *ops = driver_for_type(type_id);
    if (!ops || !ops->open_str) return nullptr;
    void *obj = ops->open_str(text);
    return obj ? handle_new(obj, ops) : nullptr;
}

void conf_close(conf_handle *h)
{
    if (!h) return;
    if (h->ops && h->ops->close) h->ops->close(h->obj);
    os_free(h);
}

// ---- raw access ----

const char *conf_get_string(conf_handle *h, const char *sec, const char *key, const char *def)
{
    if (!h || !h->ops->get) return def;
    return h->ops->get(h->obj, sec, key, def);
}

int32_t conf_set_string(conf_handle *h, const char *sec, const char *key, const char *val)
{
    if (!h || !h->ops->set) return -1;
    return h->ops->set(h->obj, sec, key, val);
}

str_vector *conf_get_sections(conf_handle *h)
{
    if (!h || !h->ops->sections) return nullptr;
    return h->ops->sections(h->obj);
}

str_vector *conf_get_sections_match(conf_handle *h, const char *patterns)
{
    const str_vector_ptr all(conf_get_sections(h));
    if (!all) return nullptr;
    str_vector_ptr v(str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE));
    if (!v) return nullptr;
    for (uint32_t i = 0; i < all->count; i++) {
        if (patterns && pl_glob_match_list_cs(all->items[i], patterns) &&
            str_vector_push_back(v.get(), all->items[i]) != 0)
            return nullptr;
    }
    return v.release();
}

str_vector *conf_get_keys(conf_handle *h, const char *sec)
{
    if (!h || !h->ops->keys) return nullptr;
    return h->ops->keys(h->obj, sec);
}

int32_t conf_del_section(conf_handle *h, const char *sec)
{
    if (!h || !h->ops->del_section) return -1;
    return h->ops->del_section(h->obj, sec);
}

int32_t conf_del_key(conf_handle *h, const char *sec, const char *key)
{
    if (!h || !h->ops->del_key) return -1;
    return h->ops->del_key(h->obj, sec, key);
}

int32_t conf_rename_section(conf_handle *h, const char *old_name, const char *new_name)
{
    if (!h || !h->ops->rename_section) return -1;
    return h->ops->rename_section(h->obj, old_name, new_name);
}

int32_t conf_rename_key(conf_handle *h, const char *sec, const char *old_key, const char *new_key)
{
    if (!h || !h->ops->rename_key) return -1;
    return h->ops->rename_key(h->obj, sec, old_key, new_key);
}

char *conf_dump(conf_handle *h)
{
    if (!h || !h->ops->dump) return nullptr;
    return h->ops->dump(h->obj);
}

int32_t conf_dump_stdout(conf_handle *h)
{
    char *text = conf_dump(h);
    if (!text) return -1;
    fputs(text, stdout);
    fflush(stdout);
    os_free(text);
    return 0;
}

int32_t conf_save(conf_handle *h)
{
    if (!h || !h->ops->save) return -1;
    return h->ops->save(h->obj);
}

// ---- typed access ----

int32_t conf_get_boolean(const char *val, int32_t *found, int32_t def)
{
    if (found) *found = 0;
    if (is_absent(val)) return def;
    if (found) *found = 1;
    int32_t b = str_to_bool(val);
    if (b < 0) {
        log_warn("Invalid boolean value (%s), default value returned", val);
        return def;
    }
    return b;
}

int32_t conf_get_boolean_key(conf_handle *h, const char *sec, const char *key, int32_t *found,
                             int32_t def)
{
    return conf_get_boolean(conf_get_string(h, sec, key, CONF_NOT_EXIST_VAL), found, def);
}

int32_t conf_get_int(conf_handle *h, const char *sec, const char *key, int32_t def)
{
    const char *v = get_present(h, sec, key);
    return v ? str_atoi(v) : def;
}

uint64_t conf_get_size(conf_handle *h, const char *sec, const char *key, uint64_t def)
{
    const char *v = get_present(h, sec, key);
    return v ? str_size_parse(v) : def;
}

int32_t conf_set_int(conf_handle *h, const char *sec, const char *key, int32_t n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return conf_set_string(h, sec, key, buf);
}

int32_t conf_has_section(conf_handle *h, const char *sec)
{
    str_vector *v = conf_get_sections(h);
    if (!v) return 0;
    int32_t r = sec && str_vector_find(v, sec) >= 0 ? 1 : 0;
    str_vector_free(v);
    return r;
}

int32_t conf_has_key(conf_handle *h, const char *sec, const char *key)
{
    str_vector *v = conf_get_keys(h, sec);
    if (!v) return 0;
    int32_t r = key && str_vector_find(v, key) >= 0 ? 1 : 0;
    str_vector_free(v);
    return r;
}

str_map *conf_get_map(conf_handle *h, const char *sec)
{
    str_vector *keys = conf_get_keys(h, sec);
    if (!keys) return nullptr;
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    for (uint32_t i = 0; m && i < keys->count; i++) {
        const char *v = conf_get_string(h, sec, keys->items[i], "");
        if (str_map_set(m, keys->items[i], v ? v : "") != 0) {
            str_map_free(m);
            m = nullptr;
        }
    }
    str_vector_free(keys);
    return m;
}

// ---- access by path ----

const char *conf_get_path_string(conf_handle *h, const char *path, const char *def)
{
    std::string sec;
    const char *key;
    if (!split_path(path, sec, key)) return def;
    return conf_get_string(h, sec.c_str(), key, def);
}

int32_t conf_get_path_boolean(conf_handle *h, const char *path, int32_t *found, int32_t def)
{
    return conf_get_boolean(conf_get_path_string(h, path, CONF_NOT_EXIST_VAL), found, def);
}

int32_t conf_get_path_int(conf_handle *h, const char *path, int32_t def)
{
    const char *v = conf_get_path_string(h, path, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_atoi(v);
}

uint64_t conf_get_path_size(conf_handle *h, const char *path, uint64_t def)
{
    const char *v = conf_get_path_string(h, path, CONF_NOT_EXIST_VAL);
    return is_absent(v) ? def : str_size_parse(v);
}

int32_t conf_set_path_string(conf_handle *h, const char *path, const char *val)
{
    std::string sec;
    const char *key;
    if (!split_path(path, sec, key)) return -1;
    return conf_set_string(h, sec.c_str(), key, val);
}

int32_t conf_set_path_int(conf_handle *h, const char *path, int32_t n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return conf_set_path_string(h, path, buf);
}

// ---- numbered-key lists ----

str_vector *conf_get_list_string(conf_handle *h, const char *sec)
{
    str_vector *keys = conf_get_keys(h, sec);
    if (!keys) return nullptr;
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    for (uint32_t i = 0; v && i < keys->count; i++) {
        if (!all_digits(keys->items[i])) continue;
        const char *val = get_present(h, sec, keys->items[i]);
        if (val && str_vector_push_back(v, val) != 0) {
            str_vector_free(v);
            v = nullptr;
        }
    }
    str_vector_free(keys);
    return v;
}

int32_t conf_set_list_string(conf_handle *h, const char *sec, const char *const *vals)
{
    if (!h || !vals) return -1;
    int32_t n = 0;
    while (vals[n]) {
        if (++n >= CONF_LIST_MAX) {
            log_error("conf_set_list_string: val_zz is too long, max %d", CONF_LIST_MAX);
            return -1;
        }
    }
    if (str_vector *keys = conf_get_keys(h, sec)) {
        for (uint32_t i = 0; i < keys->count; i++)
            if (all_digits(keys->items[i])) conf_del_key(h, sec, keys->items[i]);
        str_vector_free(keys);
    }
    int32_t r = 0;
    for (int32_t i = 0; i < n; i++) {
        char k[16];
        snprintf(k, sizeof k, "%d", i);
        if (conf_set_string(h, sec, k, vals[i]) != 0) r = -1;
    }
    return r;
}

namespace
{

// Rewrites the list from a vector; 0 or -1.
int32_t set_list_from(conf_handle *h, const char *sec, const str_vector *v)
{
    auto **arr = static_cast<const char **>(os_calloc(v->count + 1, sizeof(char *)));
    if (!arr) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        arr[i] = v->items[i];
    int32_t r = conf_set_list_string(h, sec, arr);
    os_free(arr);
    return r;
}

} // namespace

int32_t conf_add_list_string(conf_handle *h, const char *sec, const char *val)
{
    const str_vector_ptr v(conf_get_list_string(h, sec));
    if (!v || !val) return -1;
    int32_t r = 0;
    if (str_vector_find(v.get(), val) < 0)
        r = str_vector_push_back(v.get(), val) == 0 ? set_list_from(h, sec, v.get()) : -1;
    return r;
}

int32_t conf_del_list_string(conf_handle *h, const char *sec, const char *val)
{
    const str_vector_ptr v(conf_get_list_string(h, sec));
    if (!v || !val) return -1;
    int32_t r = 0;
    if (str_vector_remove(v.get(), val) == 0) r = set_list_from(h, sec, v.get());
    return r;
}

// ---- one-shot file access ----

char *conf_file_get_string(const char *file, const char *path, const char *def, char *buf,
                           size_t size)
{
    if (!buf || !size) return buf;
    conf_handle *h = file ? conf_load(file) : nullptr;
    const char *v = h ? conf_get_path_string(h, path, def) : def;
    str_safecopy_trunc(buf, size, v ? v : "");
    conf_close(h);
    return buf;
}

int32_t conf_file_get_int(const char *file, const char *path, int32_t def)
{
    conf_handle *h = file ? conf_load(file) : nullptr;
    int32_t r = h ? conf_get_path_int(h, path, def) : def;
    conf_close(h);
    return r;
}

int32_t conf_merge_file(const char *dst, const char *src)
{
    conf_handle *d = conf_load(dst);
    if (!d) return -1;
    conf_handle *s = conf_load(src);
    str_vector *secs = s ? conf_get_sections(d) : nullptr;
    int32_t r = -1;
    if (s && secs) {
        r = 0;
        int32_t copied = 0;
        for (uint32_t i = 0; i < secs->count && r == 0; i++) {
            const char *sec = secs->items[i];
            str_vector *keys = conf_get_keys(d, sec);
            for (uint32_t j = 0; keys && j < keys->count; j++) {
                const char *v = get_present(s, sec, keys->items[j]);
                if (!v) continue;
                if (conf_set_string(d, sec, keys->items[j], v) != 0) {
                    r = -1;
                    break;
                }
                copied++;
            }
            str_vector_free(keys);
        }
        if (r == 0 && copied > 0 && conf_save(d) != 0) r = -1;
    }
    str_vector_free(secs);
    conf_close(s);
    conf_close(d);
    return r;
}
