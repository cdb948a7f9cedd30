// Byte-count engine: how often each of the 256 byte values occurs in a file
// or device, range after range, so that a client can judge a disk's
// contents without reading it. Reading runs on the caller's thread, counting
// beside it on one counting thread or on a thread pool; the counts of an
// earlier run can be loaded to resume a job.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/os/os_thread.h"

struct str_buf;

constexpr uint32_t FILE_BCOUNT_DEFAULT_BLOCK = 0x200000;
constexpr uint32_t FILE_BCOUNT_MAX_BLOCK = 64u << 20;
constexpr int32_t FILE_BCOUNT_DEFAULT_TIMEOUT = 120000;
// The counts as text at their longest: 256 x 16 digits and 255 commas.
constexpr uint32_t FILE_BCOUNT_TEXT_MAX = 256 * 17;

// Positioned read: bytes read, 0 at the end, negative on error.
using file_bcount_read_proc = int32_t (*)(void *handle, void *buf, uint32_t len, int64_t off);
// Copies the handle's error into the record after a failed read.
using file_bcount_error_proc = void (*)(void *handle, errp *e);

struct file_bcount_param {
    void *reserved0;                 // not used by this engine
    void *handle;                    // handed to pread (an os_file by default)
    file_bcount_read_proc pread;     // NULL: os_file_pread
    file_bcount_error_proc vperror;  // required with pread
    int32_t timeout_ms;              // ms a range may take; 0: 120000, negative: no limit
    void *reserved1;                 // not used
    uint32_t block_size;             // bytes per read; 0: 2 MiB; at most FILE_BCOUNT_MAX_BLOCK
    uint8_t use_pool;                // 1: count on a pool, 0: on one counting thread
    const char *saved;               // counts of an earlier run, or NULL
    const os_thread_attr *pool_attr; // handed to the threads, or NULL
};

// Counts with their total.
struct file_bcount_table {
    uint64_t counts[256];
    uint64_t total;
};

struct file_bcount;

// NULL with the record filled: -2 for a bad block size or a saved text that
// is not exactly 256 hexadecimal numbers, -8 without memory or pool.
file_bcount *file_bcount_open(const file_bcount_param *p, errp *e);
// Counts [offset, offset + length) into the running counts. 0, or -1 with
// the record filled (-110 nothing to read at offset, -40 time-out, -79
// after an earlier time-out, -2 bad range, or the read error). A range that
// runs past the end of the file stops there and succeeds.
int32_t file_bcount_cal_thread_pool(file_bcount *c, int64_t offset, uint32_t length);
// The counts as 256 "%llx" joined by ","; 0, or -1 (out emptied) when they
// do not fit.
int32_t file_bcount_get_text(file_bcount *c, char *out, uint32_t size);
// Waits until no block of this context is being counted, then frees it; 0.
int32_t file_bcount_close(file_bcount *c);

// A table of counts and percentages as text (str_buf_free), or NULL.
str_buf *file_bcount_table_text(const file_bcount_table *t);
// The table of a counts text; NULL unless it holds 256 hexadecimal numbers.
str_buf *file_bcount_text_table(const char *text);
// Counts, total and percentages of a counts text; pct[256] is the smallest
// percentage, pct[257] the largest, pct[258] the largest of byte values 1
// to 255. 0, or -1 unless the text holds 256 hexadecimal numbers.
int32_t file_bcount_text_stats(const char *text, file_bcount_table *out, double pct[259]);
// Counts a whole file in steps of step bytes (thread mode); the total is the
// file size. 0, or -1 when it cannot be opened or counted.
int32_t file_bcount_file(const char *path, uint32_t step, file_bcount_table *out, double pct[259]);
