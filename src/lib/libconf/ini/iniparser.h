// The ini format: parsing text into a dictionary, writing it back, saving
// a file safely, and the ini driver of the configuration handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libconf/ini/dictionary.h"

struct conf_driver_ops;

// Longest line the parser takes, line feed and NUL included; a longer line
// (continuations included) fails the whole load.
constexpr size_t INI_LINE_SIZE = 1024;

// A source of text lines: gets reads like fgets (at most size - 1 bytes,
// up to and including a line feed); eof tells whether the input has ended.
struct ini_line_src {
    void *h;
    char *(*gets)(char *buf, int32_t size, void *h);
    bool (*eof)(void *h);
};

// Parses the whole input; NULL when a line is too long or memory runs out
// before the first entry.
dictionary *iniparser_load_all(const ini_line_src *src);
// Parses a text (a leading byte-order mark is skipped, CR LF read as LF).
dictionary *iniparser_load_str(const char *text);
// Opens and parses a file; NULL when it cannot be opened or parsed.
dictionary *iniparser_load(const char *path);

// The whole dictionary as ini text (a new os_malloc text, "" when empty);
// NULL without memory.
char *iniparser_dump(const dictionary *d);
// Writes the dictionary to path: a byte-order mark and the dump go to a new
// file next to it that takes the target's mode and owner, is synced and then
// renamed over the target. 0, or a negative value with the target untouched.
int32_t iniparser_save(const dictionary *d, const char *path);

// How a value has to be written to read back unchanged: 0 as it is, '"' or
// '\'' between those quotes, ';' as it is followed by an empty comment (a
// trailing backslash in a value holding both quote kinds), -1 not at all
// (it needs quotes but holds both kinds, or holds a line feed).
int32_t iniparser_value_quote(const char *val);
// Whether a section name, a key name and a value can be written and read
// back unchanged: 0, or -1 (names or values with CR or LF, keys with '=',
// values that cannot be quoted, lines too long for the parser).
int32_t iniparser_check_entry(const char *sec, const char *key, const char *val);

// Error printer of the parser (default: stderr).
using iniparser_err_fn = int (*)(const char *fmt, ...);

// Turns the bytes of a ".dat" file into ini text in place (buf holds len
// bytes plus one for the terminator); 0 on success. None is installed, so
// such files do not open until one is.
using iniparser_decode_fn = int32_t (*)(char *buf, size_t len);
void iniparser_set_decode_hook(iniparser_decode_fn fn);

// The driver table of the configuration handle (type id 0).
const conf_driver_ops *ini_driver_ops();
