// The data requests read (12), pread (29), write (13) and pwrite (30), and
// the per-user transfer-rate limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct qd_ctx;

// The largest "len" of a read or write: the largest multiple of 64 KiB
// whose packed bound, with every other field of the reply (an error text
// of 4096 bytes included), fits one message. A write's packed data may be
// small, so the cap holds for writes too.
constexpr int32_t QD_RW_MAX = 0x1000000 - 0x20000;

// How a plain reply's data goes out (the codec's replies are always packed
// from a read into the packer's buffer):
// - zero_copy: from the page cache to the socket by sendfile after the
//   head (plain TCP, or TLS whose records the kernel makes), no copy on the
//   way. Only under the handle's read lease (qd_lease.h), so that no one
//   opens the file for writing or cuts it while its pages are on their way
//   to the client: a cut zeroes the rest of its block in place, in pages a
//   reply still references until the client has read them. For replies
//   from QD_FROM_FILE_MIN bytes of a local regular file opened read-only,
//   to a client whose pace (the time between the session's last plain reply
//   and its next read request) reads them within QD_ZERO_COPY_DRAIN_MS, and
//   which was not found reading slowly when a lease was given up: a writer
//   that breaks the lease waits until the client has read them.
// - slices: past QD_READ_WHOLE_MAX bytes of a local regular file, read
//   QD_REPLY_SLICE bytes at a time as the reply goes out, each slice while
//   it is still in the processor's cache; the first one, read before the
//   head, sizes the reply. A slice that finds the file cut shorter than the
//   head promised leaves the frame unfinished (nothing honest completes
//   it): the session ends, a client that resumes gets the reply read again
//   (srv_read_redo), and the handle's later replies are read whole.
// - read_whole: read into the reply, then sent, so that no cut meets it on
//   its way: every other reply (small ones, devices, files that are no
//   local regular file, read-write handles, files that another program has
//   open for writing, clients that read slowly).
// A read of a local file keeps only the bytes the file still holds just
// after it, so that a cut racing it leaves no zeros in a reply.
enum class qd_reply_way : uint8_t { read_whole, slices, zero_copy };

// What the choice of a plain reply's way rests on.
struct qd_reply_facts {
    int32_t len;         // bytes asked
    bool local_file;     // a local regular file on a file system that holds its size,
                         // its position known
    bool read_only;      // opened read-only (a lease can be had)
    bool sendfile;       // the connection sends from files (plain TCP or the kernel's TLS)
    bool far_end;        // offset plus length passes the largest file offset
    bool slow_client;    // the session's client was found reading slowly at a break
    uint64_t pace;       // bytes a second its client read the last reply at, at least; 0: unknown
};
// Takes the handle's read lease for the reply about to go: true when it is
// held (a zero_copy reply then owes qd_lease_sent), false when it cannot be
// had now. Asked only where the way rests on it.
using qd_lease_ask = std::function<bool()>;
// The way of a plain reply: every choice of it is made here. A reply that
// would go without a copy but whose lease cannot be had now is read whole
// (its client keeps pace, and a whole read meets no cut on its way).
qd_reply_way qd_read_way(const qd_reply_facts &f, const qd_lease_ask &lease);

constexpr int32_t QD_FROM_FILE_MIN = 0x10000;
constexpr int32_t QD_READ_WHOLE_MAX = 0x100000;
constexpr uint32_t QD_ZERO_COPY_DRAIN_MS = 50;
constexpr size_t QD_REPLY_SLICE = 0x80000;
// Test seam: sends plain replies from the file where it can (true, the
// default) or always reads them whole first; returns the previous choice.
bool qd_read_set_from_file(bool on);
// Plain replies whose data went from the file as they went out (zero_copy
// or slices), since the process began.
uint64_t qd_read_file_replies();
// Of those, the replies sent without a copy (under a read lease).
uint64_t qd_read_zero_copy_replies();
// Of those, the replies sent without a copy under TLS (the kernel's TLS).
uint64_t qd_read_tls_file_replies();
// Sliced replies left unfinished because another writer cut the file under
// them (the session's connection then ends; see srv_read_redo).
uint64_t qd_read_cut_replies();
// Copied reads of a local file that its handle's read lease proved alone
// (held, with no break begun, across the read): a plain read, without the
// exact read's looks.
uint64_t qd_read_lease_reads();

// Before the last reply goes out once more: a plain read reply whose data
// went from the file without entering the reply buffer gets its data read
// again from the same file and position (a shorter read where the file
// shrank since, an error reply where it fails). Other replies are left as
// they are. 0, or -1 when no reply could be built.
int32_t srv_read_redo(qd_ctx *ctx);
// The session's connection changed (a re-attach) or is about to close:
// what the read replies knew of it is learned again.
void srv_read_new_conn(qd_ctx *ctx);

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
