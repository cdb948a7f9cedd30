// Key=value lists, items of separated texts, boolean words, and typed
// separated values (the argument texts of the file-RPC ioctl requests).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/string/str_map.h"

// Value modes of the readers (decode) and writers (encode).
enum : int32_t {
    STR_KV_RAW = 0,   // as it stands
    STR_KV_QUOTED = 1, // read: str_unquote_val; write: as it stands
    STR_KV_CESC = 2,  // read: C escapes decoded; write: tab-text escaping
    STR_KV_URL = 3,   // read and write: URL-argument escapes
};

// Rewrite modes of str_set_key_val.
enum : int32_t {
    STR_KV_SET_ALWAYS = 1,
    STR_KV_SET_NOT_EXIST = 2,
    STR_KV_SET_EXIST = 3,
    STR_KV_DEL_EXIST = 4,
};

// ---- substrings and items ----

// At most length chars of srcstr from offset start into buf (cut to the end
// of the text and to size - 1); "" when start is at or past the end.
char *str_substr_buf(const char *srcstr, size_t start, size_t length, char *buf, size_t size);
// The same as a new os_malloc text; NULL when start is at or past the end.
char *str_substr(const char *srcstr, size_t start, size_t length);
// The first blen - 1 bytes of text, cut at the last sep among them.
char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen);
// The n-th item (from 0, empty items count) into dst; NULL when there are
// fewer items or it does not fit.
char *str_get_item(const char *text, const char *seps, int32_t n, char *dst, size_t len);
// Item 0 into key and item 1 into val ('a=b=c' with "=" gives "a" and "b");
// 0, or -1 when either is missing or does not fit.
int32_t str_get_key_and_val(const char *text, const char *seps, char *key, size_t klen, char *val,
                            size_t vlen);
// The n-th token by strtok_r rules, the text cut in place; NULL when fewer.
char *str_tok_n(char *text, const char *seps, int32_t n);
// The same on a private copy; a new copy of the token or NULL.
char *str_tok_n_dup(const char *text, const char *seps, int32_t n);
// 0 when one item, trimmed, equals word; else -1.
int32_t str_find_item(const char *text, const char *seps, const char *word);
// For the first line whose token n equals wanted: its token m, trimmed, as a
// new copy; NULL when no line qualifies.
char *str_find_line_field(const char *text, const char *seps, const char *wanted, int32_t n,
                          int32_t m);
// For the first line holding the substring and a token n: that token,
// trimmed, as a new copy; NULL otherwise.
char *str_find_line_field_by_substr(const char *text, const char *wanted, const char *seps,
                                    int32_t n);
// 1 for "1,true,t,yes,y,on,up,running,enabled,available", 0 for
// "0,false,f,no,n,off,down,unused,disabled,unavailable" (without case),
// else -1 (also for a word of 16 chars or more).
int32_t str_to_bool(const char *word);

// ---- key=value lists ----

// Finds key in a list of items cut at any char of seps. Empty items and
// items without eq are skipped; an item is cut at its first eq, its key part
// trimmed and compared exactly; the first match wins and its value, trimmed,
// is copied to out when out is given. 0 when found; -1 when absent, and when
// the value does not fit (out "", errno ERANGE).
int32_t str_get_key_val(const char *list, const char *seps, char eq, const char *key, char *out,
                        size_t len);
// str_get_key_val, then the value decoded in out by the value mode.
int32_t str_get_key_val_unescape(const char *list, const char *seps, char eq, int32_t mode,
                                 const char *key, char *out, size_t len);
// The trimmed key of the first item whose trimmed value equals value.
int32_t str_get_key_by_val(const char *list, const char *seps, char eq, const char *value,
                           char *out, size_t len);
// A new map (mode 0x10001) of the items: each cut at the chars of eqs into a
// key (item 0) and a value (item 1), the value decoded by mode. Empty items
// are skipped, items that do not split are logged and skipped; a later item
// replaces the value of an earlier one with its key, in its place. NULL for
// a NULL or empty text, an unknown mode, or lack of memory.
str_map *str_get_key_val_map(const char *text, const char *seps, const char *eqs, int32_t mode);

