// Percent escapes, C escapes, JSON and C-style escaping, small hex helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// Percent-escape classes: which bytes besides 0x00-0x1F are escaped.
enum : int32_t {
    STR_ESC_URI = 0,       // blank # % ? 0x7F 0x80-0xFF
    STR_ESC_URL_ARGS = 1,  // blank # % & + ; = ? 0x7F 0x80-0xFF
    STR_ESC_URI_COMP = 2,  // all but letters, digits, - . _ ~
    STR_ESC_HTML_ATTR = 3, // blank " # % ' 0x7F 0x80-0xFF
    STR_ESC_REFRESH = 4,   // blank " ' 0x7F 0x80-0xFF
    STR_ESC_CACHE_KEY = 5, // blank %
};

// Escapes len bytes by the class into out (when not NULL) and terminates it;
// returns the size needed, escaped length + 1.
size_t str_escape_uri_imp(char *out, const char *text, size_t len, int32_t cls);
// 0, or -1 (out "") when bsize is below the size needed.
int32_t str_escape_url_args(const char *text, char *out, size_t bsize);
char *str_escape_url_args_dup(const char *text);

// Percent decoding flags.
enum : int32_t {
    STR_UNESC_STOP_QMARK = 1, // stop after a '?'
    STR_UNESC_ALL = 2,
};
// Decodes len bytes from *in to *out, terminates the output and advances both
// cursors (*out ends on the terminator); returns the number of bytes written.
size_t str_unescape_uri_imp(char **out, const char **in, size_t len, int32_t flags);
int32_t str_unescape_uri(const char *text, char *out, size_t bsize);
int32_t str_unescape_url_args(const char *text, char *out, size_t bsize);

// Next value of a C-escaped text, cursor moved past it; -1 at the end.
int32_t str_unescape_get_chr(const char **cursor);
// Decodes text into buf; *size gets the decoded size (bytes + terminator).
char *str_unescape_cstr_buf(const char *text, char *buf, size_t blen, size_t *size);
// New text (os_free); NULL when the decoded text is empty.
char *str_unescape_cstr_dup(const char *text, size_t *size);
char *str_unescape_cstr_inplace(char *text, size_t *size);

// JSON / C-style escaping of len bytes. dst NULL: returns the size needed
// (escaped length + 1). size 0: unbounded. Otherwise returns the escaped
// length, or -1 with dst "" when the text does not fit (logged).
int64_t str_escape_json_imp(const char *text, size_t len, char *dst, size_t size);
int64_t str_escape_cstr_imp(const char *text, size_t len, char *dst, size_t size);

bool hex_digit_value(uint8_t *out, char c);
int32_t hex_char_value(uint8_t c); // 0-15 or -1
bool str_hex_encode_buf(const void *bytes, size_t n, char *buf, size_t len);
bool str_hex_decode_pairs(const char *hex, size_t hex_len, void *buf, size_t buf_len,
                          size_t *count);
// Hex pairs with ' ', '-', '.', ':' or '_' between them; bytes or -1.
int64_t str_hex_to_bin_loose(const char *text, size_t len, void *buf, size_t buf_len);
// 'aa:bb:cc' (sep ':') or 'aabbcc' (sep NULL) into buf; 0 when the whole text
// decoded, 1 otherwise (NULL arguments, bad digit or separator, no room).
int32_t str_hex_decode_sep(const char *text, const char *sep, void *buf, size_t buf_len);
