// MD5 (RFC 1321).
#include "libpal/hash/md5.h"

#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_file.h"
#include "libpal/hash/digest_text.h"
#include "libpal/os/assert.h"

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round steps, arranged so that the independent terms can be added
// while the previous step's result is still being computed.
#define MD5_F(a, b, c, d, k, s, t)                                                    \
    a += (((c ^ d) & b) ^ d) + w[k] + t;                                              \
    a = rotl(a, s) + b
#define MD5_G(a, b, c, d, k, s, t)                                                    \
    a += w[k] + t + (~d & c);                                                         \
    a += (d & b);                                                                     \
    a = rotl(a, s) + b
#define MD5_H(a, b, c, d, k, s, t)                                                    \
    a += (b ^ c ^ d) + w[k] + t;                                                      \
    a = rotl(a, s) + b
#define MD5_I(a, b, c, d, k, s, t)                                                    \
    a += ((~d | b) ^ c) + w[k] + t;                                                   \
    a = rotl(a, s) + b

void md5_blocks(uint32_t st[4], const uint8_t *p, size_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; nblocks; nblocks--, p += 64) {
        uint32_t w[16];
        memcpy(w, p, 64); // little-endian host
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        MD5_F(a, b, c, d, 0, 7, 0xd76aa478); MD5_F(d, a, b, c, 1, 12, 0xe8c7b756);
        MD5_F(c, d, a, b, 2, 17, 0x242070db); MD5_F(b, c, d, a, 3, 22, 0xc1bdceee);
        MD5_F(a, b, c, d, 4, 7, 0xf57c0faf); MD5_F(d, a, b, c, 5, 12, 0x4787c62a);
        MD5_F(c, d, a, b, 6, 17, 0xa8304613); MD5_F(b, c, d, a, 7, 22, 0xfd469501);
        MD5_F(a, b, c, d, 8, 7, 0x698098d8); MD5_F(d, a, b, c, 9, 12, 0x8b44f7af);
        MD5_F(c, d, a, b, 10, 17, 0xffff5bb1); MD5_F(b, c, d, a, 11, 22, 0x895cd7be);
        MD5_F(a, b, c, d, 12, 7, 0x6b901122); MD5_F(d, a, b, c, 13, 12, 0xfd987193);
        MD5_F(c, d, a, b, 14, 17, 0xa679438e); MD5_F(b, c, d, a, 15, 22, 0x49b40821);

        MD5_G(a, b, c, d, 1, 5, 0xf61e2562); MD5_G(d, a, b, c, 6, 9, 0xc040b340);
        MD5_G(c, d, a, b, 11, 14, 0x265e5a51); MD5_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
        MD5_G(a, b, c, d, 5, 5, 0xd62f105d); MD5_G(d, a, b, c, 10, 9, 0x02441453);
        MD5_G(c, d, a, b, 15, 14, 0xd8a1e681); MD5_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
        MD5_G(a, b, c, d, 9, 5, 0x21e1cde6); MD5_G(d, a, b, c, 14, 9, 0xc33707d6);
        MD5_G(c, d, a, b, 3, 14, 0xf4d50d87); MD5_G(b, c, d, a, 8, 20, 0x455a14ed);
        MD5_G(a, b, c, d, 13, 5, 0xa9e3e905); MD5_G(d, a, b, c, 2, 9, 0xfcefa3f8);
        MD5_G(c, d, a, b, 7, 14, 0x676f02d9); MD5_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

        MD5_H(a, b, c, d, 5, 4, 0xfffa3942); MD5_H(d, a, b, c, 8, 11, 0x8771f681);
        MD5_H(c, d, a, b, 11, 16, 0x6d9d6122); MD5_H(b, c, d, a, 14, 23, 0xfde5380c);
        MD5_H(a, b, c, d, 1, 4, 0xa4beea44); MD5_H(d, a, b, c, 4, 11, 0x4bdecfa9);
        MD5_H(c, d, a, b, 7, 16, 0xf6bb4b60); MD5_H(b, c, d, a, 10, 23, 0xbebfbc70);
        MD5_H(a, b, c, d, 13, 4, 0x289b7ec6); MD5_H(d, a, b, c, 0, 11, 0xeaa127fa);
        MD5_H(c, d, a, b, 3, 16, 0xd4ef3085); MD5_H(b, c, d, a, 6, 23, 0x04881d05);
        MD5_H(a, b, c, d, 9, 4, 0xd9d4d039); MD5_H(d, a, b, c, 12, 11, 0xe6db99e5);
        MD5_H(c, d, a, b, 15, 16, 0x1fa27cf8); MD5_H(b, c, d, a, 2, 23, 0xc4ac5665);

        MD5_I(a, b, c, d, 0, 6, 0xf4292244); MD5_I(d, a, b, c, 7, 10, 0x432aff97);
        MD5_I(c, d, a, b, 14, 15, 0xab9423a7); MD5_I(b, c, d, a, 5, 21, 0xfc93a039);
        MD5_I(a, b, c, d, 12, 6, 0x655b59c3); MD5_I(d, a, b, c, 3, 10, 0x8f0ccc92);
        MD5_I(c, d, a, b, 10, 15, 0xffeff47d); MD5_I(b, c, d, a, 1, 21, 0x85845dd1);
        MD5_I(a, b, c, d, 8, 6, 0x6fa87e4f); MD5_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
        MD5_I(c, d, a, b, 6, 15, 0xa3014314); MD5_I(b, c, d, a, 13, 21, 0x4e0811a1);
        MD5_I(a, b, c, d, 4, 6, 0xf7537e82); MD5_I(d, a, b, c, 11, 10, 0xbd3af235);
        MD5_I(c, d, a, b, 2, 15, 0x2ad7d2bb); MD5_I(b, c, d, a, 9, 21, 0xeb86d391);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

} // namespace

