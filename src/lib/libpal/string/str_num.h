// Strict number parsers, the C-style number parser and dotted versions.
#pragma once

#include <cstdint>

#include "libpal/value/value2.h"

// Strict parsers: the whole trimmed text must be the number. A rejected text
// gives 0 after a log line and errno EINVAL (bad text) or ERANGE (overflow,
// overlimit); an accepted text sets errno 0.
int64_t str_atoll(const char *s);
int32_t str_atoi(const char *s);
uint64_t str_ato64u(const char *s);
uint32_t str_ato32u(const char *s);
uint16_t str_ato16u(const char *s);
uint8_t str_ato8u(const char *s);
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint16_t str_ato16x(const char *s);
uint8_t str_ato8x(const char *s);

enum : uint32_t {
    STR_CHK_ALPHA = 0x1,
    STR_CHK_DIGIT = 0x2,
    STR_CHK_XDIGIT = 0x4,
};
// True when every char belongs to one of the classes; "" is true.
bool str_chk_chrs(const char *s, uint32_t classes);

// C-style number: base 0 (detect), 2, 8, 10 or 16; a text that cannot be read
// gives type 14 with value 0 (logged at level 3 when log is non-zero).
value2 str_parse_all_number_imp(const char *s, int32_t base, uint8_t log);
uint64_t str_num_u64_get(const char *s);
int64_t str_num_i64_get(const char *s);
double str_num_double_get(const char *s);
uint64_t str_num_x64_get(const char *s);

// "a.b.c.d" (1-4 decimal parts of 0..65535) as a+b+c+d in 16-bit fields from
// the top; 0 (logged) for a text that is not a version.
uint64_t str_ver_pack(const char *s);
// 1 when a is newer, -1 when b is newer, 0 when equal.
int32_t str_ver_cmp(const char *a, const char *b);
