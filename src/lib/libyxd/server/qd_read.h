// The data requests read (12), pread (29), write (13) and pwrite (30), and
// the per-user transfer-rate limiter.
#pragma once

#include <cstddef>
#include <cstdint>

struct qd_ctx;

// The largest "len" of a read or write: the largest multiple of 64 KiB
// whose packed bound, with every other field of the reply (an error text
// of 4096 bytes included), fits one message. A write's packed data may be
// small, so the cap holds for writes too.
constexpr int32_t QD_RW_MAX = 0x1000000 - 0x20000;

// Plain replies of at least this many bytes from a local regular file are
// sized by the file's length just before they go out: on plain TCP and
// under TLS whose records the kernel makes the data goes from the page cache
// to the socket without a copy into the reply; on other connections it is
// read in slices of QD_REPLY_SLICE bytes, each sent while it is still in the
// processor's cache. A handle whose file was seen to shrink under such a
// reply has its later replies read whole before they are sized.
constexpr int32_t QD_ZERO_COPY_MIN = 0x10000;
constexpr size_t QD_REPLY_SLICE = 0x80000;
// Replies sent from the page cache of at least this many bytes hold their
// last byte back until the file is seen to still hold their range; smaller
// ones, briefly on the way, go out in one call after their head.
constexpr size_t QD_REPLY_CHECKED_MIN = 0x80000;
// Test seam: sends plain replies from the file where it can (true, the
// default) or always reads the whole data first; returns the previous choice.
bool qd_read_set_zero_copy(bool on);
// Plain replies sent from the file since the process began.
uint64_t qd_read_zero_copy_replies();
// Of those, the replies sent from the file under TLS (the kernel's TLS).
uint64_t qd_read_tls_file_replies();
// Replies sent from a file (or in slices) left unfinished because the file
// shrank under them (the session's connection then ends; see srv_read_redo).
uint64_t qd_read_cut_replies();

// Before the last reply goes out once more: a plain read reply whose data
// went from the file without entering the reply buffer gets its data read
// again from the same file and position (a shorter read where the file
// shrank since, an error reply where it fails). Other replies are left as
// they are. 0, or -1 when no reply could be built.
int32_t srv_read_redo(qd_ctx *ctx);

int32_t srv_read(qd_ctx *ctx);
int32_t srv_pread(qd_ctx *ctx);
int32_t srv_write(qd_ctx *ctx);
int32_t srv_pwrite(qd_ctx *ctx);

// After a transfer of `bytes` (packed) in a direction (1: to the client,
// limited by upload_max_rate; 0: from it, by download_max_rate), sleeps so
// that the user's rate stays between the limit and twice the limit. The
// interval since the session's previous limited transfer is measured in
// microseconds; the sleep runs in slices and ends early on the session's
// stop request. Returns the microseconds slept.
uint64_t srv_rate_limit(qd_ctx *ctx, uint64_t bytes, int32_t direction);

// The limiter's clock and sleep are libpal's clock source (pl_clock_us,
// pl_clock_sleep_us).
// The slice of an interruptible sleep (µs).
constexpr uint64_t QD_RATE_SLICE_US = 50000;
