// Where two equally long byte runs differ, and byte-pattern searches.
#pragma once

#include <cstdint>

struct lbuf;

enum : uint32_t {
    MDIFF_STOP = 0x1,    // report -4 as soon as the record limit is reached
    MDIFF_BS_MODE = 0x4, // block mode: one record per differing block
};

enum : int32_t {
    MDIFF_ST_NONE = 0,
    MDIFF_ST_NO_MEMORY = -1,
    MDIFF_ST_LENGTH = -2,
    MDIFF_ST_DIFFERENT = -3,
    MDIFF_ST_STOPPED = -4,
};

struct mem_diff_ctx {
    uint32_t flags;
    uint64_t limit;  // record limit; from a signed int32, so -1 means none
    uint8_t reached; // 1 once the limit is reached: nothing more is stored
    uint64_t count;  // differences seen, recorded or not
    int32_t status;  // MDIFF_ST_*
    uint64_t end;    // file offset just past the last range compared
    lbuf *records;   // mem_diff_rec, or mem_diff_bs_rec in block mode
};

struct mem_diff_rec {
    uint64_t offset; // file offset of the byte
    uint8_t a;       // byte of the first run
    uint8_t b;       // byte of the second run
};

struct mem_diff_bs_rec {
    uint64_t offset; // file offset of the block
};

mem_diff_ctx *mem_diff_new(uint32_t flags, int32_t limit);
int32_t mem_diff_free(mem_diff_ctx *ctx);
// 0, or -1 (no memory), -2 (lengths differ), -4 (stopped at the limit).
int32_t mem_diff_add(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                     const void *b, uint32_t b_len);
int32_t mem_diff_add_fast(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                          const void *b, uint32_t b_len);
int32_t mem_diff_add_imp(mem_diff_ctx *ctx, uint64_t offset, const void *a, uint32_t a_len,
                         const void *b, uint32_t b_len, int32_t scan);
int32_t mem_diff_add_bs(mem_diff_ctx *ctx, uint64_t offset, uint32_t len);
void mem_diff_set_status(mem_diff_ctx *ctx, int32_t status);
int32_t mem_diff_get_status(mem_diff_ctx *ctx);
lbuf *mem_diff_get_records(mem_diff_ctx *ctx);
uint64_t mem_diff_record_count(mem_diff_ctx *ctx);
uint64_t mem_diff_count(mem_diff_ctx *ctx);
uint64_t mem_diff_end_offset(mem_diff_ctx *ctx);

// Searches: a pointer to the first match in data, or NULL. None reads past
// data + len.
// Quick Search; NULL when plen is 0 or greater than len.
const uint8_t *mem_find(const void *data, uint32_t len, const void *pattern, uint32_t plen);
// Byte i matches when equal to pattern[i] or when mask[i] is '?'; the mask,
// when given, has plen chars.
const uint8_t *mem_find_mask(const void *data, uint32_t len, const void *pattern, uint32_t plen,
                             const char *mask);
const uint8_t *mem_find_plain(const void *data, uint32_t len, const void *pattern, uint32_t plen);
// Pattern as hex digit pairs; a single '?' matches any byte.
const uint8_t *mem_find_hex(const void *data, uint32_t len, const char *hex);
const uint8_t *mem_find_str(const void *data, uint32_t len, const char *pattern);
// plen 0 gives data itself.
const uint8_t *mem_mem(const void *data, uint32_t len, const void *pattern, uint32_t plen);
// ASCII letters compared without case.
const uint8_t *mem_find_str_nocase(const void *data, uint32_t len, const char *pattern);