// Rewrites the list in place (buffer of size bytes): the list is cut at the
// chars of sep, and every item whose trimmed key (up to its first '=')
// equals key is replaced by key=value (modes 1 and 3), dropped (mode 4) or
// kept (mode 2); modes 1 and 2 append key=value when no item matched. The
// items are joined again with the sep text. 0; -1 with the list unchanged
// when the result does not fit (errno ERANGE), for an unknown mode, or for
// lack of memory.
int32_t str_set_key_val(char *list, size_t size, const char *sep, int32_t mode, const char *key,
                        const char *value);
int32_t str_set_key_val_int(char *list, size_t size, const char *sep, int32_t mode,
                            const char *key, int32_t value);
int32_t str_set_key_val_ll(char *list, size_t size, const char *sep, int32_t mode,
                           const char *key, int64_t value);
// The value encoded by the value mode first.
int32_t str_set_key_val_mode_escape(char *list, size_t size, const char *sep, int32_t mode,
                                    int32_t vmode, const char *key, const char *value);
int32_t str_set_key_val_vfmt(char *list, size_t size, const char *sep, int32_t mode,
                             int32_t vmode, const char *key, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
// "\n"-separated, set always, raw value.
int32_t str_set_key_val_fmt_raw(char *list, size_t size, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// "\n"-separated, set always, tab-text escaped value.
int32_t str_set_key_val_fmt(char *list, size_t size, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// "&"-separated, set always, URL-argument escaped value.
int32_t str_set_key_val_fmt_url(char *list, size_t size, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A new os_malloc text of key, eq, value, sep for each pair (a key given
// twice keeps its first place and its last value), values encoded by vmode,
// without the trailing sep. The pairs end with a NULL key; a NULL value stops
// the process. NULL when memory runs out.
char *str_build_key_val_v(const char *sep, const char *eq, int32_t vmode, va_list ap);
char *str_build_key_val(const char *sep, const char *eq, int32_t vmode, ...);

// ---- typed separated values ----
// Type words: "u64" (uint64_t, decimal), "x64" (uint64_t, hexadecimal
// without a prefix), "u32", "x32" (uint32_t), "int" (int32_t), "str" (char *)
// and "estr" (char *, C escapes decoded). The fields, cut at any char of
// seps (empty fields kept), are read position by position against the
// "|"-separated type list; extra fields or types are ignored.
//
// The result is the number of fields stored. A numeric field that its
// parser rejects (an empty one included) ends the scan with -1,
// VERR_INVALID_PARAMETER and a log line naming the field; so do a NULL output pointer
// and an unknown type word ("invalid param [%s]"). Outputs stored before a
// failure keep their values. With `sized`, every numeric output pointer is
// followed by its size as a size_t (sizeof of the output), which must match
// the type ("vlen==sizeof(uint32_t)" and its siblings).

// In place: "str" outputs point into the text, which is cut at the seps.
int32_t str_scanf_sep_val(char *text, const char *seps, int32_t sized, const char *types, ...);
// On a private copy: "str" and "estr" outputs are new os_malloc texts that
// the caller frees, also those stored before a failure.
int32_t str_scanf_sep_val_dup(const char *text, const char *seps, int32_t sized, const char *types,
                              ...);
int32_t str_scanf_sep_val_imp(char *text, int32_t copy, const char *seps, int32_t sized,
                              const char *types, va_list ap);
// Prints the values (uint64_t for "u64" and "x64", uint32_t for "u32" and
// "x32", int32_t for "int", const char * for "str") joined by the sep text.
// The number of values printed; -1 for an unknown type word (logged,
// VERR_INVALID_PARAMETER; what was printed stays) or when the text does not fit
// (out "", errno ERANGE).
int32_t str_sprintf_sep_val(char *out, size_t len, const char *sep, const char *types, ...);
int32_t str_sprintf_sep_val_imp(char *out, size_t len, const char *sep, const char *types,
                                va_list ap);
