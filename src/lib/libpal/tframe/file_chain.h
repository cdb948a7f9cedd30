// Chained reads and writes: many small ranges that share one base offset
// travel in one request (file_chain_buf) and come back in one reply, so
// scattered ranges of a remote file cost one round trip. This holds the
// buffer format, the routines that serve such requests on a handle, the
// copy engine that builds them from a list of ranges, and a rate limiter.
//
// Request, little-endian: int64 base, then entries to its end. Read entry:
// int32 offset relative to the base (signed), uint32 length. Write entry:
// the same and length bytes of data. Read reply: per entry uint32 count and
// count bytes, ending after the first short entry. Write reply: per entry
// uint32 count, ending the same way.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct mem_diff_ctx;

// ---- serving -----------------------------------------------------------------

using file_chain_pread_proc = int32_t (*)(void *handle, void *buf, uint32_t len, int64_t off);
using file_chain_pwrite_proc = int32_t (*)(void *handle, const void *buf, uint32_t len,
                                           int64_t off);
using file_chain_vperror_proc = void (*)(void *handle, errp *e);

// How the chain reaches the handle; every slot is required. pread and
// pwrite move up to len bytes at off: the count, short only at the end of
// the data, or -1 with the cause kept by the handle, which vperror then
// copies into the caller's record.
struct file_chain_ops {
    file_chain_pread_proc pread;
    file_chain_pwrite_proc pwrite;
    file_chain_vperror_proc vperror; // copies the handle's last error into a record
};

// Serve a read or write request on a handle: the reply length, or -1 with
// the record (when given) filled. Nothing is written past the reply buffer,
// and nothing after a failing entry runs. NULL ops are refused
// (VERR_INVALID_PARAMETER).
int32_t file_chain_cpread_buf(void *handle, const file_chain_ops *ops, const void *req,
                              uint32_t req_len, void *reply, uint32_t reply_size, errp *e);
int32_t file_chain_cpwrite_buf(void *handle, const file_chain_ops *ops, const void *req,
                               uint32_t req_len, void *reply, uint32_t reply_size, errp *e);

// ---- rate limit --------------------------------------------------------------------

struct rate_limit {
    uint64_t start; // os_clock_ms of the start
    int64_t limit;  // bytes per second; 0: none
    uint64_t bytes; // moved since the start
};

void rate_limit_init(rate_limit *r, int64_t bytes_per_second);
void rate_limit_reset(rate_limit *r);
// Counts bytes just moved and sleeps until the average since the start is
// back at the limit: max(0, bytes / limit - elapsed), in milliseconds. Runs
// on libpal's clock source (pl_clock_*).
void rate_limit_wait(rate_limit *r, uint64_t bytes);

// ---- copy engine ------------------------------------------------------------------

struct file_chain_range {
    int32_t offset; // relative to the base
    uint32_t length;
    uint32_t rlen; // bytes read
    uint32_t wlen; // bytes written
    uint8_t *data; // length bytes
};

struct file_chain_side {
    uint8_t *req;   // request buffer, block_size bytes
    uint8_t *reply; // reply buffer, block_size bytes
    int64_t base;
    void *handle; // of the current pass
    // The batch being built.
    uint32_t req_len;
    uint32_t reply_expect;
    uint32_t first; // index of its first range
    uint32_t count; // ranges in it
    // The failing operation, for on_error.
    const char *op;
    int32_t dir; // 1 read, 0 write
    int64_t op_off;
    // Counters over all passes.
    uint64_t read_budget, read_requested, write_budget, write_requested;
    uint64_t bytes_read, bytes_written;
    // This pass.
    uint64_t pass_read, pass_written;
    // The ranges.
    file_chain_range *ranges;
    uint32_t nranges;
    uint32_t cap;
};

struct file_chain;
using file_chain_cp_proc = int32_t (*)(void *handle, const void *req, uint32_t req_len, void *reply,
                                       uint32_t reply_size);
using file_chain_progress_proc = int32_t (*)(file_chain *fc, file_chain_side *side);
using file_chain_error_proc = void (*)(file_chain *fc, file_chain_side *side);

constexpr uint32_t FILE_CHAIN_MIN_BLOCK = 64;

struct file_chain {
    uint8_t two_sides;    // side B exists
    uint8_t simulate;     // nothing is read or written; only lengths move
    uint8_t chain_reads;  // batch small ranges into chain-read requests
    uint8_t chain_writes; // batch small ranges into chain-write requests
    file_chain_pread_proc pread;
    file_chain_pwrite_proc pwrite;
    file_chain_cp_proc cpread;
    file_chain_cp_proc cpwrite;
    file_chain_progress_proc progress; // non-zero stops the pass (with 0)
    file_chain_error_proc on_error;
    uint32_t block_size; // piece size and size of each request and reply buffer
    int32_t rate;        // bytes per second of piece transfers; 0: none
    int32_t stop;        // last result of progress
    int32_t error;       // code a failed pass returns (-1 when 0)
    int32_t pending_off; // the range being collected by file_chain_add
    uint32_t pending_len;
    file_chain_side *a;
    file_chain_side *b;
    void *user; // the caller's
};

// Sides with their buffers; 0, or -1 (block_size below FILE_CHAIN_MIN_BLOCK
// or no memory).
int32_t file_chain_sides_new(file_chain *fc);
void file_chain_sides_free(file_chain *fc);
void file_chain_begin(file_chain *fc);
// Collects a range; length 0 ends the collection and sorts each side's
// ranges by length. 0, or -1 without memory.
int32_t file_chain_add(file_chain *fc, int32_t offset, uint32_t length);
// Read pass on side A (B): 0, or the engine's error code (-1 when none);
// *out (when given) gets the bytes read in the pass.
int32_t file_chain_pread(void *handle, file_chain *fc, int64_t base, uint64_t *out);
int32_t file_chain_pread2(void *handle, file_chain *fc, int64_t base, uint64_t *out);
// Write pass on side A: each range's bytes read are written.
int32_t file_chain_pwrite(void *handle, file_chain *fc, int64_t base, uint64_t *out);
// Compares side A's data with what side B read, range by range at their
// absolute offsets; a range B read short counts as different. 0, or the
// first error (MDIFF_ST_LENGTH for a length mismatch).
int32_t file_chain_cmp(file_chain *fc, mem_diff_ctx *diff);
void file_chain_buf_dump(file_chain *fc, int32_t side);
void file_chain_end(file_chain *fc);
