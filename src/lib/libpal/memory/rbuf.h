// Ring of equal slots, each holding one length-prefixed block. Writers never
// wait: a full ring drops its oldest block. Readers take blocks singly, as
// many as fit, raw with their prefixes, or through a callback.
#pragma once

#include <atomic>
#include <cstdint>

struct os_mutex;
struct pcond;

struct rbuf {
    uint32_t all_size;     // bytes of the slot storage
    uint32_t BlockSize;    // slot size: largest block plus the length prefix
    uint32_t queued;       // slots holding unread blocks
    uint32_t MaxQueueSize; // number of slots
    uint8_t *data;         // the slot storage
    uint64_t read_idx;     // slots consumed (read or dropped)
    uint64_t write_idx;    // slots filled
    uint64_t write_bytes;
    uint64_t write_blocks;
    uint64_t read_bytes;
    uint64_t read_calls;
    uint64_t drop_bytes;
    std::atomic<uint64_t> drop_blocks; // read without the lock
    std::atomic<uint32_t> bytes;       // payload bytes queued; read without the lock
    os_mutex *lock;
    pcond *readable;
    pcond *writable;
    uint8_t wide;     // 1 with 4-byte length prefixes
    uint32_t bs_byte; // prefix size: 2 or 4
    uint32_t pending; // size reserved by rbuf_alloc_lock, published by rbuf_unlock
    // Threads waiting on readable / writable: a write or read signals the
    // event only when someone waits, so that the common case costs no wake.
    std::atomic<int32_t> read_waiters;
    std::atomic<int32_t> write_waiters;
};

struct rbuf_stat {
    uint64_t write_bytes;
    uint64_t read_bytes;
    uint64_t drop_bytes;
    uint64_t write_blocks;
    uint64_t read_calls;
    uint64_t drop_blocks;
};

// Cursor over the output of rbuf_read_raw on a ring with 2-byte prefixes.
struct rbuf_raw_iter {
    const uint8_t *buf;
    uint32_t len;
    uint32_t offset;
};

// Read modes of rbuf_read_imp.
enum : int32_t {
    RBUF_READ_RAW = 0,  // blocks with their prefixes
    RBUF_READ_ONE = 1,  // one block
    RBUF_READ_EACH = 2, // the callback for every queued block, under the ring's lock
    RBUF_READ_MANY = 3, // as many blocks as fit, back to back
};

// Callback of rbuf_read_each; it must not call the ring.
using rbuf_each_fn = void (*)(const uint8_t *payload, uint32_t len);

rbuf *rbuf_init(uint32_t all_size, uint32_t block_size);
int32_t rbuf_exit(rbuf *h);
int32_t rbuf_clear(rbuf *h);

// Reserves the next slot and returns where the block's size bytes go; the
// ring stays locked until rbuf_unlock, which publishes the block.
uint8_t *rbuf_alloc_lock(rbuf *h, uint32_t size);
int32_t rbuf_unlock(rbuf *h);

int32_t rbuf_write(rbuf *h, const void *block, uint32_t size);
// 0, -1, or -2 when the ring stayed full for the time-out.
int32_t rbuf_write_wait(rbuf *h, const void *block, uint32_t size, int32_t timeout_ms);
int32_t rbuf_is_full(rbuf *h);
int32_t rbuf_is_empty(rbuf *h);
uint32_t rbuf_bytes(rbuf *h);
int32_t rbuf_has_drop(rbuf *h);
uint64_t rbuf_get_drop_count(rbuf *h);
int32_t rbuf_get_stat(rbuf *h, rbuf_stat *st);

// dest is a buffer of len bytes, or an rbuf_each_fn in RBUF_READ_EACH.
// Bytes copied; 0 in RBUF_READ_EACH and when nothing came; -1 on a bad argument.
int32_t rbuf_read_imp(rbuf *h, void *dest, uint32_t len, int32_t mode, int32_t timeout_ms);
int32_t rbuf_read(rbuf *h, void *buf, uint32_t len);
int32_t rbuf_read_wait(rbuf *h, void *buf, uint32_t len, int32_t timeout_ms);
int32_t rbuf_read_raw(rbuf *h, void *buf, uint32_t len);
int32_t rbuf_mread(rbuf *h, void *buf, uint32_t len);
int32_t rbuf_mread_wait(rbuf *h, void *buf, uint32_t len, int32_t timeout_ms);
int32_t rbuf_read_each(rbuf *h, rbuf_each_fn fn);

// Next block of a raw read's output, its length in *out; NULL at the end or
// at a record that runs past it.
const uint8_t *rbuf_raw_next(rbuf_raw_iter *it, uint32_t *out);
