// The fair share among connections waiting to log in: who is taken, who
// gives way to a newcomer, an address's memory of the connections it lost,
// and the one text a client refused for want of room is told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/network/socket.h"

struct qd_ctx;
struct qd_conf;

// Why ctx_accept refused a connection.
enum : int32_t {
    CTX_REFUSED_STOPPING = 1,
    CTX_REFUSED_NO_MEMORY,
    CTX_REFUSED_MAX_CLIENTS, // max_clients logged in
    CTX_REFUSED_PER_IP,      // max_prelogin_per_ip of its address waiting (half the cap taken)
    CTX_REFUSED_PRELOGIN,    // max_prelogin_clients waiting, none of them to give way
};

// A new session for a connection (socket sock, not yet owned) from ip,
// waiting to log in, under the limits of conf; NULL with the reason in
// *why when refused (the caller closes sock; ctx_refusal_text gives what
// to tell the client).
//
// When a newcomer finds the waiting connections at a cap (all of them, or
// its own address's), one of them gives way, in this order:
// - a connection that failed a login (a wrong password or key, or an
//   address locked out): it makes no progress, whatever it sends, and
//   gives way even while a request of it is answered;
// - the one that has gone longest without progress, of those whose last
//   progress is QD_PRELOGIN_GRACE_MS old, whether it sent nothing, part of
//   a request or part of a TLS handshake;
// - only when every one made progress within its grace (clients logging in
//   promptly) is the newcomer taken beyond the cap, up to the room
//   max_clients leaves (twice the cap without max_clients); there the
//   longest without progress gives way whatever its age, a TLS handshake
//   that began, moved or ended (its first request not read yet) within
//   QD_PRELOGIN_HANDSHAKE_MS last of all, the one that moved longest ago
//   first (such a handshake counts as prompt). Bytes of a TLS connection after its
//   handshake that its thread has not read yet are progress, as a whole
//   request frame waiting in the socket of a plain one is.
// Any other request being answered is left alone until it stalls for the
// grace.
// ctx_prelogin_trim brings the waiting connections back under the caps
// once the surplus has had its grace.
//
// An address that lost a waiting connection without progress (pushed out,
// refused, or gone without a step) and connects again within
// QD_PRELOGIN_RECONNECT_MS, without its whole first request at once, comes
// back where it left, with the lost one's time without progress; an
// address that lost more than its share (max_prelogin_per_ip, else
// PROBATION_PER_IP) within the last second comes back so even with its
// whole request. When the waiting connections are at a cap it takes no
// place and pushes out no one but is on probation: it has
// QD_PRELOGIN_PROBATION_MS to bring its whole first request (over TLS: to
// finish its handshake and send the first bytes of its request), and is
// then judged like a newcomer that brought one (ctx_prelogin_promote), else
// it is refused. Reconnecting at once earns
// an address nothing. A step by any of its connections forgives an address
// what it lost, and for QD_PRELOGIN_RECONNECT_MS none of its connections
// comes back for one lost meanwhile.
qd_ctx *ctx_accept(const char *ip, os_socket sock, const qd_conf *conf, int32_t *why);
// The text a connection refused for why is told.
void ctx_refusal_text(int32_t why, const qd_conf *conf, char *out, size_t size);
// The refusal text naming the limit that refused: "too many connected,
// please try later [limit=cap]".
void qd_refusal_format(const char *limit, int32_t cap, char *out, size_t size);
// Logs the refusal of a client of ip with its text (a few lines a second
// at most; the rest are counted).
void qd_refusal_log(const char *ip, const char *text);
// Pushes out the waiting connections beyond the caps that are past their
// grace, longest without progress first. Run on the poller thread after
// accepts and from the timer.
void ctx_prelogin_trim();
// The connection was accepted on the yxps listener: its TLS handshake
// begins (before its thread starts).
void ctx_prelogin_tls(qd_ctx *ctx);
// The TLS handshake moved: the server answered a whole flight of the
// client's.
void ctx_prelogin_handshake_moved(qd_ctx *ctx);
// A whole request came on a connection waiting to log in: until its reply
// (ctx_prelogin_answered) no newcomer pushes it out unless it stalls for
// QD_PRELOGIN_GRACE_MS.
void ctx_prelogin_heard(qd_ctx *ctx);
// The TLS handshake of a connection waiting to log in finished: progress
// of the connection (not a step that forgives its address what it lost).
void ctx_prelogin_handshake_done(qd_ctx *ctx);
// The request of a connection waiting to log in was answered: progress,
// unless the connection failed a login; it waits for the client's next step
// again.
void ctx_prelogin_answered(qd_ctx *ctx);
// A login of the connection failed (wrong user, password or key, or its
// address locked out): none of its steps counts as progress any more.
void ctx_prelogin_failed(qd_ctx *ctx);
// Whether the pool closed this waiting connection in favour of another;
// its text is then in ctx->refusal.
bool ctx_prelogin_evicted(const qd_ctx *ctx);
// A connection on probation brought its first step: it takes a place like
// a newcomer that brings its whole request, or is refused (-1, with
// ctx->refusal). 0 also when it was not on probation.
int32_t ctx_prelogin_promote(qd_ctx *ctx);
// Whether the connection is on probation (read by its own thread).
bool ctx_on_probation(const qd_ctx *ctx);
// Whether the socket holds a whole request frame not yet read.
bool ctx_whole_frame_in(os_socket sock);
// How long a connection on probation has for its first step.
constexpr uint64_t QD_PRELOGIN_PROBATION_MS = 1000;
// How long a waiting connection counts as prompt after its last progress.
constexpr uint64_t QD_PRELOGIN_GRACE_MS = 2000;
// How long after an address lost a waiting connection its next connection
// counts as that one come back.
constexpr uint64_t QD_PRELOGIN_RECONNECT_MS = 3000;
// How long a TLS handshake counts as young after it began or moved.
constexpr uint64_t QD_PRELOGIN_HANDSHAKE_MS = 1000;
// Errno of the reply that tells a refused client to come back later.
constexpr int32_t QD_REFUSED_ERRNO = VERR_RESOURCE_BUSY;

// ---- for the pool (qd_ctx.cpp), under its lock ----
// A session moved from one count (QD_SHARE_*) to another: its address's
// counts follow.
void prelogin_share_moved_locked(const qd_ctx *c, uint8_t from, uint8_t to);
// A session leaves the pool: one that waited without a step (and was not
// pushed out, which counts when it happens) is a loss of its address.
void prelogin_removed_locked(const qd_ctx *c);
// Forgets every address (the pool is emptied).
void prelogin_reset_locked();
