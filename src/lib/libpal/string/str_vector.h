// Growable lists of C strings and the splitters that fill them.
#pragma once

#include <cstddef>
#include <cstdint>

// Mode bits (shared with str_array and str_map).
enum : uint32_t {
    STR_VEC_OWN = 0x1,          // strings are copied when added, released when removed
    STR_VEC_SORT_PTR = 0x20,    // sort by pointer value
    STR_VEC_SORT_REC = 0x40,    // items point to records whose first word is the key text
    STR_VEC_NOCASE = 0x80,      // compare without letter case
    STR_VEC_SKIP_EMPTY = 0x100, // push_back skips empty strings
    STR_VEC_UNIQUE = 0x200,     // push_back skips strings already held
};

struct str_vector {
    char **items;      // the strings, in order; a split leaves a NULL slot behind them
    uint32_t count;    // strings held
    uint32_t capacity; // slots allocated
    uint32_t mode;     // STR_VEC_* bits
    uint32_t heap;     // 1 when allocated by str_vector_new
    char *text;        // private copy of the last split text
    size_t text_size;  // bytes allocated for text
};

void str_vector_init(str_vector *v, uint32_t mode);
str_vector *str_vector_new(uint32_t mode);
void str_vector_exit(str_vector *v);
void str_vector_free(str_vector *v);
// 0 when appended or skipped; -1 for a NULL string or lack of memory.
int32_t str_vector_push_back(str_vector *v, const char *s);
// Splits a private copy of text at any of the chars in seps; 0 or -1.
int32_t str_vector_split(const char *text, const char *seps, str_vector *v);
