// SHA-1 (FIPS 180-4), on the SHA extensions when the processor has them.
#include "libpal/hash/sha1.h"

#include <cstring>
#include <immintrin.h>
#include <utility>

#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_text.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"

namespace {

inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void sha1_blocks_portable(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = mem_get_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
            uint32_t t = rotl(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        };
        auto sched = [&w](int i) {
            uint32_t v = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = v;
            return v;
        };
        for (int i = 0; i < 16; i++)
            step(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
        for (int i = 16; i < 20; i++)
            step(d ^ (b & (c ^ d)), 0x5a827999, sched(i));
        for (int i = 20; i < 40; i++)
            step(b ^ c ^ d, 0x6ed9eba1, sched(i));
        for (int i = 40; i < 60; i++)
            step((b & c) | (d & (b | c)), 0x8f1bbcdc, sched(i));
        for (int i = 60; i < 80; i++)
            step(b ^ c ^ d, 0xca62c1d6, sched(i));
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds; the message words live in a ring of four
// vectors, each scheduled three groups ahead of its use.
template <int G>
SHA_TARGET inline void sha1_group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i (&m)[4])
{
    constexpr int F = G / 5;
    __m128i &cur = m[G % 4];
    if constexpr (G == 0) {
        e0 = _mm_add_epi32(e0, cur);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, F);
    } else if constexpr (G % 2) {
        e1 = _mm_sha1nexte_epu32(e1, cur);
        e0 = abcd;
        if constexpr (G >= 3 && G <= 18)
            m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], cur);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, F);
    } else {
        e0 = _mm_sha1nexte_epu32(e0, cur);
        e1 = abcd;
        if constexpr (G >= 3 && G <= 18)
            m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], cur);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, F);
    }
    if constexpr (G >= 1 && G <= 16)
        m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], cur);
    if constexpr (G >= 2 && G <= 17)
        m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], cur);
}

template <int G>
SHA_TARGET inline void sha1_step(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i (&m)[4],
                                 const uint8_t *p)
{
    if constexpr (G < 4) {
        const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
        m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * G)),
                                mask);
    }
    sha1_group<G>(abcd, e0, e1, m);
}

template <int... G>
SHA_TARGET inline void sha1_groups(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i (&m)[4],
                                   const uint8_t *p, std::integer_sequence<int, G...>)
{
    (sha1_step<G>(abcd, e0, e1, m, p), ...);
}

SHA_TARGET void sha1_blocks_ext(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0x1b);
    __m128i e0 = _mm_set_epi32(int(st[4]), 0, 0, 0);
    for (; nblocks; nblocks--, p += 64) {
        const __m128i abcd_save = abcd, e0_save = e0;
        __m128i e1, m[4];
        sha1_groups(abcd, e0, e1, m, p, std::make_integer_sequence<int, 20>());
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), _mm_shuffle_epi32(abcd, 0x1b));
    st[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

void sha1_blocks(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
    if (digest_use_sha_ext())
        sha1_blocks_ext(st, p, nblocks);
    else
        sha1_blocks_portable(st, p, nblocks);
}

} // namespace

void pl_sha1_init(pl_sha1_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx);
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, uint32_t len)
{
    PL_CHK_ASSERT_VOID(ctx && (data || !len));
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t used = (ctx->count[0] >> 3) & 63;
    uint32_t lo = ctx->count[0] + (len << 3);
    if (lo < ctx->count[0])
        ctx->count[1]++;
    ctx->count[0] = lo;
    ctx->count[1] += len >> 29;

    digest_absorb<64>(ctx->buffer, used, p, len,
                        [ctx](const uint8_t *b, size_t n) { sha1_blocks(ctx->state, b, n); });
}

void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[20])
{
    PL_CHK_ASSERT_VOID(ctx);
    uint8_t bits[8];
    const uint32_t count[2] = {ctx->count[1], ctx->count[0]};
    digest_put_be(bits, count, 2);
    digest_pad_final<64>((ctx->count[0] >> 3) & 63, bits,
                         [ctx](const uint8_t *p, uint32_t n) { pl_sha1_update(ctx, p, n); });
    if (out)
        digest_put_be(out, ctx->state, 5);
    memset(ctx, 0, sizeof *ctx);
}

void pl_sha1(const void *data, uint32_t len, uint8_t out[20])
{
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, out);
}

int32_t pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, int32_t size)
{
    PL_CHK_ASSERT(ctx, -1);
    digest_text_writer w(buf, size);
    w.words32(ctx->state, 5);
    w.words32(ctx->count, 2);
    w.bytes(ctx->buffer, 64);
    return w.finish();
}

int32_t pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx && text, -1);
    digest_text_reader r(text, 71);
    pl_sha1_ctx tmp;
    r.words32(tmp.state, 5);
    r.words32(tmp.count, 2);
    r.bytes(tmp.buffer, 64);
    if (!r.ok())
        return -1;
    *ctx = tmp;
    return 0;
}
