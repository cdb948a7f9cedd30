// Order-independent sums of per-block digests: each block's digest is kept
// for a listing of the current range, and every digest byte is added to the
// sum of its position. The sums, reduced with CRC-8, are the final digest
// of a per-block algorithm; as text they are its resumable state.
#pragma once

#include <cstdint>

struct os_mutex;

struct mem_add_ctx {
    int32_t dlen;        // digest length in bytes
    int32_t r_count;     // record slots: digests kept per range
    uint32_t *sums;      // dlen position-wise sums
    uint8_t *records;    // r_count * dlen bytes; only when r_count > 0
    char *hex;           // one digest as hex; only when r_count > 0
    uint32_t hex_size;   // 2 * dlen + 1
    uint32_t sums_size;  // dlen * 4
    int32_t now_r_count; // digests added since the last rewind
    uint64_t total;      // digests added since creation
    os_mutex *lock;      // guards mem_add_buf
};

// New accumulator; a non-empty saved state is loaded with mem_add_set_sum.
// NULL for bad sizes, lack of memory, or a saved state that does not load.
mem_add_ctx *mem_add_malloc(int32_t dlen, int32_t r_count, const char *saved);
int32_t mem_add_free(mem_add_ctx *ctx);
void mem_add_reset(mem_add_ctx *ctx);
void mem_add_rewind(mem_add_ctx *ctx);
// Adds the digest of block r_idx of the range; safe from several threads.
void mem_add_buf(mem_add_ctx *ctx, const void *digest, int32_t r_idx);
// out[i] = CRC-8 of the 4 little-endian bytes of sums[i]; -1 when size < dlen.
int32_t mem_add_get_sum(mem_add_ctx *ctx, void *out, uint32_t size);
uint64_t mem_add_total(mem_add_ctx *ctx);
// The sums as "%x" separated by ","; -1 (out emptied) when it does not fit
// (dlen * 9 bytes always do).
int32_t mem_add_get_sum_str(mem_add_ctx *ctx, char *out, uint32_t size);
// The digests added since the last rewind as lower-case hex separated by
// "|"; -1 (out emptied) when size is below now_r_count * (2 * dlen + 1).
int32_t mem_add_get_record(mem_add_ctx *ctx, char *out, uint32_t size);
// Loads sums from their text; -1 with the sums unchanged when the text does
// not hold exactly dlen hexadecimal numbers. now_r_count becomes 0.
int32_t mem_add_set_sum(mem_add_ctx *ctx, const char *text);
