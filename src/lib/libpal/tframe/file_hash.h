// File hashing engine: several digests of one file at once, range after
// range, with the running state as text so that a job survives a broken
// session.
//
// Whole-file algorithms digest the bytes in file order on one hashing
// thread ("hash_cal"); the per-block ("p") forms digest every block by itself,
// list the block digests of the last range and keep an order-independent
// sum of them, so a job of per-block forms only runs on a thread pool.
// The caller's thread reads blocks into a bounded window of a few blocks and
// waits for free ones; memory never grows with the range a client asks for.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/os/os_thread.h"

struct str_vector;
struct thread_pool;

// Algorithm bits.
enum : uint32_t {
    FILE_HASH_CRC32C = 0x1000,
    FILE_HASH_MD5 = 0x1,
    FILE_HASH_SHA1 = 0x2,
    FILE_HASH_SHA256 = 0x10,
    FILE_HASH_SHA512 = 0x40,
    FILE_HASH_SM3 = 0x100,
    FILE_HASH_XXH3 = 0x400,
    FILE_HASH_PMD5 = 0x4,
    FILE_HASH_PSHA1 = 0x8,
    FILE_HASH_PSHA256 = 0x20,
    FILE_HASH_PSHA512 = 0x80,
    FILE_HASH_PSM3 = 0x200,
    FILE_HASH_PXXH3 = 0x800,
    FILE_HASH_WHOLE = 0x1553, // the seven whole-file algorithms
    FILE_HASH_BLOCK = 0x0AAC, // the six per-block forms
    FILE_HASH_ALL = 0x1FFF,
};

// Limits on what a client may choose.
constexpr uint32_t FILE_HASH_MAX_BLOCK = 64u << 20; // block size and read-ahead size
constexpr uint32_t FILE_HASH_MAX_RECORDS = 65536;   // blocks per range with a per-block form
constexpr int32_t FILE_HASH_DEFAULT_TIMEOUT = 120000;
constexpr uint32_t FILE_HASH_DEFAULT_READ_AHEAD = 0x200000;

// Positioned read: bytes read, 0 at the end, negative on error.
using file_hash_read_proc = int32_t (*)(void *file, void *buf, uint32_t len, uint64_t off);
// Fills the record after a failure of a caller's read procedure.
using file_hash_error_proc = void (*)(void *file, errp *e);

struct file_hash_param {
    uint32_t flags;               // algorithm bits
    void *file;                   // handed to the read procedure (an os_file by default)
    file_hash_read_proc read;     // NULL: os_file_pread
    file_hash_error_proc vperror; // required with a read procedure
    int32_t timeout;              // ms a range may take; 0: 120000, negative: no limit
    int64_t file_size;            // end limit of the read-ahead; 0: none; negative refused
    uint32_t read_ahead;          // reader's buffer; 0: 2 MiB
    uint32_t block_size;          // 1 .. FILE_HASH_MAX_BLOCK
    uint32_t block_count;         // blocks per range; 0: from the first range
    uint8_t parallel;             // ask for the pool (only without whole-file algorithms)
    const char *saved;            // state text of file_hash_get_ctx, or NULL
    thread_pool *pool;            // borrowed pool (not stopped at close), or NULL
    const os_thread_attr *attr;   // attribute pair for the threads, or NULL
};

// Read-ahead reader: turns many small sequential reads into large ones.
struct file_hash_reader {
    uint32_t size; // buffer size
    uint8_t *buf;
    uint32_t pos;     // read position in the buffer
    uint32_t held;    // bytes held (0: empty)
    uint64_t limit;   // end limit (0: none)
    uint64_t buf_off; // file offset of the buffer
    void *file;
    file_hash_read_proc read;
};

file_hash_reader *file_hash_reader_new(const file_hash_param *p);
// Bytes served, 0 at the end, or the read procedure's negative result.
int32_t file_hash_reader_read(file_hash_reader *r, void *buf, uint32_t len, uint64_t off);
void file_hash_reader_reset(file_hash_reader *r);
void file_hash_reader_free(file_hash_reader *r);

struct file_hash;

// NULL with the record filled: -37 for unknown bits, -2 for bad sizes,
// limits or a saved state that does not load for every selected
// algorithm, -8 without memory.
file_hash *file_hash_open(const file_hash_param *p, errp *e);
// Hashes [offset, offset + length). 0, or -1 with the record filled (-2 bad
// range, -40 time-out, -110 nothing to read, -79 after an earlier range
// failed part way, or the read error). A range that ends at the end of the
// file is a success.
int32_t file_hash_cal_thread_pool(file_hash *h, uint64_t offset, uint32_t length);
// The running state of every selected algorithm, one line each; 0, or -1
// (out emptied) when it does not fit.
int32_t file_hash_get_ctx(file_hash *h, char *out, uint32_t size);
// Block digests of the last range per selected per-block form, then the
// listings are rewound (out NULL: only rewound). 0, or -1 when it does not fit.
int32_t file_hash_get_records(file_hash *h, char *out, uint32_t size);
// Final digest of the first selected algorithm that is also in alg; the
// running state is left as it was. 0, or -1.
int32_t file_hash_final(file_hash *h, uint32_t alg, void *out, uint32_t size);
// Puts a state text into an open context, all of it or nothing: 0, or -1
// with -2 in the record. "" restarts every algorithm.
int32_t file_hash_set_ctx(file_hash *h, const char *state);
// Waits until no block of this context is being hashed, then frees it.
void file_hash_close(file_hash *h);

// Names of the set bits in table order joined by "|" (per-thread text).
const char *file_hash_flags_str(uint32_t flags);
// Bits of a ","-separated list of names (unknown ones skipped); -1 when none.
int32_t file_hash_flags_parse(const char *text);
// Splits the part of a result line after its first blank at "|"; -1 without a blank.
int32_t file_hash_split_record(char *line, str_vector *out);

// Digest length of one algorithm bit, 0 for anything else.
uint32_t file_hash_digest_len(uint32_t alg);
