// SHA-256 (FIPS 180-4) with a resumable context.
#pragma once

#include <cstdint>

struct pl_sha256_ctx {
    uint64_t length; // message length in bits
    uint32_t state[8];
    uint32_t fill; // bytes of buffer in use, 0 to 63
    uint8_t buffer[64];
};

constexpr int32_t PL_SHA256_CTX_TEXT_MAX = 290; // longest state text and its NUL

void pl_sha256_init(pl_sha256_ctx *ctx);
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, uint32_t len);
// Writes the 32-byte digest; a NULL out writes nothing and changes nothing.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[32]);
void pl_sha256(const void *data, uint32_t len, uint8_t out[32]);
int32_t pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, int32_t size);
// Also refuses a fill above 63.
int32_t pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
