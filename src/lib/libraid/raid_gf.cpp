// Parity arithmetic: word-wide XOR and table-driven GF(2^8) products over
// the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
#include <cstring>

#include "libraid/raid_set.h"

namespace
{

struct gf_tables {
    uint8_t exp[512];
    uint8_t log[256];
    gf_tables()
    {
        uint32_t x = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = uint8_t(x);
            log[x] = uint8_t(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (int i = 255; i < 512; i++)
            exp[i] = exp[i - 255];
        log[0] = 0;
    }
};

const gf_tables &tables()
{
    static const gf_tables t;
    return t;
}

} // namespace

uint8_t gf256_mul(uint8_t a, uint8_t b)
{
    if (!a || !b) return 0;
    const gf_tables &t = tables();
    return t.exp[t.log[a] + t.log[b]];
}

uint8_t gf256_pow2(int32_t k)
{
    return tables().exp[((k % 255) + 255) % 255];
}

void raid_xor(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a[4], b[4];
        memcpy(a, dst + i, 32);
        memcpy(b, src + i, 32);
        a[0] ^= b[0];
        a[1] ^= b[1];
        a[2] ^= b[2];
        a[3] ^= b[3];
        memcpy(dst + i, a, 32);
    }
    for (; i < n; i++)
        dst[i] ^= src[i];
}

void raid_gf_mul_xor(uint8_t *dst, const uint8_t *src, uint8_t g, size_t n)
{
    if (g == 0) return;
    if (g == 1) {
        raid_xor(dst, src, n);
        return;
    }
    // One row of the product table for this coefficient.
    const gf_tables &t = tables();
    uint8_t row[256];
    row[0] = 0;
    const uint32_t lg = t.log[g];
    for (int v = 1; v < 256; v++)
        row[v] = t.exp[t.log[v] + lg];
    for (size_t i = 0; i < n; i++)
        dst[i] ^= row[src[i]];
}
