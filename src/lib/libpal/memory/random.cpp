// Filling buffers with random words.
#include "libpal/memory/random.h"

#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/os/assert.h"

int64_t memory_random_imp(int32_t generator, void *buf, uint32_t len)
{
    PL_CHK_ASSERT(buf, -1);
    auto *p = static_cast<uint8_t *>(buf);
    auto next = [generator]() { return generator == 0 ? pl_rand_xorshift() : pl_rand32_word(); };
    uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const uint32_t w = next();
        memcpy(p + i, &w, 4);
    }
    if (i < len) {
        const uint32_t w = next();
        memcpy(p + i, &w, len - i);
    }
    return len;
}

int64_t memory_random(void *buf, uint32_t len)
{
    return memory_random_imp(0, buf, len);
}

int64_t memory_random_reseed(void *buf, uint32_t len)
{
    PL_CHK_ASSERT(buf, -1);
    // Challenges and identifiers must not follow from the clock or repeat
    // after a restart, and the C library's rand() stays untouched.
    if (pl_rand_bytes(buf, len) < 0) {
        log_error_eno("secure random source failed, error: ");
        return -1;
    }
    return len;
}
