// The sector cipher: XTS over AES-256 in 512-byte units. Three paths do the
// same transform (AES instructions on one block, VAES with AVX-512 on four
// blocks per register, and a portable one over OpenSSL's AES); the fastest
// the processor runs is picked once. Large buffers are cut into jobs for a shared worker pool.
#include "libcrypt/crypt_bs2.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/evp.h>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

struct cipher_bs_ctx {
    uint32_t id;
    alignas(16) uint8_t enc_rk[15 * 16]; // AES-256 round keys
    alignas(16) uint8_t dec_rk[15 * 16]; // equivalent inverse cipher round keys
    EVP_CIPHER_CTX *enc;                 // portable path: keyed AES-256-ECB,
    EVP_CIPHER_CTX *dec;                 // copied for each range (a copy per thread)
    uint32_t workers; // jobs per split transform
    uint8_t keyed;
};

namespace
{

constexpr size_t BLOCK = 16;
constexpr size_t UNIT_BLOCKS = CIPHER_BS_UNIT / BLOCK;

// ---- one process-wide pool, made on first use ----

std::once_flag g_pool_once;
thread_pool *g_pool = nullptr;
std::mutex g_queue_mu; // jobs of concurrent callers are queued one caller at a time

thread_pool *shared_pool()
{
    std::call_once(g_pool_once, [] {
        thread_pool_param p{};
        p.count = os_cpu_count();
        if (p.count < 1) p.count = 1;
        p.prefix = "cipher_thread_pool";
        g_pool = thread_pool_init(&p);
        if (!g_pool) log_error("thread_pool_init failed\n");
    });
    return g_pool;
}

// VAES with AVX-512 on the processor, and the AVX-512 registers saved by
// the operating system.
bool cpu_has_vaes512()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    if (!(b & bit_AVX512F) || !(c & (1u << 9))) return false; // leaf 7 ecx bit 9: VAES
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xe6) == 0xe6; // SSE, AVX, opmask and both halves of the ZMM state
}

// The fastest path this processor runs.
int32_t detect_path()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse4.1")) return CIPHER_BS_PATH_PORTABLE;
    return cpu_has_vaes512() ? CIPHER_BS_PATH_VAES512 : CIPHER_BS_PATH_AESNI;
}

const int32_t g_path_avail = detect_path();
const bool g_hw_avail = g_path_avail >= CIPHER_BS_PATH_AESNI;
int32_t g_path = g_path_avail;

// Multiplication of the tweak by the primitive element: a shift left over
// the little-endian 128-bit value, 0x87 folded into the low byte on carry.
inline void mul_alpha(uint64_t &lo, uint64_t &hi)
{
    uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry * 0x87);
}

inline void load_le(const uint8_t *p, uint64_t &lo, uint64_t &hi)
{
    memcpy(&lo, p, 8);
    memcpy(&hi, p + 8, 8);
}

// ---- AES instructions ----

#define HW __attribute__((target("aes,sse4.1")))

HW inline __m128i assist1(__m128i t1, __m128i t2)
{
    t2 = _mm_shuffle_epi32(t2, 0xff);
    __m128i t4 = _mm_slli_si128(t1, 4);
    t1 = _mm_xor_si128(t1, t4);
    t4 = _mm_slli_si128(t4, 4);
    t1 = _mm_xor_si128(t1, t4);
    t4 = _mm_slli_si128(t4, 4);
    t1 = _mm_xor_si128(t1, t4);
    return _mm_xor_si128(t1, t2);
}

HW inline __m128i assist2(__m128i t1, __m128i t3)
{
    __m128i t2 = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(t1, 0), 0xaa);
    __m128i t4 = _mm_slli_si128(t3, 4);
    t3 = _mm_xor_si128(t3, t4);
    t4 = _mm_slli_si128(t4, 4);
    t3 = _mm_xor_si128(t3, t4);
    t4 = _mm_slli_si128(t4, 4);
    t3 = _mm_xor_si128(t3, t4);
    return _mm_xor_si128(t3, t2);
}

