// The rules of a read lease's break (qd_lease.cpp runs them), as plain
// functions:
// - a break ends when the bytes sent under the lease were read, or when
//   QD_LEASE_DRAIN_MAX_MS passed since its own signal: a lease past its
//   limit is given up without asking the kernel's socket table again;
// - a lease whose replies are still going out waits (until its limit);
// - what the client has read is asked of the socket table once per
//   connection in one pass over the leases under break, however many
//   leases of that connection break;
// - a connection no longer in the table holds nothing unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "libnet/net_conn.h"

// How long a break waits at most for the bytes sent under the lease to be
// read, from its own signal: then the lease goes all the same (the kernel's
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
