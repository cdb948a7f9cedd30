// Block ring that hands the blocks of one range from one producer thread to
// one consumer thread, in order, without copying them.
#pragma once

#include <atomic>
#include <cstdint>

struct os_mutex;
struct pcond;

struct mbuf_ctx {
    uint32_t all_size;                // bytes of the storage
    uint32_t block_size;              // bytes of one block
    std::atomic<int32_t> outstanding; // committed and not yet released
    uint32_t max_blocks;              // all_size / block_size
    uint8_t *data;                    // the storage, not zeroed
    uint8_t *short_block;             // the short block of this range, or NULL
    uint32_t short_size;              // its size
    uint32_t *sizes;                  // committed size of every block of the range
    std::atomic<int32_t> read_count;  // released in this range
    std::atomic<int32_t> write_count; // committed in this range
    os_mutex *lock;                   // guards the counts and the short-block fields
    pcond *written;                   // signalled after every commit
    pcond *released;                  // signalled after every release
    uint32_t range;                   // ranges started so far, under the lock
    uint32_t peek_range;              // range of the block the consumer last peeked
};

mbuf_ctx *mbuf_init(uint32_t all_size, uint32_t block_size);
int32_t mbuf_exit(mbuf_ctx *ctx);
// Starts a new range (producer).
int32_t mbuf_reset(mbuf_ctx *ctx);

// Producer side.
uint8_t *mbuf_next_wblock(mbuf_ctx *ctx);
// Commits the block just filled through mbuf_next_wblock.
void mbuf_alloc_unref(mbuf_ctx *ctx, uint32_t size);
int32_t mbuf_write(mbuf_ctx *ctx, const void *block, uint32_t size);
int32_t mbuf_is_full(mbuf_ctx *ctx);
int32_t mbuf_write_wait(mbuf_ctx *ctx, const void *block, uint32_t size, int32_t timeout_ms);
int32_t mbuf_all_read(mbuf_ctx *ctx);
int32_t mbuf_wait_all_read(mbuf_ctx *ctx, int32_t timeout_ms);

// Consumer side.
uint8_t *mbuf_peek_rblock(mbuf_ctx *ctx, uint32_t *size);
int32_t mbuf_release_rblock(mbuf_ctx *ctx);
// Waits up to the time-out for a committed block; NULL when none is unread.
uint8_t *mbuf_wait_rblock(mbuf_ctx *ctx, uint32_t *size, int32_t timeout_ms);
// Copies the next block into buf and releases it: its size, or 0.
int32_t mbuf_read_wait(mbuf_ctx *ctx, void *buf, uint32_t len, int32_t timeout_ms);
