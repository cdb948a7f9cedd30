// The server's record of one client connection (a session).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_conn.h"
#include "libpack/codec/zcomp.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/comm/verr.h"
#include "libpal/tframe/pwritex.h"
#include "libyxd/server/qd_trace.h"

struct os_thread;
struct qd_jobs;
struct rdir;
struct mfile;
struct qd_conf;
struct rsync2_ctx;
struct user_rights;
struct vf_list;

// First capacity of the receive buffer: 1 MiB + 16.
constexpr size_t QD_RECV_BUF_SIZE = 0x100010;
// The buffer of bytes received ahead: one receive takes a request's head
// and as much of it (and of the next ones) as has arrived.
constexpr size_t QD_RX_SIZE = 0x10000;
constexpr size_t QD_IP_SIZE = 80;
// The user name of a login request as the session keeps it.
constexpr size_t QD_USER_SIZE = 4096;
constexpr size_t QD_NAME_SIZE = 256;
constexpr size_t QD_KEY_SIZE = 41;
// Job parameter of a new session: the wait (ms) of background hash jobs.
constexpr int32_t QD_JOB_PARAM = 14000;

// How the pool counts a session toward the limits of the settings.
enum : uint8_t {
    QD_SHARE_NONE = 0, // not counted (made by ctx_alloc, or ended)
    QD_SHARE_WAITING,  // connected, waiting to log in
    QD_SHARE_AUTHED,   // logged in, with its connection
    QD_SHARE_DETACHED, // kept without a connection for a re-attach
};

// A plain read reply whose data went from a file straight to the socket,
// never entering the reply buffer: where to read it again should the reply
// be sent once more (srv_read_redo).
struct qd_read_redo {
    bool on;     // the last reply is such a reply
    bool moves;  // a read at the file's position, which it leaves after the data
    int fd;      // the file's descriptor, owned by its open handle
    int32_t len; // bytes of data
    int64_t pos; // where they begin
};

// What plain read replies know of the session's connection (qd_read.cpp):
// its two ends, looked up at the first reply sent without a copy (and again
// after a re-attach); the pace its client reads at, from the time between
// a plain reply sent and the next read request; and whether its client was
// found reading slowly when a lease was given up (its replies are then
// copied).
struct qd_lease_conn;
struct qd_read_conn {
    net_sock_ends ends;
    bool looked;
    bool slow;
    uint64_t sent_us;  // monotonic µs when the last plain reply had gone out; 0: none
    int32_t sent_len;  // its bytes of data
    uint64_t pace;     // bytes a second the client took them at, at least; 0: unknown
    qd_lease_conn *lease_conn; // the connection as a lease's break may end it (qd_lease.h)
};

struct qd_ctx {
    net_conn nc;          // the connection, with its read timeout and req_stop
    bool tls;             // accepted on the yxps listener
    uint8_t cli_ver;      // version byte of the first request frame; 0 until then
    char ip[QD_IP_SIZE];  // peer address without the port
    bool authed;          // set by a successful login
    bool shell_mode;      // the connection was handed to a remote shell
    uint8_t *recv_buf;    // the last request message, root word at offset 0
    size_t recv_cap;      // bytes allocated
    size_t recv_len;      // padded length of the last message
    blob_buf reply;       // every reply is built here
    zcomp pack;           // codec of packed read replies and unpacked writes
    uint64_t reply_count; // replies sent (send attempts)
    bool free_on_exit;    // free the record when the connection ends
    bool send_failed;     // a reply went out incomplete: the session ends
    bool waits_chosen;    // the socket's waits were chosen once logged in
    uint64_t last_active; // monotonic ms of the last request or transfer
    errp err;             // the last request's error
    uint8_t *rx_buf;      // QD_RX_SIZE bytes (os_malloc)
    size_t rx_pos, rx_end; // the bytes received but not yet taken: [rx_pos, rx_end)

    // Pool, thread and login state.
    uint64_t id;                   // random and non-zero; what clients name a session by
    os_thread *thread;             // the session's thread while it runs
    bool claimed;                  // a re-attach is moving a connection in
    qd_conf *conf;                 // the server settings
    user_rights *rights;           // the logged-in user's rights
    char user[QD_NAME_SIZE];       // the logged-in user
    char login_user[QD_USER_SIZE]; // user of a successful challenge request
    char login_key[QD_KEY_SIZE];   // key awaited by the next init3
    char lkey[QD_KEY_SIZE];        // key of the challenge login that succeeded
    uint64_t accept_ms;            // monotonic ms of the accept: the login deadline
    // What a client refused at its login is told (qd_refusal_format).
    char refusal[96];
    uint8_t share;                 // how the pool counts it (QD_SHARE_*), under its lock
    uint64_t share_seq;            // when it entered its count, in the pool's order
    uint64_t rate_mark;            // end of the last rate-limited transfer (µs, monotonic); 0 none yet
    int32_t h_read_timeout;        // timeouts of handles opened later (ms)
    int32_t h_write_timeout;
    int32_t job_param;
    rdir *listing;  // the session's recursive listing (qd_rdir.h)
    mfile *batch;   // the session's batch file commands (qd_rdir.h)
    uint32_t umask; // the session's creation mask | QD_UMASK_SET, or 0 (qd_var.h)
    qd_jobs *jobs;  // hash, byte-count and pattern jobs of ioctl2 (qd_ioctl2_jobs.h)
    vf_list *files; // open file handles
    vf_list *dirs;  // open directory handles
    pwritex pwx;    // the pattern writer of "pwritx": its chunk buffer and last fill
    rsync2_ctx *rsync; // rsync-style jobs (RSYNC_INIT), one reference
    qd_read_redo redo; // set by a read whose data did not enter `reply`
    qd_read_conn read_conn; // what plain read replies know of the connection
    qd_trace_rec trace; // the trace line of the request being served
};

