// Connections that have not logged in wait without a thread of their own:
// one event loop (the thread "prelogin") runs their TLS handshakes and reads
// each one's next request frame; a session thread starts only for a
// connection that brought a whole request, and a connection still not logged
// in once that request is answered comes back here. Also the one text a
// client refused for want of room is told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/network/socket.h"

struct qd_ctx;
struct ssl_srv_conf;

// Errno of the reply that tells a refused client to come back later.
constexpr int32_t QD_REFUSED_ERRNO = VERR_RESOURCE_BUSY;
// The name of the cap on waiting connections in the refusal text.
constexpr const char QD_WAITING_LIMIT[] = "max_waiting";
// The name of the process's descriptor limit in the refusal text.
constexpr const char QD_OPEN_FILES_LIMIT[] = "open_files";

// How many connections may wait to log in under a descriptor limit of
// open_files: an eighth of it, between 64 and 8192 (each costs a descriptor
// and a small buffer; the rest is left to sessions and their files).
uint32_t prelogin_cap_of(uint64_t open_files);

// Starts the loop: tls serves the handshakes of yxps connections (NULL:
// none is taken), cap waiting connections at most. 0, or -1 (logged).
int32_t prelogin_start(ssl_srv_conf *tls, uint32_t cap);
// Ends the loop and closes every waiting connection; sessions handed back
// by their threads stay in the pool, which frees them.
void prelogin_stop();

// A connection accepted from ip on the yxp (tls false) or yxps listener:
// the loop owns the socket from here (it is closed at once when the loop
// does not run). Runs on the listener's thread.
//
// The rules of the wait, each applied by the loop:
// - a login deadline: a connection whose request has not come whole
//   read_timeout after its accept is closed;
// - the waiting cap: when prelogin_cap_of connections wait, the address
//   holding the most of them gives up its oldest, told why where the
//   protocol lets it (QD_WAITING_LIMIT);
// - max_clients: a whole request that finds max_clients sessions logged in
//   is answered [max_clients=N] and its connection closed;
// - else the connection becomes a session (made with its first request) and
//   its thread answers that request.
void prelogin_add(os_socket sock, const char *ip, bool tls);
// A session thread whose connection is still not logged in after its
// request was answered hands it back to wait without the thread. 0: taken
// (the thread leaves the record alone); -1: the loop does not run
// and the thread carries on.
int32_t prelogin_park(qd_ctx *ctx);
// Connections waiting in the loop.
uint32_t prelogin_waiting();
// Tells a plain (yxp) connection about to be closed that limit=cap refused
// it, without waiting for the socket, and shuts its write side.
void prelogin_tell_plain(int fd, const char *limit, int32_t cap);

// The refusal text naming the limit that refused: "too many connected,
// please try later [limit=cap]".
void qd_refusal_format(const char *limit, int32_t cap, char *out, size_t size);
// Logs the refusal of a client of ip with its text (a few lines a second
// at most; the rest are counted).
void qd_refusal_log(const char *ip, const char *text);