HW void hw_expand(const uint8_t *key, uint8_t *enc, uint8_t *dec)
{
    __m128i rk[15];
    __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
    rk[0] = t1;
    rk[1] = t3;
#define ROUND_PAIR(i, rcon)                                      \
    t1 = assist1(t1, _mm_aeskeygenassist_si128(t3, rcon));       \
    rk[i] = t1;                                                  \
    t3 = assist2(t1, t3);                                        \
    rk[i + 1] = t3;
    ROUND_PAIR(2, 0x01)
    ROUND_PAIR(4, 0x02)
    ROUND_PAIR(6, 0x04)
    ROUND_PAIR(8, 0x08)
    ROUND_PAIR(10, 0x10)
    ROUND_PAIR(12, 0x20)
#undef ROUND_PAIR
    t1 = assist1(t1, _mm_aeskeygenassist_si128(t3, 0x40));
    rk[14] = t1;
    __m128i *e = reinterpret_cast<__m128i *>(enc);
    __m128i *d = reinterpret_cast<__m128i *>(dec);
    for (int i = 0; i < 15; ++i)
        _mm_store_si128(e + i, rk[i]);
    _mm_store_si128(d, rk[14]);
    for (int i = 1; i < 14; ++i)
        _mm_store_si128(d + i, _mm_aesimc_si128(rk[14 - i]));
    _mm_store_si128(d + 14, rk[0]);
    volatile __m128i *wipe = rk;
    for (int i = 0; i < 15; ++i)
        wipe[i] = _mm_setzero_si128();
}

HW inline __m128i hw_enc1(const __m128i *rk, __m128i b)
{
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < 14; ++r)
        b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[14]);
}

// XTS over whole 16-byte blocks of one unit, eight blocks at a time.
template <bool Enc>
HW void hw_unit(const cipher_bs_ctx *c, uint64_t unit, uint8_t *p, size_t blocks)
{
    const __m128i *erk = reinterpret_cast<const __m128i *>(c->enc_rk);
    const __m128i *rk = Enc ? erk : reinterpret_cast<const __m128i *>(c->dec_rk);
    __m128i t = hw_enc1(erk, _mm_set_epi64x(0, int64_t(unit)));
    uint64_t lo = uint64_t(_mm_cvtsi128_si64(t)), hi = uint64_t(_mm_extract_epi64(t, 1));
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8) {
        __m128i tw[8], b[8];
        for (int k = 0; k < 8; ++k) {
            tw[k] = _mm_set_epi64x(int64_t(hi), int64_t(lo));
            mul_alpha(lo, hi);
            b[k] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + i + k),
                                 _mm_xor_si128(tw[k], rk[0]));
        }
        for (int r = 1; r < 14; ++r)
            for (int k = 0; k < 8; ++k)
                b[k] = Enc ? _mm_aesenc_si128(b[k], rk[r]) : _mm_aesdec_si128(b[k], rk[r]);
        for (int k = 0; k < 8; ++k) {
            b[k] = Enc ? _mm_aesenclast_si128(b[k], rk[14]) : _mm_aesdeclast_si128(b[k], rk[14]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p) + i + k, _mm_xor_si128(b[k], tw[k]));
        }
    }
    for (; i < blocks; ++i) {
        __m128i tw = _mm_set_epi64x(int64_t(hi), int64_t(lo));
        mul_alpha(lo, hi);
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + i),
                                  _mm_xor_si128(tw, rk[0]));
        for (int r = 1; r < 14; ++r)
            b = Enc ? _mm_aesenc_si128(b, rk[r]) : _mm_aesdec_si128(b, rk[r]);
        b = Enc ? _mm_aesenclast_si128(b, rk[14]) : _mm_aesdeclast_si128(b, rk[14]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p) + i, _mm_xor_si128(b, tw));
    }
}

#undef HW

// ---- AES instructions on four blocks per register (VAES, AVX-512) ----

#define HW512 __attribute__((target("avx512f,vaes,aes,sse4.1")))

