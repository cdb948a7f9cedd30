// MD5 (RFC 1321) with a resumable context.
#pragma once

#include <cstdint>

// Callers allocate it: 88 bytes, every field fixed-width.
struct pl_md5_ctx {
    uint32_t state[4];
    uint32_t count[2]; // message length in bits: [0] low, [1] high
    uint8_t buffer[64];
};
static_assert(sizeof(pl_md5_ctx) == 88);

constexpr int32_t PL_MD5_CTX_TEXT_MAX = 246; // longest state text and its NUL

void pl_md5_init(pl_md5_ctx *ctx);
void pl_md5_update(pl_md5_ctx *ctx, const void *data, uint32_t len);
// Writes the 16-byte digest and zeroes the whole context.
void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[16]);
void pl_md5(const void *data, uint32_t len, uint8_t out[16]);

// The context as comma-separated hex items; 0, or -1 when it does not fit
// (buf is then empty).
int32_t pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, int32_t size);
// Loads a text of pl_md5_get_ctx; 0, or -1 with the context unchanged.
int32_t pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);

// 32 lower-case hex digits of the MD5 of the text (up to its NUL).
char *pl_md5_str(const char *text, char out[33]);
// MD5 of a whole file; 0, or -1 (out is then not written).
int32_t pl_md5_file(const char *path, uint8_t out[16]);
// Same as hex; out is "" on failure.
int32_t pl_md5_file_str(const char *path, char out[33]);
