// The configuration handle: sections, keys and text values over a driver
// chosen by the file name (the ini driver), with typed getters, access by
// one path text, numbered-key lists, merging and saving.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct str_map;

// Default handed to drivers by the typed getters: a returned marker means
// that the key is absent.
constexpr const char *CONF_NOT_EXIST_VAL = "NOT_EXIST_VAL_!!!";
// Largest numbered list conf_set_list_string writes.
constexpr int32_t CONF_LIST_MAX = 65536;

// A driver's operations, in this order. obj is what open or open_str
// returned. A driver logs what it refuses; it records nothing else. Any slot
// may be NULL: the conf_* call through it then fails (-1, NULL, or def for
// the getters).
struct conf_driver_ops {
    int32_t type_id; // conf_load_str selects by it (0: ini)
    // 0 when the driver takes the name (by its extension), else 1.
    int32_t (*match)(const char *name);
    // The object of a file, which is created empty when create is set and
    // it does not exist; NULL when it cannot be opened or parsed.
    void *(*open)(const char *path, int32_t create);
    // The object of a text, NULL when it does not parse; it has no file.
    void *(*open_str)(const char *text);
    // Releases obj (NULL: nothing).
    void (*close)(void *obj);
    // The value (owned by the object until the key changes or the object
    // closes), or def.
    const char *(*get)(void *obj, const char *sec, const char *key, const char *def);
    // Stores a value (a NULL section or value is ""): 0, or -1 when the
    // entry cannot be stored or memory runs out.
    int32_t (*set)(void *obj, const char *sec, const char *key, const char *val);
    // Vectors that own their items; the caller frees them (str_vector_free).
    // NULL without memory.
    str_vector *(*sections)(void *obj);
    str_vector *(*keys)(void *obj, const char *sec);
    // 0, or a negative value when nothing matched.
    int32_t (*del_section)(void *obj, const char *sec);
    int32_t (*del_key)(void *obj, const char *sec, const char *key);
    // 0; negative when the old name is absent or the new one is taken.
    int32_t (*rename_section)(void *obj, const char *old_name, const char *new_name);
    int32_t (*rename_key)(void *obj, const char *sec, const char *old_key, const char *new_key);
    // The whole configuration as text, which the caller frees (os_free).
    char *(*dump)(void *obj);
    // Writes the object back to its file: 0, or -1 (always for an object
    // without a file).
    int32_t (*save)(void *obj);
};

struct conf_handle {
    void *obj;
    const conf_driver_ops *ops;
};

// Puts a driver into the first free of the four registry slots; 0, or -1
// when the registry is full (registering the same table twice does nothing).
int32_t conf_register_driver(const conf_driver_ops *ops);

// ---- loading and closing ----
conf_handle *conf_load_imp(const char *path, int32_t create);
conf_handle *conf_load(const char *path);
// The file is created empty when it does not exist.
conf_handle *conf_create_load(const char *path);
// Parses a text with the driver of that type id (0: ini). Such a handle
// has no file and cannot be saved.
conf_handle *conf_load_str(const char *text, int32_t type_id);
void conf_close(conf_handle *h);

// ---- raw access ----
const char *conf_get_string(conf_handle *h, const char *sec, const char *key, const char *def);
// Creates the section when needed. 0, or -1 (also for a name or value that
// the file could not hold as given).
int32_t conf_set_string(conf_handle *h, const char *sec, const char *key, const char *val);
str_vector *conf_get_sections(conf_handle *h);
// Sections matching one case-sensitive pattern of a "|"-separated list.
str_vector *conf_get_sections_match(conf_handle *h, const char *patterns);
// An empty or NULL section lists the keys before the first section header.
str_vector *conf_get_keys(conf_handle *h, const char *sec);
int32_t conf_del_section(conf_handle *h, const char *sec);
int32_t conf_del_key(conf_handle *h, const char *sec, const char *key);
int32_t conf_rename_section(conf_handle *h, const char *old_name, const char *new_name);
int32_t conf_rename_key(conf_handle *h, const char *sec, const char *old_key, const char *new_key);
// New text of the whole configuration (os_free), NULL when there is none.
char *conf_dump(conf_handle *h);
int32_t conf_dump_stdout(conf_handle *h);
int32_t conf_save(conf_handle *h);

// ---- typed access ----
// A text as a boolean word: *found 0 and def for no text or the marker;
// else *found 1 and 1 / 0 for the true / false words, or def (with a
// warning) for any other text.
int32_t conf_get_boolean(const char *val, int32_t *found, int32_t def);
int32_t conf_get_boolean_key(conf_handle *h, const char *sec, const char *key, int32_t *found,
                             int32_t def);
// An absent key gives def; a present one is converted (malformed: 0).
int32_t conf_get_int(conf_handle *h, const char *sec, const char *key, int32_t def);
uint64_t conf_get_size(conf_handle *h, const char *sec, const char *key, uint64_t def);
int32_t conf_set_int(conf_handle *h, const char *sec, const char *key, int32_t n);
int32_t conf_has_section(conf_handle *h, const char *sec);
int32_t conf_has_key(conf_handle *h, const char *sec, const char *key);
// The section as a map key -> value (copies); NULL when it cannot be listed.
str_map *conf_get_map(conf_handle *h, const char *sec);

// ---- access by path: "<section>\t<key>", else "<section>:<key>" ----
const char *conf_get_path_string(conf_handle *h, const char *path, const char *def);
int32_t conf_get_path_boolean(conf_handle *h, const char *path, int32_t *found, int32_t def);
int32_t conf_get_path_int(conf_handle *h, const char *path, int32_t def);
uint64_t conf_get_path_size(conf_handle *h, const char *path, uint64_t def);
// -1 when the path has no separator.
int32_t conf_set_path_string(conf_handle *h, const char *path, const char *val);
int32_t conf_set_path_int(conf_handle *h, const char *path, int32_t n);

// ---- numbered-key lists: keys "0", "1", ... of one section ----
// Values of the all-digit keys in listing order, empty and repeated values
// skipped.
str_vector *conf_get_list_string(conf_handle *h, const char *sec);
// Replaces the list by vals (closed by a NULL entry). 0 or -1.
int32_t conf_set_list_string(conf_handle *h, const char *sec, const char *const *vals);
int32_t conf_add_list_string(conf_handle *h, const char *sec, const char *val);
int32_t conf_del_list_string(conf_handle *h, const char *sec, const char *val);

// ---- one-shot file access ----
// The value at path of the file (or def) into buf.
char *conf_file_get_string(const char *file, const char *path, const char *def, char *buf,
                           size_t size);
int32_t conf_file_get_int(const char *file, const char *path, int32_t def);
// Copies into dst the values of the keys that both files have and saves dst
// when anything was copied. 0, or -1 (a file that does not load, or a
// failed save).
int32_t conf_merge_file(const char *dst, const char *src);
