// The CRC family: table-driven CRC-8/16/32/64/32C, with CRC-32C on the SSE4.2
// crc32 instruction and CRC-32 folded with carry-less multiplication when the
// processor has them.
#include "libpal/hash/crc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <immintrin.h>

#include "libpal/hash/crc_tables.h"
#include "libpal/hash/digest_file.h"
#include "libpal/os/assert.h"

namespace {

// Processor facts, asked once: CPUID under a hypervisor is a VM exit.
struct cpu_facts {
    bool sse42;
    bool pclmul;
    cpu_facts()
    {
        __builtin_cpu_init();
        sse42 = __builtin_cpu_supports("sse4.2");
        pclmul = sse42 && __builtin_cpu_supports("pclmul");
    }
};
const cpu_facts &cpu()
{
    static const cpu_facts facts;
    return facts;
}

std::atomic<bool> g_force_sw{false};

inline bool use_crc32c_hw() { return cpu().sse42 && !g_force_sw.load(std::memory_order_relaxed); }
inline bool use_crc32_clmul() { return cpu().pclmul && !g_force_sw.load(std::memory_order_relaxed); }

uint32_t crc32_table_update(uint32_t reg, const uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        reg = (reg >> 8) ^ hash_crc32_table[(reg ^ p[i]) & 0xff];
    return reg;
}

uint32_t crc32c_table_update(uint32_t reg, const uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        reg = (reg >> 8) ^ hash_crc32c_table[(reg ^ p[i]) & 0xff];
    return reg;
}

// ---- CRC-32 by folding with carry-less multiplication ----
//
__attribute__((target("pclmul,sse4.1"))) inline __m128i crc32_fold16(__m128i acc, __m128i next,
                                                                    __m128i k)
{
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds 64-byte blocks in four 128-bit lanes, then into one lane, then
// reduces with Barrett's method. reg is the register (not inverted); len is
// at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul_fold(uint32_t reg,
                                                                    const uint8_t *buf,
                                                                    size_t len)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    auto ld = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    __m128i x1 = ld(buf), x2 = ld(buf + 16), x3 = ld(buf + 32), x4 = ld(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(reg)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), ld(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), ld(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), ld(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), ld(buf + 48));
        buf += 64;
        len -= 64;
    }

    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = crc32_fold16(x1, x2, x0);
    x1 = crc32_fold16(x1, x3, x0);
    x1 = crc32_fold16(x1, x4, x0);
    while (len >= 16) {
        x1 = crc32_fold16(x1, ld(buf), x0);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    __m128i x2b = _mm_clmulepi64_si128(x1, x0, 0x10);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2b);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, x0, 0x10);
    x2b = _mm_and_si128(x2b, mask32);
    x2b = _mm_clmulepi64_si128(x2b, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return uint32_t(_mm_extract_epi32(x1, 1));
}

// ---- CRC-32C on the crc32 instruction ----

// x^n mod P for the Castagnoli polynomial, as a reflected 32-bit value.
constexpr uint32_t crc32c_xpow(uint32_t n)
{
    uint32_t r = 1; // normal bit order: bit t is x^t
    for (uint32_t i = 0; i < n; i++)
        r = (r & 0x80000000u) ? (r << 1) ^ 0x1EDC6F41u : (r << 1);
    uint32_t rev = 0;
    for (int b = 0; b < 32; b++)
        if (r & (1u << b))
            rev |= 1u << (31 - b);
    return rev;
}

// Three streams of STREAM bytes each run side by side, hiding the latency
// of the instruction; the first two results are then moved forward over
// the following STREAM bytes (a multiply by x^(8*STREAM)) and combined.
constexpr size_t STREAM_LONG = 4096;
constexpr size_t STREAM_SHORT = 256;
// x^(8L - 33): the clmul adds one degree and the crc32 step 32 more.
constexpr uint32_t K_LONG = crc32c_xpow(8 * STREAM_LONG - 33);
constexpr uint32_t K_SHORT = crc32c_xpow(8 * STREAM_SHORT - 33);

__attribute__((target("sse4.2,pclmul"))) inline uint32_t crc32c_shift(uint32_t reg, uint32_t k)
{
    __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(reg)), _mm_cvtsi32_si128(int(k)), 0);
    return uint32_t(_mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(prod))));
}

template <size_t L>
__attribute__((target("sse4.2,pclmul"))) inline uint32_t crc32c_3way(uint32_t reg, const uint8_t *p,
                                                                       uint32_t k)
{
    uint64_t c0 = reg, c1 = 0, c2 = 0;
    for (size_t i = 0; i < L; i += 8) {
        uint64_t a, b, c;
        memcpy(&a, p + i, 8);
        memcpy(&b, p + L + i, 8);
        memcpy(&c, p + 2 * L + i, 8);
        c0 = _mm_crc32_u64(c0, a);
        c1 = _mm_crc32_u64(c1, b);
        c2 = _mm_crc32_u64(c2, c);
    }
    uint32_t r = crc32c_shift(uint32_t(c0), k) ^ uint32_t(c1);
    return crc32c_shift(r, k) ^ uint32_t(c2);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hw_update(uint32_t reg, const uint8_t *p,
                                                            size_t len)
{
    // Single steps up to an 8-byte boundary keep the wide loads aligned.
    while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
        reg = _mm_crc32_u8(reg, *p++);
        len--;
    }
    if (cpu().pclmul) {
        while (len >= 3 * STREAM_LONG) {
            reg = crc32c_3way<STREAM_LONG>(reg, p, K_LONG);
            p += 3 * STREAM_LONG;
            len -= 3 * STREAM_LONG;
        }
        while (len >= 3 * STREAM_SHORT) {
            reg = crc32c_3way<STREAM_SHORT>(reg, p, K_SHORT);
            p += 3 * STREAM_SHORT;
            len -= 3 * STREAM_SHORT;
        }
    }
    uint64_t r = reg;
    for (; len >= 8; len -= 8, p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        r = _mm_crc32_u64(r, w);
    }
    reg = uint32_t(r);
    if (len >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        reg = _mm_crc32_u32(reg, w);
        p += 4;
        len -= 4;
    }
    while (len--)
        reg = _mm_crc32_u8(reg, *p++);
    return reg;
}

} // namespace

