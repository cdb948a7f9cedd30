// Ring of length-prefixed blocks that drops its oldest block when full.
#undef LOG_TAG
#define LOG_TAG "bsv"

#include "libpal/memory/rbuf.h"

#include <cstring>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

uint32_t get_prefix(const rbuf *h, const uint8_t *slot)
{
    if (h->bs_byte == 4) {
        uint32_t v;
        memcpy(&v, slot, 4);
        return v;
    }
    uint16_t v;
    memcpy(&v, slot, 2);
    return v;
}

void put_prefix(const rbuf *h, uint8_t *slot, uint32_t n)
{
    if (h->bs_byte == 4) {
        memcpy(slot, &n, 4);
    } else {
        uint16_t v = uint16_t(n);
        memcpy(slot, &v, 2);
    }
}

uint8_t *slot_of(const rbuf *h, uint64_t idx)
{
    return h->data + size_t(idx % h->MaxQueueSize) * h->BlockSize;
}

void rbuf_release(rbuf *h)
{
    os_mutex_free(h->lock);
    pcond_free(h->readable);
    pcond_free(h->writable);
    os_free(h->data);
    h->~rbuf();
    os_free(h);
}

} // namespace

rbuf *rbuf_init(uint32_t all_size, uint32_t block_size)
{
    PL_CHK_ASSERT(all_size>2, nullptr);
    uint32_t bs_byte = 4;
    if (block_size <= 0xFFFF) {
        PL_CHK_ASSERT(block_size>2 && block_size<=UINT16_MAX, nullptr);
        bs_byte = 2;
    }
    // Summed in 64 bits: a block size near 4 GiB leaves no whole slot
    // instead of wrapping to a tiny one.
    const uint64_t slot = uint64_t(block_size) + bs_byte;
    const uint64_t slots = all_size / slot;
    if (slots < 2) {
        log_error("MaxQueueSize=%d <2 error\n", int32_t(slots));
        return nullptr;
    }
    auto *data = static_cast<uint8_t *>(os_malloc(all_size));
    // Touched once here, so that the first pass of writes takes no page
    // faults.
    if (data) memset(data, 0, all_size);
    void *mem = os_malloc0(sizeof(rbuf));
    if (!data || !mem) {
        os_free(data);
        os_free(mem);
        return nullptr;
    }
    auto *h = new (mem) rbuf{};
    h->all_size = all_size;
    h->BlockSize = uint32_t(slot);
    h->MaxQueueSize = uint32_t(slots);
    h->data = data;
    h->bs_byte = bs_byte;
    h->wide = bs_byte == 4;
    h->lock = mutex_malloc_spin(); // held for a copy or a drain at a time
    h->readable = pcond_new();
    h->writable = pcond_new();
    if (!h->lock || !h->readable || !h->writable) {
        rbuf_release(h);
        return nullptr;
    }
    return h;
}

int32_t rbuf_exit(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    rbuf_release(h);
    return 0;
}

int32_t rbuf_clear(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(h->lock);
    h->queued = 0;
    h->read_idx = h->write_idx = 0;
    h->write_bytes = h->write_blocks = h->read_bytes = h->read_calls = h->drop_bytes = 0;
    h->drop_blocks.store(0, std::memory_order_relaxed);
    h->bytes.store(0, std::memory_order_release);
    pcond_reset(h->readable);
    pcond_reset(h->writable);
    os_mutex_unlock(h->lock);
    return 0;
}

uint8_t *rbuf_alloc_lock(rbuf *h, uint32_t size)
{
    PL_CHK_ASSERT(h!=NULL, nullptr);
    auto *ctx = h;
    PL_CHK_ASSERT(size>0 && size<=ctx->BlockSize-ctx->bs_byte, nullptr);
    os_mutex_lock(h->lock);
    if (h->queued >= h->MaxQueueSize) {
        const uint32_t n = get_prefix(h, slot_of(h, h->read_idx));
        h->read_idx++;
        h->drop_blocks.fetch_add(1, std::memory_order_relaxed);
        h->drop_bytes += n;
        h->bytes.fetch_sub(n, std::memory_order_acq_rel);
    } else {
        h->queued++;
    }
    uint8_t *slot = slot_of(h, h->write_idx);
    h->write_idx++;
    put_prefix(h, slot, size);
    h->write_bytes += size;
    h->write_blocks++;
    h->pending = size;
    return slot + h->bs_byte;
}

