// Block ring between one producer and one consumer thread.
#include "libpal/memory/mbuf.h"

#include <cstring>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"

namespace {

void mbuf_release_all(mbuf_ctx *ctx)
{
    os_mutex_free(ctx->lock);
    pcond_free(ctx->written);
    pcond_free(ctx->released);
    os_free(ctx->sizes);
    os_free(ctx->data);
    ctx->~mbuf_ctx();
    os_free(ctx);
}

} // namespace

mbuf_ctx *mbuf_init(uint32_t all_size, uint32_t block_size)
{
    PL_CHK_ASSERT(all_size>2, nullptr);
    PL_CHK_ASSERT(block_size>0, nullptr);
    os_unique<uint8_t> data(static_cast<uint8_t *>(os_malloc(all_size)));
    os_unique<void> mem(os_malloc0(sizeof(mbuf_ctx)));
    if (!data || !mem) return nullptr;
    const uint32_t max_blocks = all_size / block_size;
    if (max_blocks == 0) {
        log_error("max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    auto *ctx = new (mem.release()) mbuf_ctx{};
    ctx->all_size = all_size;
    ctx->block_size = block_size;
    ctx->max_blocks = max_blocks;
    ctx->data = data.release();
    ctx->sizes = static_cast<uint32_t *>(os_calloc(max_blocks, sizeof(uint32_t)));
    ctx->lock = mutex_malloc();
    ctx->written = pcond_new();
    ctx->released = pcond_new();
    if (!ctx->sizes || !ctx->lock || !ctx->written || !ctx->released) {
        mbuf_release_all(ctx);
        return nullptr;
    }
    return ctx;
}

int32_t mbuf_exit(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    mbuf_release_all(ctx);
    return 0;
}

int32_t mbuf_reset(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    // Under the lock, so that a polling consumer sees either the old range
    // or the new one, never a mix of the two.
    os_mutex_lock(ctx->lock);
    ctx->outstanding.store(0, std::memory_order_relaxed);
    ctx->read_count.store(0, std::memory_order_relaxed);
    ctx->write_count.store(0, std::memory_order_release);
    ctx->short_block = nullptr;
    ctx->short_size = 0;
    ctx->range++;
    pcond_reset(ctx->written);
    pcond_reset(ctx->released);
    os_mutex_unlock(ctx->lock);
    return 0;
}

uint8_t *mbuf_next_wblock(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, nullptr);
    // Only the producer raises write_count and outstanding; the consumer
    // only lowers outstanding, so a stale value errs on the safe side.
    const int32_t w = ctx->write_count.load(std::memory_order_acquire);
    const int32_t out = ctx->outstanding.load(std::memory_order_acquire);
    if (uint64_t(int64_t(out) + 1) > ctx->max_blocks || uint32_t(w) >= ctx->max_blocks)
        return nullptr;
    return ctx->data + size_t(w) * ctx->block_size;
}

void mbuf_alloc_unref(mbuf_ctx *ctx, uint32_t size)
{
    PL_CHK_ASSERT_VOID(ctx != nullptr);
    PL_CHK_ASSERT_VOID(size>0 && size<=ctx->block_size);
    os_mutex_lock(ctx->lock);
    const int32_t w = ctx->write_count.load(std::memory_order_relaxed);
    if (uint32_t(w) >= ctx->max_blocks) {
        // Nothing was handed out to fill: committing would run past the storage.
        os_mutex_unlock(ctx->lock);
        log_error("commit past the last block (write_count=%d)\n", w);
        return;
    }
    if (size < ctx->block_size) {
        ctx->short_block = ctx->data + size_t(w) * ctx->block_size;
        ctx->short_size = size;
    }
    // Each block keeps its own size: blocks written with mbuf_write may all
    // be short, and a later short block must not change an earlier one's.
    ctx->sizes[w] = size;
    ctx->outstanding.fetch_add(1, std::memory_order_acq_rel);
    // Publishes the block's bytes to the consumer.
    ctx->write_count.store(w + 1, std::memory_order_release);
    os_mutex_unlock(ctx->lock);
    pcond_signal(ctx->written);
}

int32_t mbuf_write(mbuf_ctx *ctx, const void *block, uint32_t size)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    PL_CHK_ASSERT(block!=NULL, -1);
    PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
    uint8_t *p = mbuf_next_wblock(ctx);
    if (!p) return -1;
    memcpy(p, block, size);
    mbuf_alloc_unref(ctx, size);
    return 0;
}

