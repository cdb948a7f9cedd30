// The debug shell servers: "netsh" on loopback TCP, one shell session per
// connection after a login, and a session on a named-pipe pair or on
// standard input and output.
#pragma once

#include <cstdint>

#include "libdbg/dbg_http.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"

constexpr int32_t DBG_SHELL_MAX_SESSIONS = 8;

enum : uint32_t {
    DBGSRV_TCP = 0,
    DBGSRV_PIPE = 1,
};

struct dbgsrv;

// Where TCP sessions take the pair a login must match (the same settings'
// user and passwd as the web console); without it every session is refused.
void dbgsrv_set_login(dbg_login_pair_proc proc);

// The TCP server on the address list (empty: 127.0.0.1 and ::1; any
// address that is not loopback is refused) and *port (0: a free one, given
// back). NULL, logged, on failure.
dbgsrv *netsh_srv_open(const char *addrs, int32_t *port);
// "tcp://addrs:port", "pipe://./NAME" (every "\" and "/" dropped from the
// name), or "pipe://./stdio" for standard input and output. NULL, logged.
dbgsrv *dbgsrv_open(const char *url);
// Stops the server, its sessions and frees the handle; 0, or -1 for an
// unknown kind.
int32_t dbgsrv_close(dbgsrv *srv);
// The listener's accept callback: loopback peers only, at most
// DBG_SHELL_MAX_SESSIONS at once. 0, or -1 with the socket closed.
int32_t netsh_accept_proc(os_socket sock, const os_ipaddr *peer, void *pool);

struct net_conn;
// One TCP-style session on an open connection of any kind: the login, then
// the shell's loop until the peer leaves or a command ends it; the
// connection is closed at the end. 0 after a valid login, -1 when refused.
int32_t dbgsrv_run_session(net_conn *nc);
// The pause after a failed login (default 500 ms); tests shorten it.
void dbgsrv_set_login_fail_delay(int32_t ms);

// The forms the start-up code uses, with the handles kept here.
int32_t debug_shell_server_init(const char *addrs, int32_t port);
int32_t debug_shell_server_exit();
int32_t debug_shell_server_port();
int32_t debug_pipe_server_init(const char *name);
int32_t debug_pipe_server_exit();
