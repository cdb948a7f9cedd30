// General-purpose hashes, random numbers, GUIDs and RC4.
#include "libpal/hash/hash_misc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

#include "libpal/memory/mem_str.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint32_t fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

} // namespace

uint32_t hash_murmur2(const void *data, uint32_t len)
{
    if (!data || !len)
        return 0;
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0xbadcafe ^ len;
    while (len >= 4) {
        uint32_t k = mem_get_le32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= uint32_t(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t hash_one_at_a_time(const void *data, uint32_t len)
{
    if (!data || !len)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0;
    for (uint32_t i = 0; i < len; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint64_t hash_siphash(const void *data, uint32_t len)
{
    if (!data && len)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    // The key is all zero, so k0 = k1 = 0.
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    };
    uint32_t left = len;
    for (; left >= 8; left -= 8, p += 8) {
        uint64_t m = mem_get_le64(p);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = uint64_t(len) << 56;
    for (uint32_t i = 0; i < left; i++)
        b |= uint64_t(p[i]) << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_murmur3_128(const void *data, uint32_t len)
{
    if (!data && len)
        return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t nblocks = len / 16;
    uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    constexpr uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;

    for (uint32_t i = 0; i < nblocks; i++, p += 16) {
        uint32_t k1 = mem_get_le32(p), k2 = mem_get_le32(p + 4), k3 = mem_get_le32(p + 8), k4 = mem_get_le32(p + 12);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
    }

    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    switch (len & 15) {
    case 15: k4 ^= uint32_t(p[14]) << 16; [[fallthrough]];
    case 14: k4 ^= uint32_t(p[13]) << 8; [[fallthrough]];
    case 13: k4 ^= uint32_t(p[12]);
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        [[fallthrough]];
    case 12: k3 ^= uint32_t(p[11]) << 24; [[fallthrough]];
    case 11: k3 ^= uint32_t(p[10]) << 16; [[fallthrough]];
    case 10: k3 ^= uint32_t(p[9]) << 8; [[fallthrough]];
    case 9: k3 ^= uint32_t(p[8]);
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        [[fallthrough]];
    case 8: k2 ^= uint32_t(p[7]) << 24; [[fallthrough]];
    case 7: k2 ^= uint32_t(p[6]) << 16; [[fallthrough]];
    case 6: k2 ^= uint32_t(p[5]) << 8; [[fallthrough]];
    case 5: k2 ^= uint32_t(p[4]);
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        [[fallthrough]];
    case 4: k1 ^= uint32_t(p[3]) << 24; [[fallthrough]];
    case 3: k1 ^= uint32_t(p[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t(p[1]) << 8; [[fallthrough]];
    case 1: k1 ^= uint32_t(p[0]);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }

    h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1;
    return uint64_t(h1) | (uint64_t(h2) << 32);
}

uint32_t hash_xxh64_32(const void *data, uint32_t len)
{
    if (!data && len)
        return 0;
    return uint32_t(XXH64(data ? data : "", len, 0));
}

// ---- random numbers ----

int32_t pl_rand_bytes(void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != ENOSYS)
            return -1;
        break; // no getrandom: read the device instead
    }
    if (done == len)
        return 0;
    os_unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    while (done < len) {
        ssize_t n = read(fd.get(), p + done, len - done);
        if (n > 0) {
            done += size_t(n);
        } else if (!(n < 0 && errno == EINTR)) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
    }
    return 0;
}

namespace {

// 0 means "not seeded yet"; every seeded value is non-zero.
std::atomic<uint32_t> g_xorshift{0};
constexpr uint32_t XORSHIFT_FALLBACK = 0x2545f491;

uint32_t xorshift_fresh_seed()
{
    uint32_t s = 0;
    for (int tries = 0; tries < 4 && s == 0; tries++)
        if (pl_rand_bytes(&s, sizeof s) < 0)
            break;
    return s ? s : XORSHIFT_FALLBACK;
}

} // namespace

void pl_rand_seed(int64_t value)
{
    uint32_t s = uint32_t(uint64_t(value) - 1);
    g_xorshift.store(s ? s : XORSHIFT_FALLBACK, std::memory_order_relaxed);
}

void pl_rand_seed_random()
{
    g_xorshift.store(xorshift_fresh_seed(), std::memory_order_relaxed);
}

uint32_t pl_rand_xorshift()
{
    uint32_t x = g_xorshift.load(std::memory_order_relaxed);
    for (;;) {
        if (x == 0) {
            uint32_t seed = xorshift_fresh_seed();
            if (!g_xorshift.compare_exchange_strong(x, seed, std::memory_order_relaxed))
                continue; // another thread seeded it; x is its value
            x = seed;
        }
        uint32_t next = x;
        next ^= next << 13;
        next ^= next >> 17;
        next ^= next << 5;
        if (g_xorshift.compare_exchange_weak(x, next, std::memory_order_relaxed))
            return next;
    }
}

uint32_t pl_rand32()
{
    uint32_t hi = uint32_t(rand());
    uint32_t lo = uint32_t(rand());
    return (hi << 16) | (lo & 0xffff);
}

uint32_t pl_rand32_word()
{
    return pl_rand32();
}

int32_t pl_rand_range(int32_t lo, int32_t hi)
{
    PL_CHK_ASSERT(lo < hi, lo);
    const uint64_t span = uint64_t(int64_t(hi) - int64_t(lo)); // 1 .. 2^32 - 1
    // Words at or above limit would favour the low residues.
    const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % span);
    uint64_t w;
    do {
        w = pl_rand32();
    } while (w >= limit);
    return int32_t(int64_t(lo) + int64_t(w % span));
}

char *pl_rand_str(const char *alphabet, char *buf, uint32_t size)
{
    if (size == 0)
        return buf;
    PL_CHK_ASSERT(buf, buf);
    buf[0] = '\0';
    PL_CHK_ASSERT(alphabet && alphabet[0], buf);
    const uint64_t n = strlen(alphabet);
    const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % n);
    uint32_t words[64];
    size_t avail = 0, pos = 0;
    for (uint32_t i = 0; i + 1 < size;) {
        if (pos == avail) {
            size_t want = std::min<size_t>(64, size - 1 - i);
            if (pl_rand_bytes(words, want * sizeof(uint32_t)) < 0) {
                log_error("random source failed\n");
                buf[0] = '\0';
                return buf;
            }
            avail = want;
            pos = 0;
        }
        uint32_t w = words[pos++];
        if (w >= limit)
            continue; // rejected: keeps every character equally likely
        buf[i++] = alphabet[w % n];
        buf[i] = '\0';
    }
    buf[size - 1] = '\0';
    return buf;
}

char *pl_rand_alnum_str(char *buf, uint32_t size)
{
    return pl_rand_str("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", buf, size);
}

char *pl_rand_hex_str(char *buf, uint32_t size)
{
    return pl_rand_str("0123456789abcdef", buf, size);
}

char *pl_rand_print_str(char *buf, uint32_t size)
{
    return pl_rand_str("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                       "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
                       buf, size);
}

// ---- GUIDs ----

void guid_get_buf(uint8_t *out, int32_t len)
{
    PL_ASSERT(len==16);
    int32_t rc = pl_rand_bytes(out, 16);
    PL_ASSERT(rc==0);
}

char *guid_fmt_str(const GUID *guid, char *buf, uint32_t len)
{
    PL_ASSERT(len>=PL_GUID_MAX_STR);
    const uint8_t *b = guid->data;
    auto u16 = [b](int off) { return unsigned(b[off] | (b[off + 1] << 8)); };
    const unsigned d1 = unsigned(b[0]) | unsigned(b[1]) << 8 | unsigned(b[2]) << 16 |
                        unsigned(b[3]) << 24;
    str_sprintf_s(buf, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", d1, u16(4), u16(6), u16(8),
                  u16(10), u16(12), u16(14));
    return buf;
}

char *guid_new_str(char *buf, uint32_t len)
{
    GUID g;
    guid_get_buf(g.data, sizeof g.data);
    return guid_fmt_str(&g, buf, len);
}

// ---- RC4 ----

int32_t rc4_init(rc4_state *st, const uint8_t *key, uint32_t key_len)
{
    PL_CHK_ASSERT(st && key, -1);
    PL_CHK_ASSERT(key_len != 0, -1);
    for (uint32_t k = 0; k < 256; k++)
        st->S[k] = uint8_t(k);
    uint8_t j = 0;
    for (uint32_t k = 0; k < 256; k++) {
        j = uint8_t(j + st->S[k] + key[k % key_len]);
        std::swap(st->S[k], st->S[j]);
    }
    st->i = 0;
    st->j = 0;
    return 0;
}

void rc4_crypt(rc4_state *st, const uint8_t *in, uint8_t *out, uint32_t len)
{
    PL_CHK_ASSERT_VOID(st && (len == 0 || (in && out)));
    uint8_t i = uint8_t(st->i), j = uint8_t(st->j);
    uint8_t *S = st->S;
    for (uint32_t n = 0; n < len; n++) {
        i = uint8_t(i + 1);
        j = uint8_t(j + S[i]);
        std::swap(S[i], S[j]);
        out[n] = in[n] ^ S[uint8_t(S[i] + S[j])];
    }
    st->i = i;
    st->j = j;
}