void pl_md5_init(pl_md5_ctx *ctx)
{
    PL_CHK_ASSERT_VOID(ctx);
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void pl_md5_update(pl_md5_ctx *ctx, const void *data, uint32_t len)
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
                        [ctx](const uint8_t *b, size_t n) { md5_blocks(ctx->state, b, n); });
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[16])
{
    PL_CHK_ASSERT_VOID(ctx);
    uint8_t bits[8];
    memcpy(bits, ctx->count, 8); // count[0] then count[1], little-endian
    digest_pad_final<64>((ctx->count[0] >> 3) & 63, bits,
                         [ctx](const uint8_t *p, uint32_t n) { pl_md5_update(ctx, p, n); });
    if (out)
        memcpy(out, ctx->state, 16);
    memset(ctx, 0, sizeof *ctx);
}

void pl_md5(const void *data, uint32_t len, uint8_t out[16])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, out);
}

int32_t pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, int32_t size)
{
    PL_CHK_ASSERT(ctx, -1);
    digest_text_writer w(buf, size);
    w.words32(ctx->state, 4);
    w.words32(ctx->count, 2);
    w.bytes(ctx->buffer, 64);
    return w.finish();
}

int32_t pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text)
{
    PL_CHK_ASSERT(ctx && text, -1);
    digest_text_reader r(text, 70);
    pl_md5_ctx tmp;
    r.words32(tmp.state, 4);
    r.words32(tmp.count, 2);
    r.bytes(tmp.buffer, 64);
    if (!r.ok())
        return -1;
    *ctx = tmp;
    return 0;
}

char *pl_md5_str(const char *text, char out[33])
{
    PL_CHK_ASSERT(text && out, out);
    out[0] = '\0';
    size_t len = strlen(text);
    uint8_t d[16];
    pl_md5(text, uint32_t(len), d); // the empty text has its digest too
    digest_hex(d, 16, out, 33);
    return out;
}

int32_t pl_md5_file(const char *path, uint8_t out[16])
{
    PL_CHK_ASSERT(path && out, -1);
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    const int32_t rc =
        digest_read_file(path, [&ctx](const uint8_t *p, uint32_t n) { pl_md5_update(&ctx, p, n); });
    if (rc == 0)
        pl_md5_final(&ctx, out);
    return rc;
}

int32_t pl_md5_file_str(const char *path, char out[33])
{
    PL_CHK_ASSERT(path && out, -1);
    out[0] = '\0';
    uint8_t d[16];
    if (pl_md5_file(path, d) < 0)
        return -1;
    digest_hex(d, 16, out, 33);
    return 0;
}
