// Connections that have not logged in: each counts against the waiting cap
// from its accept until it logs in or closes. One event loop (the thread
// "prelogin") runs their TLS handshakes and reads each one's next request
// frame; a small fixed set of worker threads answers those requests. A
// connection that logs in gets a session thread of its own; one still not
// logged in once its request is answered waits in the loop again. Also the
// rules of that wait, and the one text a client refused for want of room is
// told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/network/socket.h"

struct qd_ctx;
struct ssl_srv_conf;

// Errno of the reply that tells a refused client to come back later.
constexpr int32_t QD_REFUSED_ERRNO = VERR_RESOURCE_BUSY;
// The names of the limits in the refusal text: the cap on waiting
// connections, the logged-in sessions of the settings, the process's
// descriptor limit.
constexpr const char QD_WAITING_LIMIT[] = "max_waiting";
constexpr const char QD_MAX_CLIENTS_LIMIT[] = "max_clients";
constexpr const char QD_OPEN_FILES_LIMIT[] = "open_files";

// How many connections may wait to log in under a descriptor limit of
// open_files: an eighth of it, between 64 and 8192 (each costs a descriptor
// and a small buffer; the rest is left to sessions and their files).
uint32_t prelogin_cap_of(uint64_t open_files);
// The descriptors that connections waiting to log in hold at most under a
// cap: the cap, those chosen to give way (or cut short) that the loop has
// not closed yet, and those told that wait for their client's end
// (wait_held_most).
uint32_t prelogin_held_most(uint32_t cap);

// Starts the loop and its workers: tls serves the handshakes of yxps
// connections (NULL: none is taken), cap waiting connections at most.
// 0, or -1 (logged).
int32_t prelogin_start(ssl_srv_conf *tls, uint32_t cap);
// Ends the loop and the workers and closes every waiting connection;
// session records made for waiting connections stay in the pool, which
// frees them.
void prelogin_stop();

// A connection accepted from ip on the yxp (tls false) or yxps listener,
// owned from here. Runs on the listener's thread, and counts the connection
// against the cap there. 0; -1 when it was closed at once: the loop does
// not run, it was refused, or its client has left already (leaving no
// whole request to answer; over TLS always, as its handshake can never
// end).
//
// The rules of the wait are those of qd_prelogin_policy.h; besides them, a
// connection whose client left, unless a whole request of its waits (a TLS
// one whose client closed before its handshake could end), is closed at
// once, without a handshake, and a reset frees it; and a whole request that
// finds max_clients sessions logged in is answered [max_clients=N] and its
// connection closed. A refused connection is closed in order once its
// client has ended its side (or a second on).
int32_t prelogin_add(os_socket sock, const char *ip, bool tls);
// Whether prelogin_add takes a connection now (wait_has_room): without
// room the listeners leave newcomers in the kernel's queue.
bool prelogin_has_room();
// Connections waiting to log in, counted from their accept.
uint32_t prelogin_waiting();
// Worker threads that answer requests before login.
uint32_t prelogin_workers();

// The login deadline of a connection accepted at accept_ms (os_clock_ms):
// the ms it has left to log in at now, 0 once the deadline has passed.
int32_t qd_login_ms_left(uint64_t accept_ms, uint64_t now);

// Tells a plain (yxp) connection about to be closed that limit=cap refused
// it, without waiting for the socket, and shuts its write side.
void prelogin_tell_plain(int fd, const char *limit, int32_t cap);

// The refusal text naming the limit that refused: "too many connected,
// please try later [limit=cap]".
void qd_refusal_format(const char *limit, int32_t cap, char *out, size_t size);
// Logs the refusal of a client of ip with its text (a few lines a second
// at most; the rest are counted).
void qd_refusal_log(const char *ip, const char *text);
