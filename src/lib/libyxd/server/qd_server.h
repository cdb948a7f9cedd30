// The file-RPC server: listeners, the accept procedure, the session thread,
// and the start and stop of the whole server.
#pragma once

#include <cstdint>

#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"

struct os_thread;
struct qd_ctx;
struct qd_listener;

// Built-in settings of the server and the client library. 0.
int32_t libyxd_init();
// Frees the settings, the account store and the TLS configuration. 0.
int32_t libyxd_exit();
// 0, or -1 when the yxp listener cannot be bound.
int32_t yxd_start_server();
int32_t yxd_stop_server();

qd_listener *qd_server_bind(const char *addrs, int32_t port, bool tls);
int32_t qd_server_stop(qd_listener *l);
// The port a listener is bound to (0 when there is none).
int32_t yxd_server_port(bool tls);

// Whether one more refused connection may be logged now (at most a few a
// second; the others are counted in a later line).
bool qd_refusal_log_ok();
// Accept callback of both listeners, on the poller thread.
int32_t qd_accept_proc(os_socket sock, const os_ipaddr *peer, void *user);
// The session's thread, started on the session.
void *qd_srv_thread(void *arg);
os_thread *qd_srv_thread_start(qd_ctx *ctx);
// Session threads started and not yet ended.
uint32_t qd_srv_thread_count();
