// SM3 (GB/T 32905-2016).
#include "libpal/hash/sm3.h"

#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_text.h"
#include "libpal/os/assert.h"

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

// T_j rotated left by j mod 32.
constexpr uint32_t tj(int j)
{
    uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    int n = j % 32;
    return n ? (base << n) | (base >> (32 - n)) : base;
}

// Round J on the state as named by the caller: the next round's names are
// (d, a, b, c, h, e, f, g), so that no word moves. wj is W[J], wj4 W[J + 4].
template <int J>
__attribute__((always_inline)) inline void round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                                 uint32_t &e, uint32_t &f, uint32_t &g, uint32_t &h,
                                                 uint32_t wj, uint32_t wj4)
{
    const uint32_t a12 = rotl(a, 12);
    const uint32_t ss1 = rotl(a12 + e + tj(J), 7);
    uint32_t ff, gg;
    if constexpr (J < 16) {
        ff = a ^ b ^ c;
        gg = e ^ f ^ g;
    } else {
        ff = (a & b) | ((a | b) & c);
        gg = g ^ (e & (f ^ g));
    }
    const uint32_t tt1 = ff + d + (ss1 ^ a12) + (wj ^ wj4);
    const uint32_t tt2 = gg + h + ss1 + wj;
    b = rotl(b, 9);
    d = tt1;
    f = rotl(f, 19);
    h = p0(tt2);
}

// The message words live in a window of 16: W[j] in w[j % 16], W[j + 4]
// expanded just before round j needs it, over the word it replaces.
#define SM3_EXPAND(j)                                                                              \
    (w[(j)&15] = p1(w[(j)&15] ^ w[((j) + 7) & 15] ^ rotl(w[((j) + 13) & 15], 15)) ^              \
                 rotl(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15])
#define SM3_ROUND(J, a, b, c, d, e, f, g, h)                                                       \
    {                                                                                              \
        const uint32_t w4 = (J) + 4 < 16 ? w[((J) + 4) & 15] : SM3_EXPAND((J) + 4);                \
        round<J>(a, b, c, d, e, f, g, h, w[(J)&15], w4);                                           \
    }
#define SM3_ROUND4(J)                                                                              \
    SM3_ROUND(J, a, b, c, d, e, f, g, h)                                                           \
    SM3_ROUND(J + 1, d, a, b, c, h, e, f, g)                                                       \
    SM3_ROUND(J + 2, c, d, a, b, g, h, e, f)                                                       \
    SM3_ROUND(J + 3, b, c, d, a, f, g, h, e)

void sm3_blocks(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) {
            w[i] = mem_get_be32(p, 4 * i);
        }
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
        uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
        SM3_ROUND4(0) SM3_ROUND4(4) SM3_ROUND4(8) SM3_ROUND4(12)
        SM3_ROUND4(16) SM3_ROUND4(20) SM3_ROUND4(24) SM3_ROUND4(28)
        SM3_ROUND4(32) SM3_ROUND4(36) SM3_ROUND4(40) SM3_ROUND4(44)
        SM3_ROUND4(48) SM3_ROUND4(52) SM3_ROUND4(56) SM3_ROUND4(60)
        st[0] ^= a;
        st[1] ^= b;
        st[2] ^= c;
        st[3] ^= d;
        st[4] ^= e;
        st[5] ^= f;
        st[6] ^= g;
        st[7] ^= h;
    }
}

#undef SM3_ROUND4
#undef SM3_ROUND
#undef SM3_EXPAND

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx);
    static const uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                   0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->state, iv, sizeof iv);
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, uint32_t len)
{
    PL_CHK_ASSERT_VOID(ctx && (data || !len));
    if (!len)
        return;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t used = ctx->total[0] & 63;
    ctx->total[0] += len;
    if (ctx->total[0] < len)
        ctx->total[1]++;

    digest_absorb<64>(ctx->buffer, used, p, len,
                        [ctx](const uint8_t *b, size_t n) { sm3_blocks(ctx->state, b, n); });
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[32])
{
    PL_CHK_ASSERT_VOID(ctx);
    const uint32_t count[2] = {(ctx->total[1] << 3) | (ctx->total[0] >> 29), ctx->total[0] << 3};
    uint8_t bits[8];
    digest_put_be(bits, count, 2);
    digest_pad_final<64>(ctx->total[0] & 63, bits,
                         [ctx](const uint8_t *p, uint32_t n) { pl_sm3_update(ctx, p, n); });
    if (out)
        digest_put_be(out, ctx->state, 8);
}

void pl_sm3(const void *data, uint32_t len, uint8_t out[32])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}

int32_t pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, int32_t size)
{
    PL_CHK_ASSERT(ctx, -1);
    digest_text_writer w(buf, size);
    w.words32(ctx->total, 2);
    w.words32(ctx->state, 8);
    w.bytes(ctx->buffer, 64);
    return w.finish();
}

int32_t pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx && text, -1);
    digest_text_reader r(text, 74);
    pl_sm3_ctx tmp;
    r.words32(tmp.total, 2);
    r.words32(tmp.state, 8);
    r.bytes(tmp.buffer, 64);
    if (!r.ok())
        return -1;
    *ctx = tmp;
    return 0;
}
