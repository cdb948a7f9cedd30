// Serving an httpd_server on TCP: the listener accepts on the shared poller
// thread, runs each request on a thread "http_cli" of its own, holds at most
// HTTPD_MAX_REQUESTS at once (a further connection is closed at once), and
// stops by ending the requests in flight before anything is freed.
#pragma once

#include <cstdint>

#include "libhttpd/httpd.h"
#include "libpal/comm/verr.h"

enum : int32_t {
    HTTPD_MAX_REQUESTS = 16,
    HTTPD_STOP_WAIT_MS = 3000, // how long a stop waits for requests in flight
};

struct httpd_listener;

// Optional: decides on a peer before its request is read (false closes it).
using httpd_admit_proc = bool (*)(const os_ipaddr *peer, void *user);

// Listens on addrs (as sock_server_bind_tcp; port 0: a free one, see
// httpd_listen_port) and serves srv, which must outlive the listener. NULL
// with the cause in e.
httpd_listener *httpd_listen_open(httpd_server *srv, const char *addrs, int32_t port, errp *e);
int32_t httpd_listen_port(const httpd_listener *l);
// Requests being served now.
int32_t httpd_listen_in_flight(httpd_listener *l);
// Closes the listener, stops the requests in flight (their blocked reads
// and writes fail) and waits for them up to HTTPD_STOP_WAIT_MS. 0 when all
// ended and everything is freed; -1 when some still run: they are logged
// and keep the listener and the server (neither may be freed then).
int32_t httpd_listen_close(httpd_listener *l);