// One 128-bit block in all four lanes. The masked form with a zero source
// is the same instruction; the plain intrinsic's undefined source makes
// g++ 12 warn of an uninitialized value once inlined.
HW512 inline __m512i broadcast_128(__m128i b)
{
    return _mm512_mask_broadcast_i32x4(_mm512_setzero_si512(), __mmask16(0xFFFF), b);
}

// Whole units: the tweaks of four units are made together, then each unit's
// 32 blocks go through the rounds as eight registers of four blocks.
template <bool Enc>
HW512 void vaes_units(const cipher_bs_ctx *c, uint64_t unit, uint8_t *p, size_t units)
{
    const __m128i *erk = reinterpret_cast<const __m128i *>(c->enc_rk);
    const __m128i *drk = reinterpret_cast<const __m128i *>(Enc ? c->enc_rk : c->dec_rk);
    __m512i ek[15], rk[15];
    for (int r = 0; r < 15; ++r) {
        ek[r] = broadcast_128(_mm_load_si128(erk + r));
        rk[r] = broadcast_128(_mm_load_si128(drk + r));
    }
    alignas(64) uint64_t t0[8];
    alignas(64) uint64_t tw[UNIT_BLOCKS * 2];
    while (units) {
        size_t group = units < 4 ? units : 4;
        __m512i u = _mm512_set_epi64(0, int64_t(unit + 3), 0, int64_t(unit + 2), 0, int64_t(unit + 1), 0,
                                     int64_t(unit));
        u = _mm512_xor_si512(u, ek[0]);
        for (int r = 1; r < 14; ++r)
            u = _mm512_aesenc_epi128(u, ek[r]);
        u = _mm512_aesenclast_epi128(u, ek[14]);
        _mm512_store_si512(reinterpret_cast<__m512i *>(t0), u);
        for (size_t k = 0; k < group; ++k, p += CIPHER_BS_UNIT) {
            uint64_t lo = t0[2 * k], hi = t0[2 * k + 1];
            for (size_t i = 0; i < UNIT_BLOCKS; ++i) {
                tw[2 * i] = lo;
                tw[2 * i + 1] = hi;
                mul_alpha(lo, hi);
            }
            __m512i t[8], b[8];
            for (int j = 0; j < 8; ++j) {
                t[j] = _mm512_load_si512(reinterpret_cast<const __m512i *>(tw) + j);
                b[j] = _mm512_xor_si512(_mm512_loadu_si512(reinterpret_cast<const __m512i *>(p) + j),
                                        _mm512_xor_si512(t[j], rk[0]));
            }
            for (int r = 1; r < 14; ++r)
                for (int j = 0; j < 8; ++j)
                    b[j] = Enc ? _mm512_aesenc_epi128(b[j], rk[r]) : _mm512_aesdec_epi128(b[j], rk[r]);
            for (int j = 0; j < 8; ++j) {
                b[j] = Enc ? _mm512_aesenclast_epi128(b[j], rk[14]) : _mm512_aesdeclast_epi128(b[j], rk[14]);
                _mm512_storeu_si512(reinterpret_cast<__m512i *>(p) + j, _mm512_xor_si512(b[j], t[j]));
            }
        }
        unit += group;
        units -= group;
    }
    explicit_bzero(tw, sizeof(tw));
    explicit_bzero(t0, sizeof(t0));
    volatile __m512i *wipe = rk;
    for (int r = 0; r < 15; ++r)
        wipe[r] = ek[r] = _mm512_setzero_si512();
}

#undef HW512

// ---- portable path ----

// The portable path's ciphers for one range, copied from the keyed ones so
// that ranges on several threads never share a context.
struct sw_ciphers {
    EVP_CIPHER_CTX *tweak = nullptr; // encrypts the tweaks
    EVP_CIPHER_CTX *data = nullptr;  // encrypts or decrypts the blocks
    sw_ciphers(const cipher_bs_ctx *c, bool enc)
    {
        tweak = EVP_CIPHER_CTX_new();
        data = EVP_CIPHER_CTX_new();
        if (tweak && EVP_CIPHER_CTX_copy(tweak, c->enc) != 1) EVP_CIPHER_CTX_free(tweak), tweak = nullptr;
        if (data && EVP_CIPHER_CTX_copy(data, enc ? c->enc : c->dec) != 1)
            EVP_CIPHER_CTX_free(data), data = nullptr;
    }
    ~sw_ciphers()
    {
        EVP_CIPHER_CTX_free(tweak);
        EVP_CIPHER_CTX_free(data);
    }
    bool ok() const { return tweak && data; }
};

