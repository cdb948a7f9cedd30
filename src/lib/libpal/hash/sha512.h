// SHA-512 (FIPS 180-4) with a resumable context.
#pragma once

#include <cstdint>

struct pl_sha512_ctx {
    uint64_t state[8];
    uint64_t count[2]; // message length in bits: [0] low, [1] high
    uint8_t buffer[128];
};

constexpr int32_t PL_SHA512_CTX_TEXT_MAX = 554; // longest state text and its NUL

void pl_sha512_init(pl_sha512_ctx *ctx);
// A length of 0 does nothing.
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, uint32_t len);
// Writes the 64-byte digest; a NULL out writes nothing and changes nothing.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[64]);
void pl_sha512(const void *data, uint32_t len, uint8_t out[64]);
int32_t pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, int32_t size);
int32_t pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
