// Block queue: a byte stream of pooled blocks between writer threads and one
// reader, with an end-of-data flag.
#pragma once

#include <cstdint>

struct qbuf;

// Item callback of the multi-block reads: called after each copy; true asks
// to stop after this block.
using qbuf_item_fn = bool (*)(const void *data, uint32_t len);
// Per-block function of qbuf_read_each (mode 2); its result is ignored.
using qbuf_each_fn = int32_t (*)(const void *data, uint32_t len);

// Read modes of qbuf_read_imp.
enum : int32_t {
    QBUF_MODE_RAW = 0,   // each block as its host-order uint32 length, then the data
    QBUF_MODE_ONE = 1,   // one block's data
    QBUF_MODE_EACH = 2,  // dest is a qbuf_each_fn called for every queued block
    QBUF_MODE_MULTI = 3, // as many blocks' data as fit
};

// max_bytes: limit of the queued data bytes; 0 = none. NULL on failure.
qbuf *qbuf_init(uint32_t max_bytes);
int32_t qbuf_exit(qbuf *h);
// Back to the empty, not-ended state for a new stream; neither side may be active.
int32_t qbuf_clear(qbuf *h);

void qbuf_set_eof(qbuf *h);
bool qbuf_is_eof(qbuf *h);
// The end test of a reader: true only when the writer had set eof before the
// queue was seen empty and no block is held back for a bigger buffer. A read
// that returns 0 is not the end by itself.
bool qbuf_is_end(qbuf *h);
uint32_t qbuf_bytes(qbuf *h);
// The length of the block a read held back for a bigger buffer, or -1
// when none is held (reader side).
int64_t qbuf_held_len(qbuf *h);
// No block queued (a held block is not counted).
bool qbuf_is_empty(qbuf *h);

// Appends a copy of the bytes as one block. With a byte limit the write waits
// up to timeout_ms (-1: no limit) for room: -1 at once when the block can
// never fit, or for timeout 0 without room; -2 when the deadline passed.
// -1 when memory is short. 0 on success.
int32_t qbuf_write_timeout(qbuf *h, const void *data, uint32_t len, int32_t timeout_ms);
int32_t qbuf_write(qbuf *h, const void *data, uint32_t len);

// The read core. A block that does not fit the rest of the buffer is held
// back for the next read (logged when it is the first block of the call).
// Returns the bytes copied (0 in mode 2); -1 for a NULL queue.
int32_t qbuf_read_imp(qbuf *h, void *dest, uint32_t len, int32_t mode, int32_t timeout_ms,
                      qbuf_item_fn item, uint8_t *stop);
int32_t qbuf_read(qbuf *h, void *buf, uint32_t len);
int32_t qbuf_read_wait(qbuf *h, void *buf, uint32_t len, int32_t timeout_ms);
int32_t qbuf_read_raw(qbuf *h, void *buf, uint32_t len);
int32_t qbuf_mread(qbuf *h, void *buf, uint32_t len);
int32_t qbuf_mread_wait2(qbuf *h, void *buf, uint32_t len, int32_t timeout_ms);
int32_t qbuf_mread_list(qbuf *h, void *buf, uint32_t len, qbuf_item_fn item, uint8_t *stop,
                        int32_t timeout_ms);
int32_t qbuf_read_each(qbuf *h, qbuf_each_fn fn);