// One unit (up to its 32 blocks): the tweak of every block, XORed in before
// and after one ECB pass over the unit.
void sw_unit(sw_ciphers &s, uint64_t unit, uint8_t *p, size_t blocks)
{
    alignas(16) uint8_t tw[UNIT_BLOCKS * BLOCK] = {};
    int outl = 0;
    memcpy(tw, &unit, sizeof(unit));
    EVP_EncryptUpdate(s.tweak, tw, &outl, tw, BLOCK);
    uint64_t lo, hi;
    load_le(tw, lo, hi);
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t w[2];
        memcpy(tw + i * BLOCK, &lo, 8);
        memcpy(tw + i * BLOCK + 8, &hi, 8);
        memcpy(w, p + i * BLOCK, BLOCK);
        w[0] ^= lo;
        w[1] ^= hi;
        memcpy(p + i * BLOCK, w, BLOCK);
        mul_alpha(lo, hi);
    }
    const int len = static_cast<int>(blocks * BLOCK);
    EVP_CipherUpdate(s.data, p, &outl, p, len);
    for (size_t i = 0; i < blocks * BLOCK; ++i)
        p[i] ^= tw[i];
    explicit_bzero(tw, sizeof(tw));
}

// XTS over a range: unit by unit from the unit of offset.
void xts(cipher_bs_ctx *c, bool enc, uint64_t offset, uint8_t *p, size_t len)
{
    uint64_t unit = offset / CIPHER_BS_UNIT;
    size_t blocks = len / BLOCK;
    const int32_t path = g_path;
    if (path == CIPHER_BS_PATH_VAES512 && blocks >= UNIT_BLOCKS) {
        size_t units = blocks / UNIT_BLOCKS;
        enc ? vaes_units<true>(c, unit, p, units) : vaes_units<false>(c, unit, p, units);
        p += units * CIPHER_BS_UNIT;
        blocks -= units * UNIT_BLOCKS;
        unit += units;
    }
    if (blocks && path < CIPHER_BS_PATH_AESNI) {
        sw_ciphers sw(c, enc);
        // Contexts are small; without them the range stays as it is.
        PL_CHK_ASSERT_VOID(sw.ok());
        while (blocks) {
            size_t n = blocks < UNIT_BLOCKS ? blocks : UNIT_BLOCKS;
            sw_unit(sw, unit, p, n);
            p += n * BLOCK;
            blocks -= n;
            ++unit;
        }
        return;
    }
    while (blocks) {
        size_t n = blocks < UNIT_BLOCKS ? blocks : UNIT_BLOCKS;
        enc ? hw_unit<true>(c, unit, p, n) : hw_unit<false>(c, unit, p, n);
        p += n * BLOCK;
        blocks -= n;
        ++unit;
    }
}

// One call's jobs: the caller waits for its own counter, not for the pool.
struct batch {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
};

struct job {
    cipher_bs_ctx *ctx;
    batch *b;
    uint64_t offset;
    uint8_t *buf;
    size_t len;
    bool enc;
};

void job_run(void *arg)
{
    job *j = static_cast<job *>(arg);
    xts(j->ctx, j->enc, j->offset, j->buf, j->len);
    std::lock_guard<std::mutex> g(j->b->mu);
    if (--j->b->left == 0) j->b->cv.notify_all();
}

