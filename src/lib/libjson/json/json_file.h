// Loading a JSON document from a file through the platform file layer.
//
// This replaces json-c's own loader of the same name for this system's
// callers: include it instead of <json-c/json_util.h> (and so instead of
// <json-c/json.h>), which declares that one.
#pragma once

struct json_object;

// Reads the file in pieces of 4096 bytes and parses it. The document
// (json_object_put), or NULL when the file cannot be read ("reading file %s
// error: " with the errno text) or is not one complete JSON document.
json_object *json_object_from_file(const char *path);
