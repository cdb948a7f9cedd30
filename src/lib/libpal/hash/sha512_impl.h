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
// The same with AVX-512VL rotations in the schedule; only where
// sha512_cpu_has_avx512vl() is true.
void sha512_blocks_avx512vl(uint64_t st[8], const uint8_t *p, size_t nblocks);

// What the processor and the OS support; asked once.
bool sha512_cpu_has_avx2();     // AVX2, BMI1 and BMI2
bool sha512_cpu_has_avx512vl(); // and AVX-512 F and VL
