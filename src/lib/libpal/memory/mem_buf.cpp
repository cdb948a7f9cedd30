#include "libpal/memory/mem_buf.h"

#include <algorithm>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr uint64_t kGrain = 4096;
constexpr uint64_t kLargest = UINT32_MAX & ~(kGrain - 1); // largest storage a uint32 can count

uint64_t round_up(uint64_t n)
{
    return (n + kGrain - 1) & ~(kGrain - 1);
}

// Resizes the storage to `size` bytes (already rounded); -1 leaves b as it was.
int32_t resize(mem_buf *b, uint64_t size)
{
    if (size > kLargest)
        return -1;
    void *p = os_realloc(b->data, static_cast<size_t>(size));
    if (p == nullptr)
        return -1;
    b->data = static_cast<uint8_t *>(p);
    b->capacity = static_cast<uint32_t>(size);
    return 0;
}

} // namespace

void mem_buf_zero(mem_buf *b)
{
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
    b->max = 0;
}

int32_t mem_buf_init(mem_buf *b, uint32_t capacity)
{
    mem_buf_zero(b);
    return mem_buf_realloc(b, capacity == 0 ? kGrain : capacity);
}

int32_t mem_buf_init_max(mem_buf *b, uint32_t capacity, uint32_t max)
{
    PL_CHK_ASSERT(b != nullptr, -1);
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
    b->max = max;
    return mem_buf_realloc(b, capacity);
}

mem_buf *mem_buf_new(uint32_t capacity)
{
    auto *b = static_cast<mem_buf *>(os_malloc0(sizeof(mem_buf)));
    if (b) mem_buf_init(b, capacity);
    return b;
}

int32_t mem_buf_realloc(mem_buf *b, uint32_t size)
{
    if (b->max != 0 && size >= b->max) {
        log_error("size=%zu max=%zu error: alloc too big", static_cast<size_t>(size),
                  static_cast<size_t>(b->max));
        return -1;
    }
    if (size <= b->capacity)
        return 0;
    return resize(b, round_up(size));
}

int32_t mem_buf_append(mem_buf *b, const void *bytes, uint32_t n)
{
    if (n != 0 && bytes == nullptr)
        return -1;
    if (b->capacity == 0 && mem_buf_realloc(b, kGrain) != 0)
        return -1;
    uint64_t need = static_cast<uint64_t>(b->len) + n + 1;
    if (need > b->capacity) {
        // The largest size mem_buf_realloc takes: below the ceiling, and no
        // more than a uint32 size can count.
        const uint64_t limit = b->max != 0 ? std::min<uint64_t>(b->max - 1, kLargest) : kLargest;
        if (need > limit) {
            if (b->max != 0 && need >= b->max)
                log_error("size=%zu max=%zu error: alloc too big", static_cast<size_t>(need),
                          static_cast<size_t>(b->max));
            return -1;
        }
        // Twice the need, capped at the limit.
        const uint64_t want = std::min(2 * need, limit);
        if (mem_buf_realloc(b, static_cast<uint32_t>(want)) != 0)
            return -1;
    }
    if (n != 0)
        memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}

int32_t mem_buf_set_len(mem_buf *b, uint32_t n)
{
    PL_CHK_ASSERT(b != nullptr, -1);
    if (mem_buf_realloc(b, n) != 0)
        return -1;
    b->len = n;
    return 0;
}

int32_t mem_buf_clear(mem_buf *b)
{
    b->len = 0;
    if (b->data && b->capacity)
        b->data[0] = 0;
    return 0;
}

int32_t mem_buf_exit(mem_buf *b)
{
    os_free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
    return 0;
}

int32_t mem_buf_free(mem_buf *b)
{
    if (!b)
        return 0;
    mem_buf_exit(b);
    os_free(b);
    return 0;
}
