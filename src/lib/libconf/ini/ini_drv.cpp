// The ini driver of the configuration handle: a dictionary and the path it
// was loaded from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace
{

constexpr const char *ini_patterns = "*.ini|*.yxi|*.inf|*.cfg|*.dat";
constexpr size_t JOIN_BUF = 8192;
constexpr size_t KEY_MAX = 1024;

struct ini_obj {
    char *path; // NULL for a configuration parsed from text
    dictionary *d;
};

ini_obj *obj_new(dictionary *d, const char *path)
{
    auto *o = static_cast<ini_obj *>(safe_malloc(sizeof(ini_obj)));
    o->d = d;
    o->path = path ? safe_strdup(path) : nullptr;
    return o;
}

// "<section>\t<key>" as the dictionary stores it; a lookup key is cut to
// KEY_MAX characters.
std::string join(const char *sec, const char *key, bool cut)
{
    std::string k(sec ? sec : "");
    k.push_back('\t');
    k.append(key);
    if (k.size() >= JOIN_BUF) k.resize(JOIN_BUF - 1);
    if (cut && k.size() > KEY_MAX) k.resize(KEY_MAX);
    return k;
}

// A name for a log line: control characters shown as '?', cut at 64.
std::string printable(const char *s)
{
    std::string out;
    for (; *s && out.size() < 64; s++)
        out.push_back(static_cast<unsigned char>(*s) < 0x20 ? '?' : *s);
    return out;
}

int32_t ini_match(const char *name)
{
    return name && pl_glob_match_list(name, ini_patterns) ? 0 : 1;
}

void *ini_open(const char *path, int32_t create)
{
    char real[4096];
    os_realpath(path, real);
    std::string use = real[0] ? real : path;
    int fd = open(use.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT || !create) return nullptr;
        fd = open(use.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        close(fd);
        os_realpath(path, real);
        if (real[0]) use = real;
    } else {
        struct stat st;
        bool dir = fstat(fd, &st) != 0 || S_ISDIR(st.st_mode);
        close(fd);
        if (dir) return nullptr;
    }
    dictionary *d = iniparser_load(use.c_str());
    if (!d) return nullptr;
    return obj_new(d, use.c_str());
}

void *ini_open_str(const char *text)
{
    dictionary *d = iniparser_load_str(text);
    return d ? obj_new(d, nullptr) : nullptr;
}

void ini_close(void *obj)
{
    auto *o = static_cast<ini_obj *>(obj);
    if (!o) return;
    dictionary_del(o->d);
    os_free(o->path);
    os_free(o);
}

const char *ini_get(void *obj, const char *sec, const char *key, const char *def)
{
    auto *o = static_cast<ini_obj *>(obj);
    if (!key) return def;
    return dictionary_get(o->d, join(sec, key, true).c_str(), def);
}

int32_t ini_set(void *obj, const char *sec, const char *key, const char *val)
{
    auto *o = static_cast<ini_obj *>(obj);
    if (!key) return -1;
    if (!sec) sec = "";
    if (!val) val = "";
    if (iniparser_check_entry(sec, key, val) != 0) {
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                    "sec=[%s] key=[%s] error: not storable in an ini file\n",
                    printable(sec).c_str(), printable(key).c_str());
        return -1;
    }
    // The keys before the first header have no section entry.
    if (*sec && dictionary_find(o->d, sec) < 0 && dictionary_set(o->d, sec, nullptr, nullptr) != 0)
        return -1;
    return dictionary_set(o->d, join(sec, key, false).c_str(), val, nullptr);
}

str_vector *ini_sections(void *obj)
{
    auto *o = static_cast<ini_obj *>(obj);
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    if (!v) return nullptr;
    for (int32_t i = 0; i < o->d->size; i++) {
        const char *k = o->d->key[i];
        if (k && !strchr(k, '\t') && str_vector_push_back(v, k) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector *ini_keys(void *obj, const char *sec)
{
    auto *o = static_cast<ini_obj *>(obj);
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    if (!v) return nullptr;
    if (!sec) sec = "";
    size_t sl = strlen(sec);
    for (int32_t i = 0; i < o->d->size; i++) {
        const char *k = o->d->key[i];
        if (k && strncmp(k, sec, sl) == 0 && k[sl] == '\t' &&
            str_vector_push_back(v, k + sl + 1) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

int32_t ini_del_section(void *obj, const char *sec)
{
    return dictionary_del_sec(static_cast<ini_obj *>(obj)->d, sec ? sec : "");
}

int32_t ini_del_key(void *obj, const char *sec, const char *key)
{
    if (!key) return -1;
    return dictionary_unset(static_cast<ini_obj *>(obj)->d, join(sec, key, false).c_str());
}

int32_t ini_rename_section(void *obj, const char *old_name, const char *new_name)
{
    auto *o = static_cast<ini_obj *>(obj);
    if (!old_name || !*old_name || !new_name || !*new_name ||
        iniparser_check_entry(new_name, nullptr, nullptr) != 0)
        return -1;
    if (dictionary_find(o->d, new_name) >= 0) {
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                    "nsec=%s exist error\n", new_name);
        return -1;
    }
    return dictionary_rename_sec(o->d, old_name, new_name);
}

// The ini store does not rename keys; callers take 0 as "nothing to do",
// so the warning is the only trace of the request.
int32_t ini_rename_key(void *, const char *, const char *, const char *)
{
    log2_printf(nullptr, LOG_LV_WARN, LOG_TAG, __FILE__, __LINE__, __func__, "noimpl\n");
    return 0;
}

char *ini_dump(void *obj)
{
    return iniparser_dump(static_cast<ini_obj *>(obj)->d);
}

int32_t ini_save(void *obj)
{
    auto *o = static_cast<ini_obj *>(obj);
    if (!o->path) return -1;
    return iniparser_save(o->d, o->path);
}

const conf_driver_ops ini_ops = {
    0,
    ini_match,
    ini_open,
    ini_open_str,
    ini_close,
    ini_get,
    ini_set,
    ini_sections,
    ini_keys,
    ini_del_section,
    ini_del_key,
    ini_rename_section,
    ini_rename_key,
    ini_dump,
    ini_save,
};

} // namespace

const conf_driver_ops *ini_driver_ops()
{
    return &ini_ops;
}
