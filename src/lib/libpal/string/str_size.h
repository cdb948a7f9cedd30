// Sizes with unit suffixes, and speeds and counts as short texts.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_size_unit {
    const char *name; // "" ends a table
    uint64_t mult;
};

// The default unit table ("c" "w" "b" "kB" "kD" "k" ... "P").
extern const str_size_unit str_size_units[];

// Byte count of a size text such as "1.5M"; 0 for a text that is not a size
// (logged when the text is not empty).
uint64_t str_size_parse(const char *text);
uint64_t str_size_parse_tab(const char *text, const str_size_unit *tab);
// divisor 0: binary-unit text ("1.5M"); else the rounded quotient.
char *str_size_text_buf(uint64_t value, uint32_t divisor, char *buf, size_t size);
// Into a 21-byte area of the calling thread, valid until its next call.
char *str_size_text(uint64_t value, uint32_t divisor);
char *str_size_normalize(char *text, size_t size);
char *str_size_reformat(const char *text, char *buf, size_t size);
char *str_fmt_speed(double bytes_per_sec, char *buf, size_t size);
char *str_fmt_count(uint64_t count, char *buf, size_t size);
