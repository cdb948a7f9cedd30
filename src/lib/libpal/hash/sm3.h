// SM3 (GB/T 32905-2016) with a resumable context.
#pragma once

#include <cstdint>

struct pl_sm3_ctx {
    uint32_t total[2]; // message length in bytes: [0] low, [1] high
    uint32_t state[8];
    uint8_t buffer[64];
};

constexpr int32_t PL_SM3_CTX_TEXT_MAX = 282; // longest state text and its NUL

void pl_sm3_init(pl_sm3_ctx *ctx);
// A length of 0 does nothing.
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, uint32_t len);
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[32]);
void pl_sm3(const void *data, uint32_t len, uint8_t out[32]);
int32_t pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, int32_t size);
int32_t pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
