// Read leases of server file handles.
//
// A read lease (F_SETLEASE, F_RDLCK) on a handle's read-only descriptor is
// granted only while no one has the file open for writing; while the handle
// holds it, another program's (or another session's) open for writing and
// its truncate wait until the lease is given up. So under the lease the
// file's bytes and length stand still, and its pages may go to a socket
// without a copy: no one can zero them on the way.
//
// The kernel tells of a break by a signal (qd_lease_signal(), its si_fd the
// descriptor), sent to one thread of this module ("read_lease") alone; the
// handler hands the descriptor and the signal's time to that thread's loop,
// which finds the lease by it, lets no new reply without a copy start,
// waits until the client has read the connection's stream as far as it
// stood then (its program's reads where the client's socket is one of this
// host's, else its host's acknowledgements: net_sock_stream_of, asked once
// per connection and pass) and then gives the lease up; at
// QD_LEASE_DRAIN_MAX_MS from the first signal of its file's break (the
// kernel breaks every read lease of a file at once) it gives it up all the
// same (qd_lease_policy.h). It never waits for a session's thread, which
// may be the one whose open broke the lease.
//
// Notices may be lost: the kernel queues one real-time signal per break
// only while the user's pending-signal limit (RLIMIT_SIGPENDING) allows,
// and sends a plain SIGIO instead past it; the wake pipe may be full. Then
// every lease held is looked at (F_GETLEASE shows a break under way) and
// each one under break is ended as a break is; the same look runs every
// 250 ms while leases are held, for a notice lost by any other way.
#pragma once

#include <cstdint>

#include "libyxd/server/qd_lease_policy.h"

struct vf_handle;

// A handle's lease and what was sent under it (qd_lease.cpp).
struct qd_read_lease;

// The signal of lease breaks (a real-time one). Its handler is this
// module's alone: qd_lease_init checks that no other part of the process
// handles or ignores it before it takes it, and takes no leases otherwise.
int qd_lease_signal();
// Starts the signal handler and the lease thread (once; they last as long
// as the process), so that a server holds them from its start. False when
// they cannot be had (the signal another part's, no pipe, no thread): no
// handle takes a lease then.
bool qd_lease_init();

// When leases may be had again after a break or a refusal, when a reader
// counts as slow, and where that holds: qd_lease_policy.h.

// A session's connection as a break may end it: a duplicate of its socket,
// shared by the session and the leases its replies went out under. At the
// drain limit a break whose bytes were not all read ends the connection
// with what its socket has not sent yet dropped (the kernel discards its
// queue and resets the peer), before the lease is given up: no byte of the
// file leaves this host after the lease goes. qd_lease_conn_new: NULL when
// the socket cannot be duplicated (the break then only gives the lease
// up). qd_lease_conn_end: the session's connection closes or moves; the
// duplicate goes at once, the record with its last holder.
struct qd_lease_conn;
qd_lease_conn *qd_lease_conn_new(int sock_fd);
void qd_lease_conn_end(qd_lease_conn *c);

// Whether a reply of the handle (a local regular file opened read-only) may
// go from the page cache without a copy now: the handle holds its lease
// (taken here when it has none and may ask again) and no break is under
// way. Then *size is the file's length, fixed while the lease holds, and
// the caller calls qd_lease_sent once the reply's data went to the
// connection of ends. *slow is set when a drain of the account's (or of
// this handle's) was slow lately: its client reads slowly. The file's
// breaks and changes, not the handle's, decide whether it is leased again.
bool qd_lease_begin(vf_handle *h, const net_sock_ends &ends, qd_lease_conn *conn,
                    const char *account, int64_t *size, bool *slow);
void qd_lease_sent(vf_handle *h);
// A copied read of the handle that its read lease proves: while the lease
// is held and no break has begun, no one has the file open for writing or
// can cut it, so a plain read answers only bytes the file holds.
// qd_lease_mark: 0 when the handle holds no lease now or a break of it has
// begun, else a mark of this holding. qd_lease_held_since: whether the
// lease stayed held since the mark, with no break begun (a lease given up
// and taken again has another mark): the read between needs no other proof.
uint64_t qd_lease_mark(vf_handle *h);
bool qd_lease_held_since(vf_handle *h, uint64_t mark);
// Before the handle's descriptor is closed: hands a lease it holds to the
// lease thread, which drains it as a break (without counting it as one),
// waits until that gave it up (at most the drain limit after the bytes sent
// under it were read), and frees the lease.
void qd_lease_free(vf_handle *h);

// Test seam: forgets what breaks left on files and accounts, so that a
// test's file or account starts as a new one.
void qd_lease_forget_past();
// Test seam: the wake pipe's room in bytes (at least a page; a notice takes
// 16 bytes; 1 MiB from the start where the system allows). The room in
// force, or -1.
int qd_lease_set_wake_room(int bytes);

// Figures since the process began.
struct qd_lease_figures {
    uint64_t taken;      // leases granted
    uint64_t refused;    // asked and refused (the file was open for writing)
    uint64_t breaks;     // given up at a break
    uint64_t slow;       // breaks whose drain took longer than QD_LEASE_SLOW_MS
    uint64_t worst_us;   // the longest time from a break's signal to the lease given up
    uint64_t late;       // given up at the drain limit with bytes perhaps unread
    uint64_t lost;       // times notices may have been lost (a SIGIO, a full wake pipe)
    uint64_t rechecked;  // breaks found by looking at every lease (lost notices, the sweep)
    uint64_t lookups;    // questions to the kernel's socket table
    uint64_t held_back;  // leases not asked for: the file broke or changed lately
    uint64_t held;       // leases held now
    uint64_t resets;     // connections ended at the drain limit with their unsent bytes dropped
};
qd_lease_figures qd_lease_get_figures();
