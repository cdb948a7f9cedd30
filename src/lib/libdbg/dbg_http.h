// The debug web console: a page with a command terminal, a live log view
// and a settings table, served by the embedded HTTP server behind Basic
// authentication against the configured user and password, with JSON
// endpoints that run one shell line, drain the log record ring and list or
// set the shell's dynamic variables.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the configured user and password into the buffers (terminated; ""
// when unset), taken under the owner's lock at each request so that a
// change at run time is seen at once.
using dbg_login_pair_proc = void (*)(char *user, size_t user_size, char *pass, size_t pass_size);

struct dbg_http_conf {
    const char *title;  // page title
    const char *prompt; // the shell's prompt text, e.g. "yxd>"
    dbg_login_pair_proc login_pair;
};
// Failed logins count toward the lock-out shared with the debug shell
// (dbg_login_set_lockout, libdbg/dbg_login.h).

// Copies the configuration into the module (before the start); 0.
int32_t dbg_http_set_conf(const dbg_http_conf *conf);
// Starts the console on the address list and port; port 0 does nothing.
// 0, or -1 (logged).
int32_t debug_http_server_init(const char *addrs, int32_t port);
// The bound port of the running console, 0 when none.
int32_t debug_http_server_port();
// Stops the console: no new request is taken, the requests in flight are
// asked to end and waited for, then everything is freed. 0.
int32_t dbg_http_server_stop();

// Runs one shell line and hands back its whole output (os_malloc, may be
// NULL when empty); the line's result.
using dbg_http_runner = int32_t (*)(const char *line, char **out);
// Replaces the shell runner (NULL: the command shell's captured run).
void dbg_http_set_runner(dbg_http_runner runner);

struct httpd_server;
// The console's pages on a server of their own, with no listener and no
// log reader, and the given token (32 characters at most): for feeding
// requests straight to the pages. NULL when out of memory; free it with
// httpd_server_free.
httpd_server *dbg_http_pages_new(const char *token);
