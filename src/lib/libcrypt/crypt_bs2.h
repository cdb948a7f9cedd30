// Sector cipher: XTS over AES-256 with 512-byte data units, by device
// offset, in place. The key's first 32 bytes encrypt both the data and the
// tweak (the unit number as a 128-bit little-endian value); bytes 32-63 are
// not used. Buffers above 64 KiB are split into jobs run by one process-wide
// worker pool and the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct cipher_bs_ctx;

constexpr uint32_t CIPHER_BS_AES = 1;
constexpr uint32_t CIPHER_BS_UNIT = 512;
constexpr size_t CIPHER_BS_KEY_SIZE = 64;
// Largest buffer transformed on the calling thread.
constexpr size_t CIPHER_BS_INLINE_MAX = 65536;

// NULL unless name is exactly "aes".
cipher_bs_ctx *cipher_bs_open(const char *name);
// Expands key[0..31]; 0, or -1.
int32_t cipher_bs_set_key(cipher_bs_ctx *ctx, const uint8_t key[CIPHER_BS_KEY_SIZE]);
// Transform in place; offset and length are multiples of 512 (bytes after
// the last whole 16-byte block are left as they are). 0, or -1 without a key.
int32_t cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, size_t len);
int32_t cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, size_t len);
// Wipes the key schedules and frees the context; 0.
int32_t cipher_bs_close(cipher_bs_ctx *ctx);
// A new vector (str_vector_free) of the cipher names.
str_vector *cipher_bs_list();
// Jobs a large buffer is split into (0: the number of processors).
void cipher_bs_set_workers(cipher_bs_ctx *ctx, uint32_t workers);
// The transform paths, slowest first: the portable AES, the AES
// instructions on eight blocks at a time, and (with VAES and AVX-512) four
// blocks per register, a whole unit of 32 blocks in eight registers.
enum : int32_t {
    CIPHER_BS_PATH_PORTABLE = 0,
    CIPHER_BS_PATH_AESNI = 1,
    CIPHER_BS_PATH_VAES512 = 2,
};
// The fastest path this processor runs (the one used by default).
int32_t cipher_bs_path_available();
// Test seam: the path to use, cut to what the processor runs; returns the
// previous one. Not for use while transforms run.
int32_t cipher_bs_use_path(int32_t path);
