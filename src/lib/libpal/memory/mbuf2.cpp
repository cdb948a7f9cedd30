// Pool of equal blocks with one descriptor each.
#include "libpal/memory/mbuf2.h"

#include <new>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

namespace {

constexpr size_t round_up(size_t n, size_t a)
{
    return (n + a - 1) / a * a;
}

} // namespace

mbuf2_ctx *mbuf2_init(uint32_t all_size, uint32_t block_size)
{
    PL_CHK_ASSERT(all_size>2, nullptr);
    PL_CHK_ASSERT(block_size>0, nullptr);
    const uint64_t nblocks = (uint64_t(all_size) + block_size - 1) / block_size;
    // Header, descriptors and in-use flags share one zeroed allocation.
    const size_t desc_off = round_up(sizeof(mbuf2_ctx), alignof(mbuf2_desc));
    const size_t busy_off = desc_off + size_t(nblocks) * sizeof(mbuf2_desc);
    auto *data = static_cast<uint8_t *>(os_malloc(size_t(nblocks) * block_size));
    auto *mem = static_cast<uint8_t *>(os_malloc0(busy_off + size_t(nblocks)));
    if (!data || !mem) {
        os_free(data);
        os_free(mem);
        return nullptr;
    }
    auto *ctx = new (mem) mbuf2_ctx{};
    ctx->block_size = block_size;
    ctx->max_idx = all_size / block_size;
    ctx->data = data;
    ctx->nblocks = uint32_t(nblocks);
    ctx->blocks = reinterpret_cast<mbuf2_desc *>(mem + desc_off);
    ctx->busy = reinterpret_cast<std::atomic<uint8_t> *>(mem + busy_off);
    for (uint64_t i = 0; i < nblocks; ++i) {
        new (&ctx->blocks[i]) mbuf2_desc{};
        new (&ctx->busy[i]) std::atomic<uint8_t>(0);
    }
    return ctx;
}

int32_t mbuf2_exit(mbuf2_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    if (ctx->held.load(std::memory_order_acquire) != 0)
        log_warn("%u blocks still held at exit\n", ctx->held.load(std::memory_order_relaxed));
    os_free(ctx->data);
    ctx->~mbuf2_ctx();
    os_free(ctx);
    return 0;
}

int32_t mbuf2_reset(mbuf2_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    // Handing block 0 out again while a task of the last round still reads
    // it would mix two ranges' data in one digest.
    const uint32_t held = ctx->held.load(std::memory_order_acquire);
    if (held != 0) {
        log_error("%u blocks of the last round still in use\n", held);
        return -1;
    }
    ctx->alloc_idx = 0;
    return 0;
}

mbuf2_desc *mbuf2_get_block(mbuf2_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, nullptr);
    PL_CHK_ASSERT(ctx->alloc_idx<ctx->max_idx, nullptr);
    const uint32_t i = ctx->alloc_idx;
    if (ctx->busy[i].load(std::memory_order_acquire)) {
        log_error("block %u still in use\n", i);
        return nullptr;
    }
    ctx->busy[i].store(1, std::memory_order_relaxed);
    ctx->held.fetch_add(1, std::memory_order_acq_rel);
    mbuf2_desc *d = &ctx->blocks[i];
    d->data = ctx->data + size_t(i) * ctx->block_size;
    ctx->alloc_idx = i + 1;
    return d;
}

int32_t mbuf2_release_block(mbuf2_ctx *ctx, mbuf2_desc *desc)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, -1);
    PL_CHK_ASSERT(desc!=NULL, -1);
    if (desc < ctx->blocks || desc >= ctx->blocks + ctx->nblocks) {
        log_error("descriptor %p is not of this pool\n", static_cast<void *>(desc));
        return -1;
    }
    const size_t i = size_t(desc - ctx->blocks);
    uint8_t expected = 1;
    if (!ctx->busy[i].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        log_error("block %zu released twice\n", i);
        return -1;
    }
    ctx->held.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

uint32_t mbuf2_held(mbuf2_ctx *ctx)
{
    auto *h = ctx;
    PL_CHK_ASSERT(h!=NULL, 0);
    return ctx->held.load(std::memory_order_acquire);
}
