// SHA-512 compression with the message schedule in vector registers.
//
// Two blocks go through together: every ymm register of the schedule holds
// two consecutive words of the first block in its low half and the same two
// words of the second block in its high half, so one pass of vector code
// expands both schedules. W + K of both blocks goes to a stack buffer. The
// rounds of the first block run while the schedule is expanded, 16 rounds
// ahead of its use; the rounds of the second block read the finished buffer.
// With AVX-512VL the schedule rotates with vprorq and XORs three terms with
// vpternlogq, on the same 256-bit registers (no 512-bit operations, which
// lower the clock of some processors).
//
// The rounds are scalar, rotate with BMI2's rorx and are arranged so that
// both the e and the a chain take four dependent operations per round:
//   new e = d + h + W+K + Ch(e, f, g) + S1(e), the Sigma added last;
//   new a = new e - d + Maj(a, b, c) + S0(a), with
//   Maj(a, b, c) = (a & (b ^ c)) + (b & c), two halves without common bits,
//   b ^ c kept from the round before and b & c = ~(b ^ c) & b.
// The empty asm statements pin the order of the additions, which the
// compiler would otherwise regroup into a longer chain.
#include <cpuid.h>
// GCC 12's AVX-512 intrinsics start from an undefined vector, which its
// uninitialised-value analysis reports wrongly once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "libpal/hash/sha512_impl.h"

#define S512_SCALAR __attribute__((target("bmi,bmi2")))
#define S512_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define S512_AVX512VL __attribute__((target("avx512f,avx512vl,avx2,bmi,bmi2")))

#define S512_PIN(x) __asm__("" : "+r"(x))

// One round. The working variables change roles instead of moving; x_bc
// holds b ^ c and x_ab receives a ^ b for the next round.
#define S512_RND(a, b, c, d, e, f, g, h, wkv, x_bc, x_ab)                                          \
    do {                                                                                           \
        const uint64_t s1 = ror(e, 14) ^ ror(e, 18) ^ ror(e, 41);                                  \
        const uint64_t s0 = ror(a, 28) ^ ror(a, 34) ^ ror(a, 39);                                  \
        const uint64_t ch1 = ~e & g, ch2 = e & f;                                                  \
        uint64_t z = ~x_bc & b;                                                                    \
        z -= d;                                                                                    \
        S512_PIN(z);                                                                               \
        z += a & x_bc;                                                                             \
        x_ab = a ^ b;                                                                              \
        h += (wkv);                                                                                \
        d += h;                                                                                    \
        S512_PIN(d);                                                                               \
        d += ch1;                                                                                  \
        S512_PIN(d);                                                                               \
        d += ch2;                                                                                  \
        S512_PIN(d);                                                                               \
        d += s1;                                                                                   \
        S512_PIN(z);                                                                               \
        z += d;                                                                                    \
        S512_PIN(z);                                                                               \
        h = z + s0;                                                                                \
    } while (0)

// Eight rounds from round i; afterwards every variable is back in its place.
#define S512_RND8(WK, i)                                                                           \
    do {                                                                                           \
        S512_RND(a, b, c, d, e, f, g, h, WK((i) + 0), x0, x1);                                     \
        S512_RND(h, a, b, c, d, e, f, g, WK((i) + 1), x1, x0);                                     \
        S512_RND(g, h, a, b, c, d, e, f, WK((i) + 2), x0, x1);                                     \
        S512_RND(f, g, h, a, b, c, d, e, WK((i) + 3), x1, x0);                                     \
        S512_RND(e, f, g, h, a, b, c, d, WK((i) + 4), x0, x1);                                     \
        S512_RND(d, e, f, g, h, a, b, c, WK((i) + 5), x1, x0);                                     \
        S512_RND(c, d, e, f, g, h, a, b, WK((i) + 6), x0, x1);                                     \
        S512_RND(b, c, d, e, f, g, h, a, WK((i) + 7), x1, x0);                                     \
    } while (0)