int32_t rbuf_unlock(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    // The reserved block counts as queued from now on, whoever filled it.
    const uint32_t n = h->pending;
    h->pending = 0;
    // bytes goes up before the waiters are counted, and a reader counts
    // itself before it looks at bytes (both sequentially consistent): one of
    // the two sees the other, so no reader sleeps through this block.
    if (n) h->bytes.fetch_add(n, std::memory_order_seq_cst);
    os_mutex_unlock(h->lock);
    if (n && h->read_waiters.load(std::memory_order_seq_cst) > 0) pcond_signal(h->readable);
    return 0;
}

int32_t rbuf_write(rbuf *h, const void *block, uint32_t size)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    PL_CHK_ASSERT(block!=NULL, -1);
    uint8_t *p = rbuf_alloc_lock(h, size);
    if (!p) return -1;
    memcpy(p, block, size);
    return rbuf_unlock(h);
}

int32_t rbuf_write_wait(rbuf *h, const void *block, uint32_t size, int32_t timeout_ms)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    if (rbuf_is_full(h)) {
        // Counted before the ring is looked at again: a read after that
        // look signals writable (see rbuf_read_imp).
        h->write_waiters.fetch_add(1, std::memory_order_seq_cst);
        int32_t r = 0;
        for (int i = 0; i < 2 && r >= 0 && rbuf_is_full(h); ++i)
            r = pcond_wait(h->writable, timeout_ms);
        if (r >= 0 && rbuf_is_full(h)) r = -1;
        h->write_waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (r < 0) return r;
    }
    return rbuf_write(h, block, size);
}

int32_t rbuf_is_full(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(h->lock);
    const int32_t full = uint64_t(h->queued) + 1 >= h->MaxQueueSize;
    os_mutex_unlock(h->lock);
    return full;
}

int32_t rbuf_is_empty(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(h->lock);
    const int32_t empty = h->read_idx >= h->write_idx;
    os_mutex_unlock(h->lock);
    return empty;
}

uint32_t rbuf_bytes(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    return h->bytes.load(std::memory_order_acquire);
}

int32_t rbuf_has_drop(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    return h->drop_blocks.load(std::memory_order_relaxed) != 0;
}

uint64_t rbuf_get_drop_count(rbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    return h->drop_blocks.load(std::memory_order_relaxed);
}

int32_t rbuf_get_stat(rbuf *h, rbuf_stat *st)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    PL_CHK_ASSERT(st!=NULL, -1);
    os_mutex_lock(h->lock);
    st->write_bytes = h->write_bytes;
    st->read_bytes = h->read_bytes;
    st->drop_bytes = h->drop_bytes;
    st->write_blocks = h->write_blocks;
    st->read_calls = h->read_calls;
    st->drop_blocks = h->drop_blocks.load(std::memory_order_relaxed);
    os_mutex_unlock(h->lock);
    return 0;
}

