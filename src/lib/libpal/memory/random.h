// Filling buffers with random words.
#pragma once

#include <cstdint>

// 32-bit words in host order; the last len % 4 bytes take the first bytes of
// one more word. generator 0: the shared xorshift, else the C library's
// rand(). len, or -1 for a NULL buffer.
int64_t memory_random_imp(int32_t generator, void *buf, uint32_t len);
// Fast pseudo-random data (xorshift).
int64_t memory_random(void *buf, uint32_t len);
// Unpredictable bytes from the operating system's secure source, for login
// challenges and identifiers. len, or -1 when the source fails.
int64_t memory_random_reseed(void *buf, uint32_t len);
