// The rules of a read lease (qd_lease.cpp runs them), as plain functions
// over plain records, with no clock, lock or descriptor of their own:
// - a break ends when the bytes sent under the lease were read, or when
//   QD_LEASE_DRAIN_MAX_MS passed since its signal (the first of its
//   file's break): a lease past its limit is given up without asking the
//   kernel's socket table again (qd_drain_pass);
// - a lease whose replies are still going out waits (until its limit);
// - what the client has read is asked of the socket table once per
//   connection in one pass over the leases under break, however many
//   leases of that connection break;
// - a connection no longer in the table holds nothing unread;
// - whether a file may be leased belongs to the file (its device and
//   inode), whatever handle asks: after a break it takes no lease for a
//   while that doubles with each break not long after the last, and only
//   once it has not changed for a while that grows the same way
//   (qd_lease_strike, qd_lease_file_may_take); the breaks of one moment
//   count once (QD_LEASE_ONE_BREAK_MS); a refused lease (the file is open
//   for writing) is asked for again at most each QD_LEASE_RETRY_MS
//   (qd_lease_refused);
// - a drain marks its reader slow when it passed its limit, or waited for
//   the client and took longer than QD_LEASE_SLOW_MS (qd_lease_drain_slow).
//
// Where a reader's slowness holds, each for a reason of its own:
// - its account's record (qd_lease_strikes, kept by qd_lease.cpp): for a
//   while that grows as a file's does, every reply of the account is
//   copied, whatever handle or session asks (qd_lease_reader_slow);
// - the handle whose drain was slow: its lease goes to the state "slow"
//   (qd_lease.cpp) and the handle never takes one again;
// - the session's connection (qd_read_conn::slow, qd_ctx.h): told so by
//   qd_lease_begin, its plain replies ask for no lease for the rest of the
//   connection (a re-attach starts anew).
// The next rule of this kind goes here, with its rows in
// qd_lease_policy_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "libnet/net_conn.h"

// How long a break waits at most for the bytes sent under the lease to be
// read, from its signal: then the lease goes all the same (the kernel's
// own limit is /proc/sys/fs/lease-break-time).
constexpr uint32_t QD_LEASE_DRAIN_MAX_MS = 2000;

// Where a drain waits the stream to be read to: where it stood at the
// drain's first look once no reply under the lease was going out (the
// acknowledged count of the local socket, the read count of the peer's).
struct qd_drain_target {
    bool known = false;
    uint64_t acked_at = 0, read_at = 0;
};

// One lease under break, as a pass sees it.
struct qd_drain_item {
    uint64_t since_us = 0;  // its break's signal (or the lost notice that stood for it)
    int32_t sending = 0;    // replies without a copy going out now
    bool unread = false;    // bytes sent under it may not have been read yet
    net_sock_ends ends{};   // the connection they went to
    qd_drain_target target; // kept from pass to pass
};

enum class qd_drain_verdict : uint8_t {
    wait, // not read yet, the limit not passed
    read, // the bytes sent under the lease were read (or nothing is left of them)
    late, // the limit passed: given up with what was sent perhaps unread
};

// The socket table's answer for one connection (net_sock_stream_of): 0, or
// -1 when it cannot be asked.
using qd_stream_lookup = std::function<int32_t(const net_sock_ends &, net_sock_stream *)>;

// Whether the stream st shows the bytes before the target read (the target
// is set at the first look): nothing left on the way or unread, or the
// peer's program read past it (on this host), or else the peer's host
// acknowledged past it. A connection in no table holds nothing.
bool qd_drain_stream_read(qd_drain_target *t, const net_sock_stream &st);

// Judges every item at now_us; verdicts[i] is items[i]'s, targets are set
// in the items. The socket table is asked at most once per connection, and
// never for an item whose limit passed, which holds nothing unread, or
// whose replies are still going out. The lookups made.
size_t qd_drain_pass(std::vector<qd_drain_item> &items, uint64_t now_us,
                     const qd_stream_lookup &lookup, std::vector<qd_drain_verdict> *verdicts);

// A lease the kernel refused (the file is open for writing) is asked for
// again at most this often.
constexpr uint32_t QD_LEASE_RETRY_MS = 1000;
// Breaks of one file within this long count as one: the kernel breaks
// every read lease of a file at once, and their signals come one by one.
constexpr uint32_t QD_LEASE_ONE_BREAK_MS = 100;
// After a break the file takes no lease for this long, doubled for each
// break since that came within QD_LEASE_FORGIVE_MS of the one before, up to
// QD_LEASE_STRIKES_MAX doublings.
constexpr uint32_t QD_LEASE_RETRY_AFTER_BREAK_MS = 5000;
// A file changed within this long takes no lease (doubled the same way):
// a file that is written now and then is not held up each time.
constexpr uint32_t QD_LEASE_QUIET_MS = 1000;
constexpr uint64_t QD_LEASE_FORGIVE_MS = 600000;
constexpr uint32_t QD_LEASE_STRIKES_MAX = 6;
// A drain that waited for its client and took longer than this marks its
// reader slow.
constexpr uint32_t QD_LEASE_SLOW_MS = 20;

// What a file's (or an account's) breaks left.
struct qd_lease_strikes {
    uint32_t count = 0;         // breaks in a row, each within QD_LEASE_FORGIVE_MS of the last
    uint64_t last_ms = 0;       // the last one
    uint64_t not_before_ms = 0; // no lease (no reply without a copy) before this
};

// A break came at now_ms: count it (breaks within QD_LEASE_ONE_BREAK_MS of
// the last count once) and hold leases back for base_ms, doubled per count.
void qd_lease_strike(qd_lease_strikes *s, uint64_t now_ms, uint32_t base_ms);
// The kernel refused a lease of the file at now_ms (it is open for
// writing): no lease is asked for before QD_LEASE_RETRY_MS from now, or
// before a longer hold of its breaks ends. A refusal is no break: it
// counts none.
void qd_lease_refused(qd_lease_strikes *s, uint64_t now_ms);
// Whether a file may take a lease at now_ms; unchanged_ms: how long it has
// not changed (since its modification time; 0 for a time ahead of the
// clock).
bool qd_lease_file_may_take(const qd_lease_strikes &s, uint64_t now_ms, uint64_t unchanged_ms);
// Whether the records may be forgotten at now_ms: nothing held back.
bool qd_lease_strikes_spent(const qd_lease_strikes &s, uint64_t now_ms);

// Whether a drain that took took_us from its break's signal marks its
// reader slow: one that passed the drain limit (late), or one that had to
// wait for its client (waited: a pass found the bytes not read yet) and
// took longer than QD_LEASE_SLOW_MS. A drain that waited for no client is
// not the client's doing, however long the leases of a storm took.
bool qd_lease_drain_slow(bool late, bool waited, uint64_t took_us);
// Whether the reader of an account (s: what its slow drains left) counts
// as slow at now_ms: its replies are then copied.
bool qd_lease_reader_slow(const qd_lease_strikes &s, uint64_t now_ms);
