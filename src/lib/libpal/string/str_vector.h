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

struct mem_buf;

// Releases the owned strings and the text copy; count 0, the item array stays.
void str_vector_clear(str_vector *v);
// Index of the first item equal to s (case-blind with STR_VEC_NOCASE), or -1.
int32_t str_vector_find(const str_vector *v, const char *s);
int32_t str_vector_find_nocase(const str_vector *v, const char *s);
// Removes every item equal to s, keeping the order of the others; 0 when
// one or more went, -1 when none did.
int32_t str_vector_remove(str_vector *v, const char *s);
// Ascending by the mode's order.
int32_t str_vector_sort(str_vector *v);
// Sorts, then keeps the first of each run of equal items; 0.
int32_t str_vector_sort_uniq(str_vector *v);
void str_vector_dump(const str_vector *v);
// New NULL-terminated array of copies (release each and the array with
// os_free); NULL without memory.
char **str_vector_to_strv(const str_vector *v);
// At most max items (0: no limit); the last takes the rest of the text.
int32_t str_vector_split_max(const char *text, const char *seps, uint32_t max, str_vector *v);
// Splits the caller's writable text in place: separators become NULs.
int32_t str_vector_split_inplace(char *text, const char *seps, str_vector *v);
int32_t str_vector_split_inplace_max(char *text, const char *seps, uint32_t max, str_vector *v);
// Quote-aware split of a copy of text: a separator inside a part opened by
// one of the quote chars does not cut; only the char that opened a part
// closes it. An item enclosed in one quote char loses those two chars.
// -1 ("syntax error") when the text ends inside quotes, or without memory.
int32_t str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v);
// Strings laid end to end, each with its NUL, up to an empty one or, with a
// size other than all ones, up to size bytes. A string whose NUL lies past
// the size ends the load with -1 and gives no item.
int32_t str_vector_load_zz(const char *list, uint32_t size, str_vector *v);

// ---- str_array: the smaller list ---------------------------------------------

struct str_array {
    char **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t mode; // STR_VEC_OWN and the comparison bits
};

str_array *str_array_new(uint32_t capacity, uint32_t mode);
int32_t str_array_push(str_array *a, const char *s);
void str_array_truncate(str_array *a, uint32_t count);
void str_array_free(str_array *a);
int32_t str_array_sort(str_array *a);
int32_t str_array_sort_uniq(str_array *a);
// Copies of the items of text cut at any of seps, empty items included.
str_array *str_array_split(const char *text, const char *seps);
void str_array_dump(const str_array *a);

// ---- pipeline streams ------------------------------------------------------

struct pipe_reader {
    uint8_t *data; // owned
    uint32_t pos;  // next byte to read
    uint32_t len;  // bytes held
};

pipe_reader *pipe_reader_new(const void *bytes, uint32_t len);
int32_t pipe_reader_free(pipe_reader *r);
// Copies up to count bytes from the current position; 0 at the end.
int32_t pipe_reader_read(pipe_reader *r, void *dst, uint32_t count);
// Takes over the buffer's data; the buffer no longer holds it.
int32_t pipe_reader_load(pipe_reader *r, mem_buf *b);
uint8_t *pipe_reader_data(pipe_reader *r);

using pipe_writer = mem_buf;

pipe_writer *pipe_writer_new();
int32_t pipe_writer_free(pipe_writer *w);
// count, or -1 when the bytes cannot be kept.
int32_t pipe_writer_write(pipe_writer *w, const void *bytes, uint32_t count);
// Hands the data to the caller (os_free), NULL when nothing was written.
int32_t pipe_writer_take(pipe_writer *w, char **out);
const char *pipe_writer_text(const pipe_writer *w);
int32_t pipe_writer_clear(pipe_writer *w);
