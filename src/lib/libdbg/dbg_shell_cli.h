// The debug shell's client: sends command lines (each with a NUL) to a
// running instance over loopback TCP or its named pipe and prints or
// returns the replies, whatever their length, as they arrive.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "libdbg/dbg_http.h"
#include "libnet/net_conn.h"

struct dbgcli_opts {
    const char *prompt;
    const char *cmd;     // NULL or "sh": interactive
    int32_t timeout_ms;  // a reply's silence limit; 0: 60000
    int32_t line_editor; // interactive lines through the shell's line editor
    // The next interactive line into (buf, size): its length, -1 at the end
    // of input. NULL: standard input.
    int32_t (*input)(char *buf, size_t size);
    // A piece of a reply (CRs dropped). NULL: standard output.
    void (*output)(const char *text, size_t len);
    char *reply; // when set, the first reply is copied here and the exchange ends
    size_t reply_size;
    int32_t state;    // 0 idle, 1 sending a line, 2 waiting for its reply
    const char *user; // the login of a TCP session (NULL: none is sent)
    const char *pass;
};

// Status of a reply that did not fit the caller's buffer (it holds what fit).
constexpr int32_t DBGCLI_ERR_OVERFLOW = -ERANGE;

// Where -e takes the login for a TCP session: the loaded settings' pair.
void dbgcli_set_login(dbg_login_pair_proc proc);
// The reply timeout of the exchanges that give none (0: 60000 ms).
void dbgcli_set_reply_timeout(int32_t ms);

// Runs the exchange on an open connection (closed at the end): 0 when
// every line got its reply, the reply's length when copied into opts->reply
// (DBGCLI_ERR_OVERFLOW when cut), -1 when a send, a reply or the login
// failed or a non-interactive reply timed out.
int32_t debug_shell_exec_loop(net_conn *nc, dbgcli_opts *opts);
int32_t debug_shell_connet_exec_cmd(const char *host, int32_t port, dbgcli_opts *opts);
// "tcp://[user:pass@]host:port" or "pipe://./NAME"; cmd NULL or "sh" is
// interactive; reply (when given) gets the first reply.
int32_t dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, size_t size);
// The -e form: the pipe when named, else 127.0.0.1 and port, with the
// login from dbgcli_set_login. -1 without either.
int32_t dbgcli_exec_local(const char *pipe_name, int32_t port, const char *cmd);
