// SHA-256 (FIPS 180-4), on the SHA extensions when the processor has them.
#include "libpal/hash/sha256.h"

#include <cstring>
#include <immintrin.h>
#include <utility>

#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_text.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"

namespace {

alignas(64) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void sha256_blocks_portable(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = mem_get_be32(p + 4 * i);
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
        uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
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

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds; the message words live in a ring of four
// vectors, each scheduled ahead of its use.
template <int G>
SHA_TARGET inline void sha256_group(__m128i &s0, __m128i &s1, __m128i (&m)[4], const uint8_t *p)
{
    if constexpr (G < 4) {
        const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * G)),
                                mask);
    }
    __m128i &cur = m[G % 4];
    __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * G)));
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    if constexpr (G >= 3 && G <= 14) {
        __m128i &nxt = m[(G + 1) % 4];
        nxt = _mm_add_epi32(nxt, _mm_alignr_epi8(cur, m[(G + 3) % 4], 4));
        nxt = _mm_sha256msg2_epu32(nxt, cur);
    }
    msg = _mm_shuffle_epi32(msg, 0x0e);
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    if constexpr (G >= 1 && G <= 12)
        m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], cur);
}

template <int... G>
SHA_TARGET inline void sha256_groups(__m128i &s0, __m128i &s1, __m128i (&m)[4], const uint8_t *p,
                                     std::integer_sequence<int, G...>)
{
    (sha256_group<G>(s0, s1, m, p), ...);
}

SHA_TARGET void sha256_blocks_ext(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0xb1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st + 4)), 0x1b);
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xf0);       // CDGH
    for (; nblocks; nblocks--, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i m[4];
        sha256_groups(s0, s1, m, p, std::make_integer_sequence<int, 16>());
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    tmp = _mm_shuffle_epi32(s0, 0x1b);       // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);        // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xf0);     // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);        // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st + 4), s1);
}

void sha256_blocks(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    if (digest_use_sha_ext())
        sha256_blocks_ext(st, p, nblocks);
    else
        sha256_blocks_portable(st, p, nblocks);
}

} // namespace

void pl_sha256_init(pl_sha256_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx);
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->state, iv, sizeof iv);
}

void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, uint32_t len)
{
    PL_CHK_ASSERT_VOID(ctx && (data || !len));
    // A context whose fill was damaged must not write outside the buffer.
    PL_CHK_ASSERT_VOID(ctx->fill < 64);
    const auto *p = static_cast<const uint8_t *>(data);
    ctx->length += uint64_t(len) << 3;
    ctx->fill = digest_absorb<64>(ctx->buffer, ctx->fill, p, len, [ctx](const uint8_t *b, size_t n) {
        sha256_blocks(ctx->state, b, n);
    });
}

void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[32])
{
    PL_CHK_ASSERT_VOID(ctx && ctx->fill < 64);
    if (!out)
        return;
    const uint64_t bits = ctx->length;
    // Padding and length in one piece.
    uint8_t pad[72] = {0x80};
    const uint32_t padlen = digest_pad_len<64, 8>(ctx->fill);
    digest_put_be(pad + padlen, &bits, 1);
    pl_sha256_update(ctx, pad, padlen + 8);
    digest_put_be(out, ctx->state, 8);
}

void pl_sha256(const void *data, uint32_t len, uint8_t out[32])
{
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, out);
}

int32_t pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, int32_t size)
{
    PL_CHK_ASSERT(ctx, -1);
    digest_text_writer w(buf, size);
    w.words64(&ctx->length, 1);
    w.words32(ctx->state, 8);
    w.words32(&ctx->fill, 1);
    w.bytes(ctx->buffer, 64);
    return w.finish();
}

int32_t pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx && text, -1);
    digest_text_reader r(text, 74);
    pl_sha256_ctx tmp;
    r.words64(&tmp.length, 1);
    r.words32(tmp.state, 8);
    r.words32(&tmp.fill, 1);
    r.bytes(tmp.buffer, 64);
    if (!r.ok() || tmp.fill > 63)
        return -1;
    *ctx = tmp;
    return 0;
}