int32_t transform(cipher_bs_ctx *c, bool enc, uint64_t offset, void *buf, size_t len)
{
    PL_CHK_ASSERT(c != nullptr && (buf != nullptr || len == 0), -1);
    if (!c->keyed) return -1;
    uint8_t *p = static_cast<uint8_t *>(buf);
    thread_pool *pool = len > CIPHER_BS_INLINE_MAX ? shared_pool() : nullptr;
    size_t units = len / CIPHER_BS_UNIT;
    size_t w = c->workers ? c->workers : size_t(os_cpu_count());
    if (w > units) w = units;
    if (!pool || w < 1) {
        xts(c, enc, offset, p, len);
        return 0;
    }
    std::vector<job> jobs(w);
    batch b;
    size_t per = units / w;
    size_t at = 0;
    for (size_t i = 0; i < w; ++i) {
        size_t n = (i + 1 < w) ? per * CIPHER_BS_UNIT : len - at;
        jobs[i] = {c, &b, offset + at, p + at, n, enc};
        at += n;
    }
    b.left = w;
    {
        // The calling thread takes the last job itself rather than wait idle.
        std::lock_guard<std::mutex> g(g_queue_mu);
        for (size_t i = 0; i + 1 < w; ++i)
            if (thead_ctx_create(pool, job_run, &jobs[i]) != 0) job_run(&jobs[i]);
    }
    job_run(&jobs[w - 1]);
    std::unique_lock<std::mutex> lk(b.mu);
    b.cv.wait(lk, [&] { return b.left == 0; });
    return 0;
}

} // namespace

int32_t cipher_bs_path_available()
{
    return g_path_avail;
}

int32_t cipher_bs_use_path(int32_t path)
{
    int32_t old = g_path;
    g_path = path < CIPHER_BS_PATH_PORTABLE ? CIPHER_BS_PATH_PORTABLE : path > g_path_avail ? g_path_avail : path;
    return old;
}

cipher_bs_ctx *cipher_bs_open(const char *name)
{
    if (!name || strcmp(name, "aes") != 0) return nullptr;
    auto *c = static_cast<cipher_bs_ctx *>(os_malloc_align0(sizeof(cipher_bs_ctx), 64));
    if (!c) return nullptr;
    c->id = CIPHER_BS_AES;
    c->enc = EVP_CIPHER_CTX_new();
    c->dec = EVP_CIPHER_CTX_new();
    if (!c->enc || !c->dec) {
        cipher_bs_close(c);
        return nullptr;
    }
    int32_t n = os_cpu_count();
    c->workers = n > 0 ? uint32_t(n) : 1;
    return c;
}

int32_t cipher_bs_set_key(cipher_bs_ctx *c, const uint8_t key[CIPHER_BS_KEY_SIZE])
{
    PL_CHK_ASSERT(c != nullptr && key != nullptr, -1);
    if (c->id != CIPHER_BS_AES) return -1;
    c->keyed = 0;
    // AES-256 on the first 32 bytes, whole blocks only (no padding).
    if (EVP_EncryptInit_ex(c->enc, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(c->dec, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c->enc, 0) != 1 || EVP_CIPHER_CTX_set_padding(c->dec, 0) != 1)
        return -1;
    if (g_hw_avail) hw_expand(key, c->enc_rk, c->dec_rk);
    c->keyed = 1;
    return 0;
}

int32_t cipher_bs_encrypt(cipher_bs_ctx *c, uint64_t offset, void *buf, size_t len)
{
    return transform(c, true, offset, buf, len);
}

int32_t cipher_bs_decrypt(cipher_bs_ctx *c, uint64_t offset, void *buf, size_t len)
{
    return transform(c, false, offset, buf, len);
}

int32_t cipher_bs_close(cipher_bs_ctx *c)
{
    if (!c) return 0;
    EVP_CIPHER_CTX_free(c->enc);
    EVP_CIPHER_CTX_free(c->dec);
    explicit_bzero(c, sizeof(*c));
    os_free_align(c);
    return 0;
}

str_vector *cipher_bs_list()
{
    str_vector *v = str_vector_new(STR_VEC_OWN);
    if (v) str_vector_push_back(v, "aes");
    return v;
}

void cipher_bs_set_workers(cipher_bs_ctx *c, uint32_t workers)
{
    if (!c) return;
    if (workers == 0) {
        int32_t n = os_cpu_count();
        workers = n > 0 ? uint32_t(n) : 1;
    }
    c->workers = workers;
}