// Fills a zeroed record: last activity now, free_on_exit set, the
// receive buffer (unless recv_buf is false: ctx_recv_buf_init adds it
// later) and an empty reply. 0, or -1 without memory.
int32_t ctx_item_init(qd_ctx *ctx, bool recv_buf = true);
// The receive buffer of its first capacity, for a record made without it
// (until then each request gets a buffer of its own size, as before login,
// where requests are small). 0, or -1 without memory.
int32_t ctx_recv_buf_init(qd_ctx *ctx);
// Releases what the record holds and closes its connection.
void ctx_item_exit_func(qd_ctx *ctx);
// last activity = now
void ctx_touch(qd_ctx *ctx);

// A record of its own (os_malloc0 + ctx_item_init), and its release.
qd_ctx *qd_ctx_new(bool recv_buf = true);
void qd_ctx_free(qd_ctx *ctx);

// ---- the session pool ----
// Creates the pool and its housekeeping timer "check_timer". 0 or -1.
int32_t ctx_init();
// Stops every session (req_stop 2), joins the threads, frees the records
// and the pool. Session threads are never cancelled: one that does not end
// within the limit keeps its record. The number of such threads.
int32_t ctx_exit();
// A new zeroed session with a fresh id, in the pool; NULL when there is no
// pool, no memory or no random id.
qd_ctx *ctx_alloc();
// The end of a session's connection, called by its thread: 0 the record
// was freed; -1 it was kept (detached) or left to the stopper.
int32_t ctx_free_fix(qd_ctx *ctx);
// Whether the session's client has ended its connection (closed or reset
// it); false for a session without one.
bool ctx_client_gone(const qd_ctx *ctx);
// Whether the work of a request should end: the session's client has ended
// its connection, or a stop was asked for. Asked by the session's own
// thread (it reads the connection record), between pieces of long work.
bool ctx_session_ending(const qd_ctx *ctx);
uint32_t ctx_count();

// A successful login makes the session count as logged in. -1 when
// max_clients sessions are logged in already (logged): the session must
// end, and
// ctx->refusal holds what to tell the client.
int32_t ctx_login_admit(qd_ctx *ctx);
// The sessions by how they count.
struct ctx_census {
    uint32_t waiting, authed, detached;
};
ctx_census ctx_get_census();
// What max_clients compares to: logged-in sessions plus the detached ones,
// the latter up to half of max_clients.
uint32_t ctx_logged_in_count(int32_t max_clients);
// Whether the pool exists.
bool ctx_pool_alive();
// A new text (os_free) listing the sessions and their open files.
char *ctx_dump();
// Starts the session's thread unless it runs. 0 or -1.
int32_t srv_start_thread_work(qd_ctx *ctx);

// Other sessions named by id: only those of the caller's own user. Each
// answers under the pool lock; -1 when the id names no such session.
bool ctx_is_valid(qd_ctx *caller, uint64_t id);
int32_t ctx_get_reply_count(qd_ctx *caller, uint64_t id, uint64_t *count);
int32_t ctx_get_run_status(qd_ctx *caller, uint64_t id, int32_t *running);
int32_t ctx_req_stop(qd_ctx *caller, uint64_t id);
// Calls fn with that session under the pool lock (fn must not block).
int32_t ctx_call_owned(qd_ctx *caller, uint64_t id, void (*fn)(qd_ctx *target, void *arg), void *arg);
// Claims a detached session of the caller's user for a re-attach; NULL when
// the id names no such session, it runs or is already claimed.
qd_ctx *ctx_claim(qd_ctx *caller, uint64_t id);
// Moves the caller's connection into the claimed session and starts its
// thread; the caller keeps no connection and is freed when it ends. With
// resend, the target's last reply goes out once more first. 0 or -1 (the
// claim is released and the caller keeps its connection).
int32_t ctx_attach(qd_ctx *caller, qd_ctx *target, bool resend);
void ctx_unclaim(qd_ctx *target);
// The housekeeping pass (also run by the timer every 5000 ms): frees
// detached sessions idle for more than 60000 ms.
void ctx_check_timer_run();
// The pool's millisecond clock: libpal's clock source (pl_clock_ms).
uint64_t ctx_now_ms();
