// Pieces shared by the SHA-512 transforms.
#pragma once

#include <cstddef>
#include <cstdint>

// The 80 round constants.
extern const uint64_t sha512_k[80];

// Runs whole 128-byte blocks through the compression function.
void sha512_blocks_portable(uint64_t st[8], const uint8_t *p, size_t nblocks);
// The same with the message schedule of two blocks at a time in AVX2
// registers; only where sha512_cpu_has_avx2() is true.
void sha512_blocks_avx2(uint64_t st[8], const uint8_t *p, size_t nblocks);
// Four blocks at a time in AVX-512 registers; only where
// sha512_cpu_has_avx512() is true.
void sha512_blocks_avx512(uint64_t st[8], const uint8_t *p, size_t nblocks);

// What the processor and the OS support; asked once.
bool sha512_cpu_has_avx2();   // AVX2, BMI1 and BMI2
bool sha512_cpu_has_avx512(); // and AVX-512 F, BW and VL
