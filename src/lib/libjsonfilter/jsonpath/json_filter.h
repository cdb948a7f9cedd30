// JSONPath queries over json-c documents, with the answers as texts.
//
// A query is a path from the root "$" (or "@") through members (".name",
// "['name']"), indices ("[0]", "[-1]"), wildcards (".*", "[*]"), unions
// ("[0,2]") and filters ("[@.size > 1024 && @.name ~ /^sd/i]"). See
// jp_parse.h for the grammar.
#pragma once

#include <cstdint>

struct json_object;
struct str_map;

// A parsed document and the text of its last answer.
struct json_filter {
    json_object *root;
    char *last;
};

// Parses the JSON text; NULL when it is not a complete JSON document
// (logged "parse_json Failed error: %s\n" with json-c's message, dbg level).
json_filter *json_filter_open_string(const char *text);
// The same for a whole file, read through the platform file layer.
json_filter *json_filter_open_file(const char *path);
// Text of the first match, or NULL (query error or no match). The text
// belongs to the document and stays valid until the next query or close.
const char *json_filter_get(json_filter *f, const char *path);
// The members of the first match, which must be an object: member name ->
// member value as text, in document order. A new map (str_map_free), or NULL.
str_map *json_filter_get_map(json_filter *f, const char *path);
void json_filter_close(json_filter *f);

// The matches, at most max of them (0: all), joined by line feeds: a
// string gives its value, null an empty line, anything else json-c's
// spaced JSON text. A new text (os_free), or NULL when nothing matched or
// the query is not valid.
char *filter_json(json_object *obj, const char *path, int32_t max);
// The first match in a JSON text; a new text (os_free) or NULL ("Failed to
// parse json data: %s\n", err level, when the text is not JSON).
char *json_get_val(const char *json_text, const char *path);
