// Growable, always NUL-terminated text buffer, and duration texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Largest storage a buffer grows to.
constexpr size_t STR_BUF_MAX_CAPACITY = size_t(1) << 32;

struct str_buf {
    char *data;      // never NULL while the buffer lives; data[len] is NUL
    size_t len;      // bytes of text held (may include NUL bytes of its own)
    size_t capacity; // bytes of storage; 4096 at creation
    bool secret;     // storage is wiped whenever it is released
};

str_buf *str_buf_new();
// A buffer for passwords and keys: every block it gives up is wiped.
str_buf *str_buf_new_secret();
int32_t str_buf_free(str_buf *b);
// Wipes the whole storage, then frees the buffer.
int32_t str_buf_free_wipe(str_buf *b);
// The storage as a heap text (os_free); NULL when the buffer is empty.
char *str_buf_detach(str_buf *b);
// As str_buf_detach, but an empty buffer gives a new "".
char *str_buf_detach_dup(str_buf *b);
int32_t str_buf_clear(str_buf *b);
// The text in place, NULL when empty; valid until the next append.
char *str_buf_data(str_buf *b);
// 0, or -1 with the buffer unchanged when the storage cannot grow.
int32_t str_buf_append(str_buf *b, const void *bytes, size_t count);
// The formatted length, or -1 (buffer unchanged) when nothing was appended.
int32_t str_buf_vprintf(str_buf *b, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
int32_t str_buf_printf(str_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t str_buf_cat(str_buf *b, const char *s);
int32_t str_buf_add_chr(str_buf *b, char c);
int32_t str_buf_add_chr_once(str_buf *b, char c);
void str_buf_del_last_chr(str_buf *b);
void str_buf_drop_tail(str_buf *b, size_t count);
// Replaces every occurrence of old by new; 0, or -1 with the buffer unchanged.
int32_t str_buf_replace(str_buf *b, const char *old_text, const char *new_text);

// Duration texts into a caller buffer (empty and logged when too small).
char *str_msec_text(uint64_t ms, char *buf, size_t size);
char *str_nsec_text(uint64_t ns, char *buf, size_t size);
char *str_duration_text(double secs, char *buf, size_t size);
char *str_time_span_text(double secs, char *buf, size_t size);
char *str_hours_text(uint64_t hours, char *buf, size_t size);