// Sixteen rounds of the first block with eight schedule steps, each for the
// words of the rounds 16 further on. SCHED(s, x0, x1, x4, x5, x7) replaces
// words 2j-16, 2j-15 (in x0) by words 2j, 2j+1 from x1 (2j-14, 2j-13), x4
// (2j-8, 2j-7), x5 (2j-6, 2j-5) and x7 (2j-2, 2j-1), where j is the step s
// of this chunk. The schedule registers are back in place afterwards.
#define S512_RND16_SCHED(WK, SCHED)                                                                \
    do {                                                                                           \
        S512_RND(a, b, c, d, e, f, g, h, WK(0), x0, x1);                                           \
        S512_RND(h, a, b, c, d, e, f, g, WK(1), x1, x0);                                           \
        SCHED(0, X0, X1, X4, X5, X7);                                                              \
        S512_RND(g, h, a, b, c, d, e, f, WK(2), x0, x1);                                           \
        S512_RND(f, g, h, a, b, c, d, e, WK(3), x1, x0);                                           \
        SCHED(1, X1, X2, X5, X6, X0);                                                              \
        S512_RND(e, f, g, h, a, b, c, d, WK(4), x0, x1);                                           \
        S512_RND(d, e, f, g, h, a, b, c, WK(5), x1, x0);                                           \
        SCHED(2, X2, X3, X6, X7, X1);                                                              \
        S512_RND(c, d, e, f, g, h, a, b, WK(6), x0, x1);                                           \
        S512_RND(b, c, d, e, f, g, h, a, WK(7), x1, x0);                                           \
        SCHED(3, X3, X4, X7, X0, X2);                                                              \
        S512_RND(a, b, c, d, e, f, g, h, WK(8), x0, x1);                                           \
        S512_RND(h, a, b, c, d, e, f, g, WK(9), x1, x0);                                           \
        SCHED(4, X4, X5, X0, X1, X3);                                                              \
        S512_RND(g, h, a, b, c, d, e, f, WK(10), x0, x1);                                          \
        S512_RND(f, g, h, a, b, c, d, e, WK(11), x1, x0);                                          \
        SCHED(5, X5, X6, X1, X2, X4);                                                              \
        S512_RND(e, f, g, h, a, b, c, d, WK(12), x0, x1);                                          \
        S512_RND(d, e, f, g, h, a, b, c, WK(13), x1, x0);                                          \
        SCHED(6, X6, X7, X2, X3, X5);                                                              \
        S512_RND(c, d, e, f, g, h, a, b, WK(14), x0, x1);                                          \
        S512_RND(b, c, d, e, f, g, h, a, WK(15), x1, x0);                                          \
        SCHED(7, X7, X0, X3, X4, X6);                                                              \
    } while (0)

// W+K of round i of the block whose first word w points at; the buffer
// holds the words of both blocks, two by two.
#define S512_WK(i) w[((i) >> 1) * 4 + ((i)&1)]

namespace {

S512_SCALAR inline uint64_t ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The rounds 0..79 of the second block, whose W+K are in the buffer.
S512_SCALAR __attribute__((always_inline)) inline void rounds_from_buffer(uint64_t st[8],
                                                                          const uint64_t *w)
{
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3];
    uint64_t e = st[4], f = st[5], g = st[6], h = st[7];
    uint64_t x0 = b ^ c, x1;
    for (int r = 0; r < 5; r++, w += 2 * 16) {
        S512_RND8(S512_WK, 0);
        S512_RND8(S512_WK, 8);
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d;
    st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}

// Words 2j, 2j+1 of the blocks at a and b, from big-endian bytes.
S512_AVX2 inline __m256i load2(const uint8_t *a, const uint8_t *b, int j)
{
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                           6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    __m256i v =
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16 * j)));
    v = _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * j)),
                                1);
    return _mm256_shuffle_epi8(v, bswap);
}

// K[2j], K[2j+1] in both halves.
S512_AVX2 inline __m256i k2(const uint64_t *k, int j)
{
    return _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i *>(k + 2 * j)));
}

S512_AVX2 inline void store2(uint64_t *w, int j, __m256i v)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(w + 4 * j), v);
}

// sigma0(x) = ror 1 ^ ror 8 ^ shr 7; the halves of a rotation by shifts
// are XORed, as they have no common bits, and ror 8 moves bytes.
S512_AVX2 inline __m256i sigma0_avx2(__m256i x)
{
    const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1,
                                          2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    __m256i r = _mm256_xor_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63));
    r = _mm256_xor_si256(r, _mm256_srli_epi64(x, 7));
    return _mm256_xor_si256(r, _mm256_shuffle_epi8(x, rot8));
}

// sigma1(x) = ror 19 ^ ror 61 ^ shr 6.
S512_AVX2 inline __m256i sigma1_avx2(__m256i x)
{
    __m256i r = _mm256_xor_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45));
    r = _mm256_xor_si256(r, _mm256_srli_epi64(x, 61));
    r = _mm256_xor_si256(r, _mm256_slli_epi64(x, 3));
    return _mm256_xor_si256(r, _mm256_srli_epi64(x, 6));
}

S512_AVX512VL inline __m256i sigma0_vl(__m256i x)
{
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                     _mm256_srli_epi64(x, 7), 0x96);
}

S512_AVX512VL inline __m256i sigma1_vl(__m256i x)
{
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                     _mm256_srli_epi64(x, 6), 0x96);
}

} // namespace

// Schedule step s of a chunk of 16 rounds (see S512_RND16_SCHED), with the
// sigma functions SIG0 and SIG1; ws and kp point at the chunk's words.
#define S512_SCHED_STEP(SIG0, SIG1, s, x0, x1, x4, x5, x7)                                         \
    do {                                                                                           \
        const __m256i w15 = _mm256_alignr_epi8(x1, x0, 8);                                         \
        const __m256i w7 = _mm256_alignr_epi8(x5, x4, 8);                                          \
        x0 = _mm256_add_epi64(_mm256_add_epi64(x0, SIG0(w15)), _mm256_add_epi64(w7, SIG1(x7)));    \
        store2(ws, s, _mm256_add_epi64(x0, k2(kp, s)));                                            \
    } while (0)
