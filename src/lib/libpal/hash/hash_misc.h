// General-purpose hashes, random numbers, GUIDs and the RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

// Hashes of a byte run. A NULL pointer or a length of 0 gives 0 for
// hash_murmur2 and hash_one_at_a_time; the others hash an empty run normally.
uint32_t hash_murmur2(const void *data, uint32_t len);        // MurmurHash2, seed 0xbadcafe
uint32_t hash_one_at_a_time(const void *data, uint32_t len);  // Jenkins one-at-a-time
uint64_t hash_siphash(const void *data, uint32_t len);        // SipHash-2-4, all-zero key
uint64_t hash_murmur3_128(const void *data, uint32_t len);    // MurmurHash3 x86_128 h1 | h2 << 32
uint32_t hash_xxh64_32(const void *data, uint32_t len);       // low half of XXH64, seed 0

// The fast process-wide xorshift32 generator. Its state is seeded from the
// OS random source on first use and is never 0.
void pl_rand_seed(int64_t value);
void pl_rand_seed_random();
uint32_t pl_rand_xorshift();

// Words from the C library generator.
uint32_t pl_rand32();
uint32_t pl_rand32_word();
// A uniform value in [lo, hi); lo >= hi gives lo.
int32_t pl_rand_range(int32_t lo, int32_t hi);

// size - 1 characters drawn uniformly from alphabet by the OS secure
// random source, then a NUL; size 0 writes nothing. Returns buf.
char *pl_rand_str(const char *alphabet, char *buf, uint32_t size);
char *pl_rand_alnum_str(char *buf, uint32_t size);
char *pl_rand_hex_str(char *buf, uint32_t size);
char *pl_rand_print_str(char *buf, uint32_t size);

// Fills buf with bytes of the OS secure random source; 0, or -1 with errno.
int32_t pl_rand_bytes(void *buf, size_t len);

// GUIDs: 16 random bytes; the text form reads them as one uint32 and six
// uint16 fields in host order: "{%08X-%04X-%04X-%04X-%04X%04X%04X}".
struct GUID {
    uint8_t data[16];
};
constexpr uint32_t PL_GUID_MAX_STR = 40;

void guid_get_buf(uint8_t *out, int32_t len);
char *guid_fmt_str(const GUID *guid, char *buf, uint32_t len);
char *guid_new_str(char *buf, uint32_t len);

// RC4. One state carries one key stream across calls.
struct rc4_state {
    uint8_t S[256];
    uint32_t i;
    uint32_t j;
};

// 0, or -1 for a NULL state or key or a key length of 0.
int32_t rc4_init(rc4_state *st, const uint8_t *key, uint32_t key_len);
// in and out may be the same buffer.
void rc4_crypt(rc4_state *st, const uint8_t *in, uint8_t *out, uint32_t len);
