// Pool of equal blocks handed out in order, one descriptor per block, for
// engines that turn every block into a task of its own.
#pragma once

#include <atomic>
#include <cstdint>

struct mbuf2_desc {
    uint8_t *data;      // the block, set when it is handed out
    uintptr_t user[3];  // the caller's words (length, context ...)
};

struct mbuf2_ctx {
    uint32_t block_size;        // bytes of one block
    uint32_t max_idx;           // blocks that may be handed out
    uint32_t alloc_idx;         // next block to hand out
    uint8_t *data;              // block_size * ceil(all_size / block_size) bytes
    mbuf2_desc *blocks;         // one descriptor per storage block
    uint32_t nblocks;           // descriptors
    std::atomic<uint32_t> held; // blocks handed out and not yet released
    std::atomic<uint8_t> *busy; // per block: handed out and not yet released
};

mbuf2_ctx *mbuf2_init(uint32_t all_size, uint32_t block_size);
int32_t mbuf2_exit(mbuf2_ctx *ctx);
// Starts handing out from block 0 again; -1 while blocks are still held.
int32_t mbuf2_reset(mbuf2_ctx *ctx);
// The next block's descriptor; NULL when none is left or it is still held.
mbuf2_desc *mbuf2_get_block(mbuf2_ctx *ctx);
// Called by the task that received the block once it is done with it.
int32_t mbuf2_release_block(mbuf2_ctx *ctx, mbuf2_desc *desc);
// Blocks handed out and not yet released.
uint32_t mbuf2_held(mbuf2_ctx *ctx);