#define S512_SCHED_AVX2(...) S512_SCHED_STEP(sigma0_avx2, sigma1_avx2, __VA_ARGS__)
#define S512_SCHED_VL(...) S512_SCHED_STEP(sigma0_vl, sigma1_vl, __VA_ARGS__)

// The whole transform, with the schedule steps SCHED. The rounds read the
// buffer through a copy of its address that the compiler cannot follow, so
// that they load the words instead of extracting them from the vector
// registers. A single last block is loaded twice; the second copy is not
// used.
#define S512_TWO_BLOCKS(SCHED)                                                                     \
    do {                                                                                           \
        alignas(32) uint64_t wk[2 * 80];                                                           \
        const uint64_t *wkr = wk;                                                                  \
        __asm__("" : "+r"(wkr));                                                                   \
        while (nblocks) {                                                                          \
            const bool two = nblocks >= 2;                                                         \
            const uint8_t *q = two ? p + 128 : p;                                                  \
            __m256i X0 = load2(p, q, 0), X1 = load2(p, q, 1), X2 = load2(p, q, 2);                 \
            __m256i X3 = load2(p, q, 3), X4 = load2(p, q, 4), X5 = load2(p, q, 5);                 \
            __m256i X6 = load2(p, q, 6), X7 = load2(p, q, 7);                                      \
            store2(wk, 0, _mm256_add_epi64(X0, k2(sha512_k, 0)));                                  \
            store2(wk, 1, _mm256_add_epi64(X1, k2(sha512_k, 1)));                                  \
            store2(wk, 2, _mm256_add_epi64(X2, k2(sha512_k, 2)));                                  \
            store2(wk, 3, _mm256_add_epi64(X3, k2(sha512_k, 3)));                                  \
            store2(wk, 4, _mm256_add_epi64(X4, k2(sha512_k, 4)));                                  \
            store2(wk, 5, _mm256_add_epi64(X5, k2(sha512_k, 5)));                                  \
            store2(wk, 6, _mm256_add_epi64(X6, k2(sha512_k, 6)));                                  \
            store2(wk, 7, _mm256_add_epi64(X7, k2(sha512_k, 7)));                                  \
                                                                                                   \
            uint64_t a = st[0], b = st[1], c = st[2], d = st[3];                                   \
            uint64_t e = st[4], f = st[5], g = st[6], h = st[7];                                   \
            uint64_t x0 = b ^ c, x1;                                                               \
            const uint64_t *w = wkr;                                                               \
            uint64_t *ws = wk + 2 * 16;                                                            \
            const uint64_t *kp = sha512_k + 16;                                                    \
            for (int r = 0; r < 4; r++, w += 2 * 16, ws += 2 * 16, kp += 16)                       \
                S512_RND16_SCHED(S512_WK, SCHED);                                                  \
            S512_RND8(S512_WK, 0);                                                                 \
            S512_RND8(S512_WK, 8);                                                                 \
            st[0] += a, st[1] += b, st[2] += c, st[3] += d;                                        \
            st[4] += e, st[5] += f, st[6] += g, st[7] += h;                                        \
            if (!two)                                                                              \
                break;                                                                             \
            rounds_from_buffer(st, wkr + 2);                                                       \
            p += 256, nblocks -= 2;                                                                \
        }                                                                                          \
    } while (0)

S512_AVX2 void sha512_blocks_avx2(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    S512_TWO_BLOCKS(S512_SCHED_AVX2);
}

S512_AVX512VL void sha512_blocks_avx512vl(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    S512_TWO_BLOCKS(S512_SCHED_VL);
}

namespace {

struct cpu_caps {
    bool avx2 = false, avx512vl = false;
};

const cpu_caps &caps()
{
    static const cpu_caps c = [] {
        cpu_caps r;
        unsigned a, b, cx, d;
        if (!__get_cpuid(1, &a, &b, &cx, &d) || !(cx & bit_OSXSAVE) || !(cx & bit_AVX))
            return r;
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 0x6) != 0x6 || !__get_cpuid_count(7, 0, &a, &b, &cx, &d))
            return r; // no ymm state
        r.avx2 = (b & bit_AVX2) && (b & bit_BMI) && (b & bit_BMI2);
        // EVEX instructions also need the OS to save the opmask and zmm state.
        r.avx512vl = r.avx2 && (lo & 0xe0) == 0xe0 && (b & bit_AVX512F) && (b & bit_AVX512VL);
        return r;
    }();
    return c;
}

} // namespace

bool sha512_cpu_has_avx2() { return caps().avx2; }
bool sha512_cpu_has_avx512vl() { return caps().avx512vl; }
