// JSONPath queries over json-c documents, with the answers as texts.
#include "libjsonfilter/jsonpath/json_filter.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>
#include <json-c/json_tokener.h>

#include <cstring>
#include <string>
#include <vector>

#include "libjsonfilter/jsonpath/jp_match.h"
#include "libjsonfilter/jsonpath/jp_parse.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_map.h"

namespace
{

// The text form of one result.
void append_text(std::string &out, json_object *o)
{
    switch (json_object_get_type(o)) {
    case json_type_null:
        break;
    case json_type_string:
        out.append(json_object_get_string(o), size_t(json_object_get_string_len(o)));
        break;
    default:
        out += json_object_to_json_string(o);
        break;
    }
}

// The matches of the path; false on a query error.
bool query(json_object *obj, const char *path, size_t max, std::vector<json_object *> &res)
{
    jp_query q;
    if (!path || jp_parse(path, &q) != 0) return false;
    jp_match(&q, obj, max, &res);
    return true;
}

// Parses a whole text; json-c's error code when it is not one complete
// document.
json_object *parse_text(const char *text, json_tokener_error *err)
{
    *err = json_tokener_error_parse_unexpected;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        log_error("json_tokener_new failed\n");
        return nullptr;
    }
    // The terminating NUL goes in too: it ends a top-level number.
    size_t len = strlen(text) + 1;
    json_object *o = nullptr;
    if (len <= size_t(INT32_MAX)) {
        o = json_tokener_parse_ex(tok, text, int(len));
        *err = json_tokener_get_error(tok);
        if (*err == json_tokener_continue) *err = json_tokener_error_parse_eof;
    }
    if (*err != json_tokener_success) {
        json_object_put(o);
        o = nullptr;
    }
    json_tokener_free(tok);
    return o;
}

} // namespace

char *filter_json(json_object *obj, const char *path, int32_t max)
{
    try {
        std::vector<json_object *> res;
        if (!query(obj, path, max > 0 ? size_t(max) : 0, res) || res.empty()) return nullptr;
        std::string out;
        for (json_object *o : res) {
            append_text(out, o);
            out += '\n';
        }
        out.pop_back();
        return static_cast<char *>(os_memdup(out.c_str(), out.size() + 1));
    } catch (...) {
        log_error("filter_json [%s]: out of memory\n", path);
        return nullptr;
    }
}

json_filter *json_filter_open_string(const char *text)
{
    if (!text) return nullptr;
    json_tokener_error err;
    json_object *root = parse_text(text, &err);
    if (err != json_tokener_success) {
        log_debug("parse_json Failed error: %s\n", json_tokener_error_desc(err));
        return nullptr;
    }
    auto *f = static_cast<json_filter *>(os_malloc0(sizeof(json_filter)));
    if (!f) {
        json_object_put(root);
        return nullptr;
    }
    f->root = root;
    return f;
}

json_filter *json_filter_open_file(const char *path)
{
    char *text = path ? os_cat(path) : nullptr;
    if (!text) return nullptr;
    json_filter *f = json_filter_open_string(text);
    os_free(text);
    return f;
}

const char *json_filter_get(json_filter *f, const char *path)
{
    if (!f) return nullptr;
    os_free(f->last);
    f->last = filter_json(f->root, path, 1);
    return f->last;
}

str_map *json_filter_get_map(json_filter *f, const char *path)
{
    if (!f) return nullptr;
    try {
        std::vector<json_object *> res;
        if (!query(f->root, path, 1, res) || res.empty() ||
            json_object_get_type(res[0]) != json_type_object)
            return nullptr;
        // Owned until handed out: a failed add and a throw both free it.
        std::unique_ptr<str_map, pl_closer<str_map_free>> m(
            str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE));
        if (!m) return nullptr;
        json_object_object_foreach(res[0], key, val)
        {
            std::string text;
            append_text(text, val);
            if (str_map_add(m.get(), key, text.c_str()) != 0) return nullptr;
        }
        return m.release();
    } catch (...) {
        return nullptr;
    }
}

void json_filter_close(json_filter *f)
{
    if (!f) return;
    json_object_put(f->root);
    os_free(f->last);
    os_free(f);
}

char *json_get_val(const char *json_text, const char *path)
{
    if (!json_text) return nullptr;
    json_tokener_error err;
    json_object *root = parse_text(json_text, &err);
    if (err != json_tokener_success) {
        log_error("Failed to parse json data: %s\n", json_tokener_error_desc(err));
        return nullptr;
    }
    char *r = filter_json(root, path, 1);
    json_object_put(root);
    return r;
}
