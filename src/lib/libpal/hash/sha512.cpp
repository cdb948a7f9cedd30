// SHA-512 (FIPS 180-4).
#include "libpal/hash/sha512.h"

#include <cstring>

#include "libpal/hash/digest_text.h"
#include "libpal/os/assert.h"

namespace {

const uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Rounds name the eight working variables by position, so nothing moves
// between rounds; the message schedule is a ring of 16 words.
#define S512_ROUND(a, b, c, d, e, f, g, h, i)                                                  \
    do {                                                                                       \
        uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (g ^ (e & (f ^ g))) +     \
                      K[i] + W(i);                                                             \
        d += t1;                                                                               \
        h = t1 + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));         \
    } while (0)

__attribute__((target_clones("default", "arch=haswell")))
void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; i++) {
            uint64_t v;
            memcpy(&v, p + 8 * i, 8);
            w[i] = __builtin_bswap64(v);
        }
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3];
        uint64_t e = st[4], f = st[5], g = st[6], h = st[7];
        auto sched = [&w](int i) {
            const uint64_t x15 = w[(i + 1) & 15], x2 = w[(i + 14) & 15];
            const uint64_t s0 = rotr(x15, 1) ^ rotr(x15, 8) ^ (x15 >> 7);
            const uint64_t s1 = rotr(x2, 19) ^ rotr(x2, 61) ^ (x2 >> 6);
            return w[i & 15] += s0 + w[(i + 9) & 15] + s1;
        };
        {
            constexpr int r = 0;
#define W(i) w[(i) & 15]
            S512_ROUND(a, b, c, d, e, f, g, h, r + 0);
            S512_ROUND(h, a, b, c, d, e, f, g, r + 1);
            S512_ROUND(g, h, a, b, c, d, e, f, r + 2);
            S512_ROUND(f, g, h, a, b, c, d, e, r + 3);
            S512_ROUND(e, f, g, h, a, b, c, d, r + 4);
            S512_ROUND(d, e, f, g, h, a, b, c, r + 5);
            S512_ROUND(c, d, e, f, g, h, a, b, r + 6);
            S512_ROUND(b, c, d, e, f, g, h, a, r + 7);
            S512_ROUND(a, b, c, d, e, f, g, h, r + 8);
            S512_ROUND(h, a, b, c, d, e, f, g, r + 9);
            S512_ROUND(g, h, a, b, c, d, e, f, r + 10);
            S512_ROUND(f, g, h, a, b, c, d, e, r + 11);
            S512_ROUND(e, f, g, h, a, b, c, d, r + 12);
            S512_ROUND(d, e, f, g, h, a, b, c, r + 13);
            S512_ROUND(c, d, e, f, g, h, a, b, r + 14);
            S512_ROUND(b, c, d, e, f, g, h, a, r + 15);
#undef W
        }
        for (int r = 16; r < 80; r += 16) {
#define W(i) sched(i)
            S512_ROUND(a, b, c, d, e, f, g, h, r + 0);
            S512_ROUND(h, a, b, c, d, e, f, g, r + 1);
            S512_ROUND(g, h, a, b, c, d, e, f, r + 2);
            S512_ROUND(f, g, h, a, b, c, d, e, r + 3);
            S512_ROUND(e, f, g, h, a, b, c, d, r + 4);
            S512_ROUND(d, e, f, g, h, a, b, c, r + 5);
            S512_ROUND(c, d, e, f, g, h, a, b, r + 6);
            S512_ROUND(b, c, d, e, f, g, h, a, r + 7);
            S512_ROUND(a, b, c, d, e, f, g, h, r + 8);
            S512_ROUND(h, a, b, c, d, e, f, g, r + 9);
            S512_ROUND(g, h, a, b, c, d, e, f, r + 10);
            S512_ROUND(f, g, h, a, b, c, d, e, r + 11);
            S512_ROUND(e, f, g, h, a, b, c, d, r + 12);
            S512_ROUND(d, e, f, g, h, a, b, c, r + 13);
            S512_ROUND(c, d, e, f, g, h, a, b, r + 14);
            S512_ROUND(b, c, d, e, f, g, h, a, r + 15);
#undef W
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

} // namespace

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx);
    static const uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                   0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                   0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->state, iv, sizeof iv);
}

void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, uint32_t len)
{
    PL_CHK_ASSERT_VOID(ctx && (data || !len));
    if (!len)
        return;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t used = uint32_t(ctx->count[0] >> 3) & 127;
    const uint64_t lo = ctx->count[0] + (uint64_t(len) << 3);
    if (lo < ctx->count[0])
        ctx->count[1]++;
    ctx->count[0] = lo;

    if (used) {
        uint32_t take = 128 - used;
        if (len < take) {
            memcpy(ctx->buffer + used, p, len);
            return;
        }
        memcpy(ctx->buffer + used, p, take);
        sha512_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 128) {
        sha512_blocks(ctx->state, p, len / 128);
        p += len & ~127u;
        len &= 127;
    }
    if (len)
        memcpy(ctx->buffer, p, len);
}

void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[64])
{
    PL_CHK_ASSERT_VOID(ctx);
    if (!out)
        return;
    uint8_t bits[16];
    const uint64_t hi = __builtin_bswap64(ctx->count[1]), lo = __builtin_bswap64(ctx->count[0]);
    memcpy(bits, &hi, 8);
    memcpy(bits + 8, &lo, 8);
    static const uint8_t pad[128] = {0x80};
    uint32_t used = uint32_t(ctx->count[0] >> 3) & 127;
    pl_sha512_update(ctx, pad, used < 112 ? 112 - used : 240 - used);
    pl_sha512_update(ctx, bits, 16);
    for (int i = 0; i < 8; i++) {
        uint64_t v = __builtin_bswap64(ctx->state[i]);
        memcpy(out + 8 * i, &v, 8);
    }
}

void pl_sha512(const void *data, uint32_t len, uint8_t out[64])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}

int32_t pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, int32_t size)
{
    PL_CHK_ASSERT(ctx, -1);
    digest_text_writer w(buf, size);
    w.words64(ctx->state, 8);
    w.words64(ctx->count, 2);
    w.bytes(ctx->buffer, 128);
    return w.finish();
}

int32_t pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx && text, -1);
    digest_text_reader r(text, 138);
    pl_sha512_ctx tmp;
    r.words64(tmp.state, 8);
    r.words64(tmp.count, 2);
    r.bytes(tmp.buffer, 128);
    if (!r.ok())
        return -1;
    *ctx = tmp;
    return 0;
}
