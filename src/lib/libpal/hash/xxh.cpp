// XXH3-128 over the xxHash library, with its state as text.
#include "libpal/hash/xxh.h"

#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_codec.h"

namespace {

// The state image: xxHash 0.8.1's XXH3_state_t as laid out on 32-bit x86,
// so that texts saved by earlier installs resume. It is written and read
// field by field; the secret pointer and the custom secret are written as
// zeros and never loaded.
enum : size_t {
    IMG_ACC = 0,              // uint64 acc[8]
    IMG_CUSTOM_SECRET = 64,   // 192 bytes
    IMG_BUFFER = 256,         // 256 bytes
    IMG_BUFFERED_SIZE = 512,  // uint32
    IMG_USE_SEED = 516,       // uint32
    IMG_STRIPES_SO_FAR = 520, // uint32 (size_t)
    IMG_TOTAL_LEN = 524,      // uint64
    IMG_STRIPES_PER_BLOCK = 532, // uint32 (size_t)
    IMG_SECRET_LIMIT = 536,   // uint32 (size_t)
    IMG_SEED = 540,           // uint64
    IMG_RESERVED64 = 548,     // uint64
    IMG_EXT_SECRET = 556,     // uint32 pointer
    IMG_SIZE = PL_XXH3_STATE_IMAGE,
};

// The values of a state reset for seed 0 and the default secret.
constexpr uint32_t DEFAULT_SECRET_LIMIT = XXH3_SECRET_DEFAULT_SIZE - 64;
constexpr uint32_t DEFAULT_STRIPES_PER_BLOCK = DEFAULT_SECRET_LIMIT / 8;
constexpr uint32_t INTERNAL_BUFFER = sizeof(((XXH3_state_t *)nullptr)->buffer);

void canonical(XXH128_hash_t h, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, 16);
}

} // namespace

pl_xxh3_state *pl_xxh3_128_new()
{
    XXH3_state_t *st = XXH3_createState();
    if (!st)
        return nullptr;
    memset(static_cast<void *>(st), 0, sizeof *st);
    XXH3_128bits_reset(st);
    return st;
}

void pl_xxh3_128_free(pl_xxh3_state *state)
{
    if (state)
        XXH3_freeState(state);
}

void pl_xxh3_128_update(pl_xxh3_state *state, const void *data, size_t len)
{
    PL_CHK_ASSERT_VOID(state && (data || !len));
    XXH3_128bits_update_dispatch(state, data, len);
}

void pl_xxh3_128_final(pl_xxh3_state *state, uint8_t out[16])
{
    PL_CHK_ASSERT_VOID(state && out);
    canonical(XXH3_128bits_digest(state), out);
}

void pl_xxh3_128(const void *data, size_t len, uint8_t out[16])
{
    PL_CHK_ASSERT_VOID((data || !len) && out);
    canonical(XXH3_128bits_dispatch(data ? data : "", len), out);
}

int32_t pl_xxh3_128_get_ctx(const pl_xxh3_state *state, char *buf, int32_t size)
{
    PL_CHK_ASSERT(state && buf && size > 0, -1);
    uint8_t img[IMG_SIZE] = {};
    for (int i = 0; i < 8; i++)
        mem_put_le64(img, IMG_ACC + 8 * i, state->acc[i]);
    memcpy(img + IMG_BUFFER, state->buffer, INTERNAL_BUFFER);
    mem_put_le32(img, IMG_BUFFERED_SIZE, state->bufferedSize);
    mem_put_le32(img, IMG_USE_SEED, state->useSeed);
    mem_put_le32(img, IMG_STRIPES_SO_FAR, uint32_t(state->nbStripesSoFar));
    mem_put_le64(img, IMG_TOTAL_LEN, state->totalLen);
    mem_put_le32(img, IMG_STRIPES_PER_BLOCK, uint32_t(state->nbStripesPerBlock));
    mem_put_le32(img, IMG_SECRET_LIMIT, uint32_t(state->secretLimit));
    mem_put_le64(img, IMG_SEED, state->seed);
    mem_put_le64(img, IMG_RESERVED64, state->reserved64);
    if (str_bin_encode_hex(img, IMG_SIZE, buf, size_t(size)) < 0) {
        log_error("str_bin_encode_hex failed\n");
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int32_t pl_xxh3_128_set_ctx(pl_xxh3_state *state, const char *text)
{
    PL_CHK_ASSERT(state && text, -1);
    uint8_t img[IMG_SIZE];
    if (strlen(text) != 2 * IMG_SIZE || str_hex_decode_bin(text, false, img, sizeof img) != IMG_SIZE) {
        log_error("str_hex_decode_bin failed\n");
        return -1;
    }
    const uint32_t buffered = mem_get_le32(img, IMG_BUFFERED_SIZE);
    const uint32_t stripes = mem_get_le32(img, IMG_STRIPES_SO_FAR);
    if (buffered > INTERNAL_BUFFER || stripes >= DEFAULT_STRIPES_PER_BLOCK ||
        mem_get_le32(img, IMG_STRIPES_PER_BLOCK) != DEFAULT_STRIPES_PER_BLOCK ||
        mem_get_le32(img, IMG_SECRET_LIMIT) != DEFAULT_SECRET_LIMIT || mem_get_le64(img, IMG_SEED) != 0) {
        log_error("xxh3 state text rejected\n");
        return -1;
    }
    // Everything else (secret, seed use, limits) comes from a fresh reset.
    XXH3_128bits_reset(state);
    for (int i = 0; i < 8; i++)
        state->acc[i] = mem_get_le64(img, IMG_ACC + 8 * i);
    memcpy(state->buffer, img + IMG_BUFFER, INTERNAL_BUFFER);
    state->bufferedSize = buffered;
    state->nbStripesSoFar = stripes;
    state->totalLen = mem_get_le64(img, IMG_TOTAL_LEN);
    return 0;
}
