// Growable byte buffer with an optional ceiling on its storage size.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_buf {
    uint8_t *data;     // storage, NULL before the first growth
    uint32_t len;      // bytes of data held
    uint32_t capacity; // storage size, a multiple of 4096 once grown
    uint32_t max;      // ceiling of the storage size; 0 = none
};

// All four fields 0 (the storage, if any, is forgotten, not released).
void mem_buf_zero(mem_buf *b);
// All four fields 0, then storage of the capacity (0 means 4096); 0 or -1.
int32_t mem_buf_init(mem_buf *b, uint32_t capacity);
// data, len and capacity 0, max set, then storage of the capacity (0: none
// yet); 0 or -1.
int32_t mem_buf_init_max(mem_buf *b, uint32_t capacity, uint32_t max);
// A new zeroed record initialised by mem_buf_init; NULL when the record
// cannot be had. A record whose storage failed comes back with data NULL.
mem_buf *mem_buf_new(uint32_t capacity);
// Grows the storage to at least size bytes, rounded up to 4096; -1 (buffer
// unchanged) when size reaches max or memory runs out.
int32_t mem_buf_realloc(mem_buf *b, uint32_t size);
// Appends n bytes and keeps a NUL behind the data; -1 with nothing
// appended when the buffer cannot grow.
int32_t mem_buf_append(mem_buf *b, const void *bytes, uint32_t n);
// Grows the storage to at least n bytes, then len = n (the new bytes are
// not initialised, no NUL is written); -1 with the buffer unchanged.
int32_t mem_buf_set_len(mem_buf *b, uint32_t n);
// len 0, the storage kept; 0.
int32_t mem_buf_clear(mem_buf *b);
// Releases the storage; data NULL, len and capacity 0, max kept; 0.
int32_t mem_buf_exit(mem_buf *b);
// mem_buf_exit and release of the record; NULL does nothing; 0.
int32_t mem_buf_free(mem_buf *b);
