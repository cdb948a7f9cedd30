// Base64, hexadecimal text, JSON/CSV/tab escapes, replacing, a tail text,
// a string stack and double-NUL lists.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the base64 text of n bytes, terminator included.
#define PL_BASE64_ENCODE_LEN(n) ((((n) + 2) / 3) * 4 + 1)

enum : int32_t {
    STR_B64_STD = 0, // "+/" with '=' padding
    STR_B64_URL = 1, // "-_" with ',' padding
};

// Encoded length, or -1 (logged) for NULL pointers, 1 GiB or more of input,
// or a destination smaller than PL_BASE64_ENCODE_LEN(len).
int64_t str_base64_encode_imp(const void *bytes, size_t len, char *dst, size_t size,
                              int32_t alphabet);
int64_t str_base64_encode(const void *bytes, size_t len, char *dst, size_t size);
int64_t str_base64url_encode(const void *bytes, size_t len, char *dst, size_t size);
char *str_base64_encode_dup(const void *bytes, size_t len);
char *str_base64url_encode_dup(const void *bytes, size_t len);
// Encodes text together with its NUL; dst "" on failure.
char *str_base64_encode_buf_imp(const char *text, char *dst, size_t size, int32_t alphabet);
char *str_base64_encode_buf(const char *text, char *dst, size_t size);
char *str_base64url_encode_buf(const char *text, char *dst, size_t size);
// Encodes text without its NUL; dst "" when it does not fit.
char *str_base64_encode_str(const char *text, char *dst, size_t size);
// Bytes written (not terminated), or -1. Stops at '=', ',' or NUL; reads
// both alphabets; any other char is refused.
int64_t str_base64_decode(const char *text, void *dst, size_t size);
// New buffer (os_free) and its length; NULL when decoding fails.
void *str_base64_decode_alloc(const char *text, size_t *out_len);
// Decodes into dst and always terminates it (one byte is kept for the NUL);
// "" when decoding fails.
char *str_base64_decode_buf(const char *text, char *dst, size_t size);

uint8_t str_hex_nibble(char c); // 0-15, or 255
// len SIZE_MAX: bytes is a C string. dst NULL: returns the size needed
// (2 len + 1); a smaller size gives -1; else 2 len.
int64_t str_bin_encode_hex(const void *bytes, size_t len, char *dst, size_t size);
char *str_bin_encode_hex_dup(const void *bytes, size_t len);
char *str_encode_hex_dup(const char *text);
// Bytes decoded (a NUL follows them when nul is set), or -1 for an odd
// length, a bad digit or too small a size. dst NULL: the size needed.
int64_t str_hex_decode_bin(const char *hex, bool nul, void *dst, size_t size);
void *str_hex_decode_bin_dup(const char *hex, size_t *out_len);
// Removes blanks, tabs, CR and LF from hex in place first.
void *str_hex_decode_bin_dup_ws(char *hex, size_t *out_len);
char *str_hex_decode_str_dup(const char *hex);
char *str_hex_decode_digits(const char *hex, bool keep_order);
// Byte pattern of hex pairs and '?' wildcards; the count, or -1.
int64_t str_hex_mask_parse(const char *pattern, uint8_t *values, char *mask);
int64_t str_hex_mask_decode(const char *pattern, uint8_t **values, size_t *count, char **mask);

char *str_escape_json(const char *text, char *dst, size_t size);
char *str_escape_json_dup(const char *text);
char *str_escape_tab_buf(const char *text, char *dst, size_t size);
char *str_escape_tab_len_dup(const char *text, size_t len);
char *str_escape_tab(const char *text);
char *str_escape_tab_zz_buf(const char *list, size_t limit, char *dst, size_t size);
char *str_escape_csv(const char *text, char *dst, size_t size);
char *str_escape_csv_dup(const char *text);
char *str_unescape_csv(const char *text);

// Replaces occurrences of old (all when max is 0). With dst: the result there
// when it fits, else NULL; without: a new text. An empty old copies the text.
char *str_replace_imp(const char *text, const char *old_text, const char *new_text, size_t max,
                      char *dst, size_t size);
char *str_relace(const char *text, const char *old_text, const char *new_text);
char *str_replace_buf(const char *text, const char *old_text, const char *new_text, char *dst,
                      size_t size);
char *str_replace_chr(char *text, char c, char r);
char *str_replace_chr_n(char *text, size_t max, char c, char r);
char *str_set_last_chr(char *text, char c);
wchar_t *wcs_replace_chr(wchar_t *text, wchar_t c, wchar_t r);

// Text over a caller buffer that keeps the newest lines.
struct str_tailbuf {
    char *buf;
    size_t size;
    size_t len;
};
void str_tailbuf_init(str_tailbuf *t, char *buf, size_t size);
void str_tailbuf_add(str_tailbuf *t, const char *text);

struct str_stack {
    char **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t mode; // 0x1: the stack owns copies
};
int32_t str_stack_init(str_stack *s, uint32_t mode);
int32_t str_stack_push(str_stack *s, const char *text);
char *str_stack_pop(str_stack *s);
void str_stack_exit(str_stack *s);

// Pointers to the strings of a double-NUL list (NULL items: count only);
// the count, or -1 when there are more than max. *out_size: the list's size.
int64_t str_split_zz(const char *list, const char **items, size_t max, size_t *out_size);
char *str_zz_dup(const char *list, size_t max);
// Index of the first NUL followed by a second NUL within limit (0: 65536).
int64_t str_zz_end(const char *list, size_t limit);