int32_t mbuf_is_full(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(ctx->lock);
    const int32_t full =
        int64_t(ctx->outstanding.load(std::memory_order_relaxed)) + 1 > int64_t(ctx->max_blocks);
    os_mutex_unlock(ctx->lock);
    return full;
}

int32_t mbuf_write_wait(mbuf_ctx *ctx, const void *block, uint32_t size, int32_t timeout_ms)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    for (int i = 0; mbuf_is_full(ctx); ++i) {
        if (i == 2) return -1;
        pcond_wait(ctx->released, timeout_ms);
    }
    return mbuf_write(ctx, block, size);
}

int32_t mbuf_all_read(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(ctx->lock);
    const int32_t done = ctx->read_count.load(std::memory_order_relaxed) >=
                         ctx->write_count.load(std::memory_order_relaxed);
    os_mutex_unlock(ctx->lock);
    return done;
}

int32_t mbuf_wait_all_read(mbuf_ctx *ctx, int32_t timeout_ms)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    if (mbuf_all_read(ctx) == 1) return 1;
    pcond_wait(ctx->released, timeout_ms);
    return mbuf_all_read(ctx);
}

uint8_t *mbuf_peek_rblock(mbuf_ctx *ctx, uint32_t *size)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, nullptr);
    PL_CHK_ASSERT(size!=NULL, nullptr);
    // The counts and the short-block fields are read as one snapshot, so a
    // reset running at the same time cannot pair a stale count with a new range.
    os_mutex_lock(ctx->lock);
    const int32_t r = ctx->read_count.load(std::memory_order_relaxed);
    uint8_t *p = nullptr;
    if (r < ctx->write_count.load(std::memory_order_relaxed)) {
        p = ctx->data + size_t(r) * ctx->block_size;
        *size = ctx->sizes[r];
        ctx->peek_range = ctx->range;
    }
    os_mutex_unlock(ctx->lock);
    return p;
}

int32_t mbuf_release_rblock(mbuf_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    os_mutex_lock(ctx->lock);
    const int32_t r = ctx->read_count.load(std::memory_order_relaxed);
    // A block peeked before a reset belongs to a range that is gone, and a
    // block that was never committed cannot be released.
    const int32_t w = ctx->write_count.load(std::memory_order_relaxed);
    const bool ok = ctx->peek_range == ctx->range && r < w;
    bool wake = false;
    if (ok) {
        const int32_t out = ctx->outstanding.fetch_sub(1, std::memory_order_acq_rel);
        ctx->read_count.store(r + 1, std::memory_order_release);
        // The producer waits for one of two things: every block read, or
        // room in a full ring. Waking it for any other release would cost a
        // context switch per block on the digest path.
        wake = r + 1 >= w || uint32_t(out) >= ctx->max_blocks;
    }
    os_mutex_unlock(ctx->lock);
    if (!ok) {
        log_warn("release without a committed block of this range (read_count=%d)\n", r);
        return -1;
    }
    if (wake) pcond_signal(ctx->released);
    return 0;
}

uint8_t *mbuf_wait_rblock(mbuf_ctx *ctx, uint32_t *size, int32_t timeout_ms)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, nullptr);
    if (uint8_t *p = mbuf_peek_rblock(ctx, size)) return p;
    // Every commit signals written: a consumer that has caught up wakes as
    // soon as the next block is there.
    pcond_wait(ctx->written, timeout_ms);
    return mbuf_peek_rblock(ctx, size);
}

int32_t mbuf_read_wait(mbuf_ctx *ctx, void *buf, uint32_t len, int32_t timeout_ms)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    PL_CHK_ASSERT(buf!=NULL, -1);
    PL_CHK_ASSERT(len>=ctx->block_size, -1);
    uint32_t size = 0;
    uint8_t *p = mbuf_wait_rblock(ctx, &size, timeout_ms);
    if (!p) return 0;
    memcpy(buf, p, size);
    if (mbuf_release_rblock(ctx) < 0) return 0;
    return int32_t(size);
}