void hash_crc_force_sw(int32_t on)
{
    g_force_sw.store(on != 0, std::memory_order_relaxed);
}

uint8_t hash_crc8(const void *data, uint32_t len, uint8_t seed)
{
    PL_CHK_ASSERT(data, 0);
    const auto *p = static_cast<const uint8_t *>(data);
    uint8_t reg = seed;
    for (uint32_t i = 0; i < len; i++)
        reg = hash_crc8_table[reg ^ p[i]];
    return reg;
}

uint32_t hash_crc16(const void *data, uint32_t len, uint32_t seed)
{
    PL_CHK_ASSERT(data || !len, seed & 0xffff);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t reg = seed & 0xffff;
    for (uint32_t i = 0; i < len; i++)
        reg = (reg >> 8) ^ hash_crc16_table[(reg ^ p[i]) & 0xff];
    return reg;
}

uint32_t hash_crc32(const void *data, uint32_t len, uint32_t previous)
{
    PL_CHK_ASSERT(data || !len, previous);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t reg = ~previous;
    if (len >= 64 && use_crc32_clmul()) {
        size_t bulk = len & ~size_t(15);
        reg = crc32_clmul_fold(reg, p, bulk);
        p += bulk;
        len -= uint32_t(bulk);
    }
    return ~crc32_table_update(reg, p, len);
}

uint64_t hash_crc64(const void *data, uint32_t len, uint64_t seed)
{
    PL_CHK_ASSERT(data || !len, seed);
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t reg = seed;
    for (uint32_t i = 0; i < len; i++)
        reg = (reg >> 8) ^ hash_crc64_table[(reg ^ p[i]) & 0xff];
    return reg;
}

uint32_t hash_crc32c_sw(const void *data, uint32_t len, uint32_t previous)
{
    PL_CHK_ASSERT(data || !len, previous);
    return ~crc32c_table_update(~previous, static_cast<const uint8_t *>(data), len);
}

uint32_t hash_crc32c_hw(const void *data, uint32_t len, uint32_t previous)
{
    PL_CHK_ASSERT(data || !len, previous);
    if (!cpu().sse42) // the instruction would fault
        return hash_crc32c_sw(data, len, previous);
    return ~crc32c_hw_update(~previous, static_cast<const uint8_t *>(data), len);
}

int32_t hash_crc32c_hw_available()
{
    return use_crc32c_hw() ? 1 : 0;
}

uint32_t hash_crc32c(const void *data, uint32_t len, uint32_t previous)
{
    return use_crc32c_hw() ? hash_crc32c_hw(data, len, previous)
                           : hash_crc32c_sw(data, len, previous);
}

const char *hash_crc32_str(const void *data, uint32_t len)
{
    static thread_local char text[9];
    snprintf(text, sizeof text, "%x", hash_crc32(data, len, 0));
    return text;
}

int32_t hash_crc32_file(const char *path, uint32_t *crc)
{
    PL_CHK_ASSERT(path && crc, -1);
    *crc = 0;
    uint32_t value = 0;
    const int32_t rc = digest_read_file(
        path, [&value](const uint8_t *p, uint32_t n) { value = hash_crc32(p, n, value); });
    if (rc == 0)
        *crc = value;
    return rc;
}

void hash_crc32c_selftest()
{
    static const char test[] = "test";
    constexpr uint32_t expected = 0x86A072C0;
    const uint32_t sw = hash_crc32c_sw(test, 4, 0);
    const bool sw_ok = sw == expected;
    printf("Testing CRC32C Consistency:\n");
    printf("  Input: \"%s\"\n", test);
    printf("  Expected CRC32C: 0x%08X\n", expected);
    printf("  Software CRC32C: 0x%08X\n", sw);
    if (sw_ok)
        printf("  [PASS] Software CRC matches expected.\n");
    else
        printf("  [FAIL] Software CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected, sw);

    const bool hw = hash_crc32c_hw_available() != 0;
    const uint32_t value = hash_crc32c(test, 4, 0);
    const bool value_ok = value == expected;
    if (hw) {
        printf("  Hardware CRC32C: 0x%08X (%s)\n", value, "Available (CPU CRC)");
        if (value_ok)
            printf("  [PASS] Hardware CRC matches expected.\n");
        else
            printf("  [FAIL] Hardware CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected, value);
    } else {
        printf("  Hardware CRC32C: %s (Running Software Fallback)\n", "Not Available");
        if (value_ok)
            printf("  [PASS] Fallback CRC matches expected.\n");
        else
            printf("  [FAIL] Fallback CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected, value);
    }
    printf("  Overall Result: %s\n\n", sw_ok && value_ok ? "PASS" : "FAIL");
    fflush(stdout);
}
