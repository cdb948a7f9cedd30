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
// sent from the file, their "len" learned from the file just before their
// head goes out, so that a range the file no longer holds (another writer
// cut it) gets a short reply with the bytes there:
// - on plain TCP, a range whose pages fit the session's pipe
//   (QD_REPLY_PIPE_SIZE) is spliced from the page cache into the pipe,
//   whose count is the length, and from the pipe to the socket after the
//   head; from then on no cut can shorten it;
// - on plain TCP beyond that, and under TLS whose records the kernel makes,
//   an fstat sizes the reply and sendfile sends the data;
// - on other connections the data is read in slices of QD_REPLY_SLICE
//   bytes, each sent while it is still in the processor's cache, the first
//   one read before the head (a reply of one slice is read whole first).
// Once the head is out, a file cut under the data leaves the frame
// unfinished (nothing honest completes it): the session ends, a client that
// resumes gets the reply read again (srv_read_redo), and the handle's later
// replies are read into the reply first. Smaller replies, and those of
// other files and devices, are read into the reply first.
constexpr int32_t QD_FROM_FILE_MIN = 0x10000;
// The pipe holds any range of 64 KiB (17 pages) and a little more; ranges
// of 1 MiB went out slower through a pipe of their size than by sendfile.
constexpr size_t QD_REPLY_PIPE_SIZE = 0x20000;
constexpr size_t QD_REPLY_SLICE = 0x80000;
// Replies sent from the page cache (through the pipe or by sendfile) of at
// least this many bytes hold their last byte back until the file is seen to
// still hold their range (a cut zeroes the rest of its block in place, in
// pages that may still be on the way); smaller ones, briefly on the way, go
// out in one call after their head.
constexpr size_t QD_REPLY_CHECKED_MIN = 0x80000;
// Test seam: sends plain replies from the file where it can (true, the
// default) or always reads them into the reply first; returns the previous
// choice.
bool qd_read_set_from_file(bool on);
// Plain replies whose data went from the file as they went out (not read
// whole into the reply first), since the process began.
uint64_t qd_read_file_replies();
// Of those, the replies that went through a session's pipe.
uint64_t qd_read_pipe_replies();
// Of those, the replies sent from the file under TLS (the kernel's TLS).
uint64_t qd_read_tls_file_replies();
// Replies sent from the file left unfinished because another writer cut the
// file under them (the session's connection then ends; see srv_read_redo).
uint64_t qd_read_cut_replies();

// Before the last reply goes out once more: a plain read reply whose data
// went from the file without entering the reply buffer gets its data read
// again from the same file and position (a shorter read where the file
// shrank since, an error reply where it fails). Other replies are left as
// they are. 0, or -1 when no reply could be built.
int32_t srv_read_redo(qd_ctx *ctx);
// Releases what the read replies of a session hold (its pipe).
void srv_read_free(qd_ctx *ctx);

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
