// XXH3 with 128-bit output (seed 0, default secret) over the xxHash library,
// with a resumable state.
#pragma once

#include <cstddef>
#include <cstdint>

struct XXH3_state_s;
using pl_xxh3_state = XXH3_state_s;

// The state text: 1152 lower-case hex digits (576 bytes, the layout that
// xxHash 0.8.1 has on 32-bit x86) and its NUL.
constexpr int32_t PL_XXH3_CTX_TEXT_MAX = 1153;
constexpr size_t PL_XXH3_STATE_IMAGE = 576;

pl_xxh3_state *pl_xxh3_128_new();
void pl_xxh3_128_free(pl_xxh3_state *state);
void pl_xxh3_128_update(pl_xxh3_state *state, const void *data, size_t len);
// Writes the hash in canonical (big-endian) form; the state stays usable.
void pl_xxh3_128_final(pl_xxh3_state *state, uint8_t out[16]);
void pl_xxh3_128(const void *data, size_t len, uint8_t out[16]);

// 0, or -1 when the text does not fit.
int32_t pl_xxh3_128_get_ctx(const pl_xxh3_state *state, char *buf, int32_t size);
// 0, or -1 with the state unchanged for a text that is not a valid state.
int32_t pl_xxh3_128_set_ctx(pl_xxh3_state *state, const char *text);
