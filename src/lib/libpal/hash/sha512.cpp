// SHA-512 (FIPS 180-4).
#include "libpal/hash/sha512.h"

#include <cstring>

#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_text.h"
#include "libpal/hash/sha512_impl.h"
#include "libpal/os/assert.h"

namespace {

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// One round. The working variables change roles instead of moving; x_bc
// holds b ^ c from the round before (its a ^ b), and x_ab receives this
// round's a ^ b for the next one: Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b.
#define S512_ROUND(a, b, c, d, e, f, g, h, i, wi, x_bc, x_ab)                               \
    do {                                                                                    \
        uint64_t t1 = h + sha512_k[i] + (wi) + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) +   \
                      ((e & f) ^ (~e & g));                                                 \
        x_ab = a ^ b;                                                                       \
        d += t1;                                                                            \
        h = t1 + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((x_ab & x_bc) ^ b);            \
    } while (0)

// The schedule word of round i, kept in the ring w[i mod 16].
#define S512_SCHED(i)                                                                          \
    (w[(i) & 15] += (rotr(w[((i) + 1) & 15], 1) ^ rotr(w[((i) + 1) & 15], 8) ^                 \
                     (w[((i) + 1) & 15] >> 7)) +                                               \
                    w[((i) + 9) & 15] +                                                        \
                    (rotr(w[((i) + 14) & 15], 19) ^ rotr(w[((i) + 14) & 15], 61) ^             \
                     (w[((i) + 14) & 15] >> 6)))

} // namespace

// All 80 rounds written out: every index is a constant and the working
// variables change roles instead of moving; the schedule is a ring of 16 words.
void sha512_blocks_portable(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    for (; nblocks; nblocks--, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; i++) {
            w[i] = mem_get_be64(p, 8 * i);
        }
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3];
        uint64_t e = st[4], f = st[5], g = st[6], h = st[7];
        uint64_t x0 = b ^ c, x1;
        S512_ROUND(a, b, c, d, e, f, g, h, 0, w[0], x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 1, w[1], x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 2, w[2], x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 3, w[3], x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 4, w[4], x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 5, w[5], x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 6, w[6], x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 7, w[7], x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 8, w[8], x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 9, w[9], x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 10, w[10], x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 11, w[11], x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 12, w[12], x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 13, w[13], x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 14, w[14], x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 15, w[15], x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 16, S512_SCHED(16), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 17, S512_SCHED(17), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 18, S512_SCHED(18), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 19, S512_SCHED(19), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 20, S512_SCHED(20), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 21, S512_SCHED(21), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 22, S512_SCHED(22), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 23, S512_SCHED(23), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 24, S512_SCHED(24), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 25, S512_SCHED(25), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 26, S512_SCHED(26), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 27, S512_SCHED(27), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 28, S512_SCHED(28), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 29, S512_SCHED(29), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 30, S512_SCHED(30), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 31, S512_SCHED(31), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 32, S512_SCHED(32), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 33, S512_SCHED(33), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 34, S512_SCHED(34), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 35, S512_SCHED(35), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 36, S512_SCHED(36), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 37, S512_SCHED(37), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 38, S512_SCHED(38), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 39, S512_SCHED(39), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 40, S512_SCHED(40), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 41, S512_SCHED(41), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 42, S512_SCHED(42), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 43, S512_SCHED(43), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 44, S512_SCHED(44), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 45, S512_SCHED(45), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 46, S512_SCHED(46), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 47, S512_SCHED(47), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 48, S512_SCHED(48), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 49, S512_SCHED(49), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 50, S512_SCHED(50), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 51, S512_SCHED(51), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 52, S512_SCHED(52), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 53, S512_SCHED(53), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 54, S512_SCHED(54), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 55, S512_SCHED(55), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 56, S512_SCHED(56), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 57, S512_SCHED(57), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 58, S512_SCHED(58), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 59, S512_SCHED(59), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 60, S512_SCHED(60), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 61, S512_SCHED(61), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 62, S512_SCHED(62), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 63, S512_SCHED(63), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 64, S512_SCHED(64), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 65, S512_SCHED(65), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 66, S512_SCHED(66), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 67, S512_SCHED(67), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 68, S512_SCHED(68), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 69, S512_SCHED(69), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 70, S512_SCHED(70), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 71, S512_SCHED(71), x1, x0);
        S512_ROUND(a, b, c, d, e, f, g, h, 72, S512_SCHED(72), x0, x1);
        S512_ROUND(h, a, b, c, d, e, f, g, 73, S512_SCHED(73), x1, x0);
        S512_ROUND(g, h, a, b, c, d, e, f, 74, S512_SCHED(74), x0, x1);
        S512_ROUND(f, g, h, a, b, c, d, e, 75, S512_SCHED(75), x1, x0);
        S512_ROUND(e, f, g, h, a, b, c, d, 76, S512_SCHED(76), x0, x1);
        S512_ROUND(d, e, f, g, h, a, b, c, 77, S512_SCHED(77), x1, x0);
        S512_ROUND(c, d, e, f, g, h, a, b, 78, S512_SCHED(78), x0, x1);
        S512_ROUND(b, c, d, e, f, g, h, a, 79, S512_SCHED(79), x1, x0);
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

namespace {

// The fastest transform the processor runs, unless a test asks for the portable one.
void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    if (digest_portable_forced())
        sha512_blocks_portable(st, p, nblocks);
    else if (sha512_cpu_has_avx512vl())
        sha512_blocks_avx512vl(st, p, nblocks);
    else if (sha512_cpu_has_avx2())
        sha512_blocks_avx2(st, p, nblocks);
    else
        sha512_blocks_portable(st, p, nblocks);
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

    digest_absorb<128>(ctx->buffer, used, p, len,
                        [ctx](const uint8_t *b, size_t n) { sha512_blocks(ctx->state, b, n); });
}

void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[64])
{
    PL_CHK_ASSERT_VOID(ctx);
    if (!out)
        return;
    uint8_t bits[16];
    const uint64_t count[2] = {ctx->count[1], ctx->count[0]};
    digest_put_be(bits, count, 2);
    digest_pad_final<128>(uint32_t(ctx->count[0] >> 3) & 127, bits,
                          [ctx](const uint8_t *p, uint32_t n) { pl_sha512_update(ctx, p, n); });
    digest_put_be(out, ctx->state, 8);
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