int32_t rbuf_read_imp(rbuf *h, void *dest, uint32_t len, int32_t mode, int32_t timeout_ms)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    auto *ctx = h;
    void *buf = dest;
    PL_CHK_ASSERT(buf!=NULL, -1);
    PL_CHK_ASSERT(mode >= RBUF_READ_RAW && mode <= RBUF_READ_MANY, -1);
    // The result is an int32: never hand out more than it can count (this
    // also keeps len+bs_byte below from wrapping).
    if (len > INT32_MAX) len = INT32_MAX;
    if (mode == RBUF_READ_RAW) PL_CHK_ASSERT(len>=ctx->BlockSize, -1);
    if (mode == RBUF_READ_ONE || mode == RBUF_READ_MANY)
        PL_CHK_ASSERT(len+ctx->bs_byte>=ctx->BlockSize, -1);

    if (mode != RBUF_READ_EACH && h->bytes.load(std::memory_order_acquire) == 0) {
        if (timeout_ms == 0) return 0;
        // Counted before bytes is looked at again (see rbuf_unlock). The
        // event may carry a signal of a block another reader already took,
        // hence the second wait.
        h->read_waiters.fetch_add(1, std::memory_order_seq_cst);
        int32_t r = 0;
        for (int i = 0; i < 2 && r >= 0 && h->bytes.load(std::memory_order_seq_cst) == 0; ++i)
            r = pcond_wait(h->readable, timeout_ms);
        h->read_waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (r < 0 || h->bytes.load(std::memory_order_acquire) == 0) return 0;
    }

    const uint32_t max_block = h->BlockSize - h->bs_byte;
    const uint32_t need = mode == RBUF_READ_RAW ? h->BlockSize : max_block;
    auto *out = static_cast<uint8_t *>(buf);
    auto fn = reinterpret_cast<rbuf_each_fn>(dest);
    uint32_t left = len;
    int32_t result = 0;

    // Blocks are taken a few at a time, the lock given up in between: a
    // long drain never holds up writers for longer than one chunk.
    constexpr uint32_t chunk = 16;
    bool count_call = true;
    for (bool more = true; more;) {
        more = false;
        uint32_t taken = 0;
        os_mutex_lock(h->lock);
        if (count_call) h->read_calls++;
        count_call = false;
        while (h->read_idx < h->write_idx) {
            if (mode != RBUF_READ_EACH && left < need) break;
            if (taken == chunk) {
                more = true;
                break;
            }
            const uint8_t *slot = slot_of(h, h->read_idx);
            h->read_idx++;
            uint32_t n = get_prefix(h, slot);
            if (n > max_block) n = max_block; // never past the slot
            h->read_bytes += n;
            uint32_t step = n;
            switch (mode) {
            case RBUF_READ_RAW:
                step = n + h->bs_byte;
                memcpy(out, slot, step);
                break;
            case RBUF_READ_EACH:
                fn(slot + h->bs_byte, n);
                break;
            default:
                memcpy(out, slot + h->bs_byte, n);
                break;
            }
            if (mode != RBUF_READ_EACH) {
                out += step;
                left -= step;
                result += int32_t(step);
            }
            h->queued--;
            h->bytes.fetch_sub(n, std::memory_order_acq_rel);
            taken++;
            if (mode == RBUF_READ_ONE) break;
        }
        os_mutex_unlock(h->lock);
        if (h->write_waiters.load(std::memory_order_seq_cst) > 0) pcond_signal(h->writable);
    }
    return result;
}

int32_t rbuf_read(rbuf *h, void *buf, uint32_t len)
{
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, 0);
}

int32_t rbuf_read_wait(rbuf *h, void *buf, uint32_t len, int32_t timeout_ms)
{
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, timeout_ms);
}

int32_t rbuf_read_raw(rbuf *h, void *buf, uint32_t len)
{
    return rbuf_read_imp(h, buf, len, RBUF_READ_RAW, 0);
}

int32_t rbuf_mread(rbuf *h, void *buf, uint32_t len)
{
    return rbuf_read_imp(h, buf, len, RBUF_READ_MANY, 0);
}

int32_t rbuf_mread_wait(rbuf *h, void *buf, uint32_t len, int32_t timeout_ms)
{
    return rbuf_read_imp(h, buf, len, RBUF_READ_MANY, timeout_ms);
}

int32_t rbuf_read_each(rbuf *h, rbuf_each_fn fn)
{
    const int32_t r = rbuf_read_imp(h, reinterpret_cast<void *>(fn), 0, RBUF_READ_EACH, 0);
    return r < 0 ? r : 0;
}

const uint8_t *rbuf_raw_next(rbuf_raw_iter *it, uint32_t *out)
{
    PL_CHK_ASSERT(it!=NULL && out!=NULL, nullptr);
    if (!it->buf || uint64_t(it->offset) + 2 > it->len) return nullptr;
    uint16_t n;
    memcpy(&n, it->buf + it->offset, 2);
    if (uint64_t(it->offset) + 2 + n > it->len) return nullptr;
    const uint8_t *p = it->buf + it->offset + 2;
    *out = n;
    it->offset += uint32_t(n) + 2;
    return p;
}
