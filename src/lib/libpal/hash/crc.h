// The CRC family. Every function takes (data, length, seed or previous
// value) and returns the new value; passing the previous result continues
// the computation over the next piece, and 0 starts a new one.
#pragma once

#include <cstdint>

// CRC-8, polynomial 0x07, not reflected, no final XOR (CRC-8/SMBUS for seed 0).
uint8_t hash_crc8(const void *data, uint32_t len, uint8_t seed);
// CRC-16/UMTS (BUYPASS), polynomial 0x8005, kept with its two bytes exchanged
// in both the seed and the result.
uint32_t hash_crc16(const void *data, uint32_t len, uint32_t seed);
// CRC-32 as zlib's crc32 (inverted before and after).
uint32_t hash_crc32(const void *data, uint32_t len, uint32_t previous);
// CRC-64 with the Jones polynomial, reflected, no inversion (CRC-64/REDIS).
uint64_t hash_crc64(const void *data, uint32_t len, uint64_t seed);

// CRC-32C (Castagnoli, iSCSI), inverted before and after.
uint32_t hash_crc32c_sw(const void *data, uint32_t len, uint32_t previous);
// The same with the SSE4.2 crc32 instruction; only when hash_crc32c_hw_available().
uint32_t hash_crc32c_hw(const void *data, uint32_t len, uint32_t previous);
int32_t hash_crc32c_hw_available();
uint32_t hash_crc32c(const void *data, uint32_t len, uint32_t previous);

// CRC-32 (previous 0) as "%x" in a per-thread buffer that the next call overwrites.
const char *hash_crc32_str(const void *data, uint32_t len);
// CRC-32 of a whole file; 0, or -1 when it cannot be opened or read (crc is then 0).
int32_t hash_crc32_file(const char *path, uint32_t *crc);

// Prints the CRC-32C consistency report on standard output.
void hash_crc32c_selftest();

// Test seam: non-zero makes every CRC take its portable path, as on a
// processor without SSE4.2 and carry-less multiply.
void hash_crc_force_sw(int32_t on);
