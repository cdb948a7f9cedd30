// SHA-1 (FIPS 180-4) with a resumable context.
#pragma once

#include <cstdint>

// Callers allocate it: 92 bytes, every field fixed-width.
struct pl_sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits: [0] low, [1] high
    uint8_t buffer[64];
};
static_assert(sizeof(pl_sha1_ctx) == 92);

constexpr int32_t PL_SHA1_CTX_TEXT_MAX = 255; // longest state text and its NUL

void pl_sha1_init(pl_sha1_ctx *ctx);
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, uint32_t len);
// Writes the 20-byte digest and zeroes the whole context.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[20]);
void pl_sha1(const void *data, uint32_t len, uint8_t out[20]);
int32_t pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, int32_t size);
int32_t pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
