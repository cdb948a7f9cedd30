// Captured runs: a child whose standard output and standard error are
// collected by two reader threads while the caller waits with a time limit.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct popen_t;
struct os_thread;

struct popen2_ctx {
    popen_t *handle;
    os_thread *out_thread; // "popen_stdout"
    os_thread *err_thread; // "popen_stderr"
    char *out_text;        // set once the readers have been joined
    char *err_text;
    int32_t status;  // -1 while unknown (also after a time-out)
    int32_t stop_fd; // readable once the readers are to finish
};

// Starts the command (type is not used: the child's output is read), the
// two readers, and waits up to timeout_ms for the child; a failed or timed
// out wait logs (verb) "os_perrno_wait cmd=[%s] failed" and leaves the
// status -1. NULL when the child, the record or a reader cannot be made
// (the child is then ended and reaped).
popen2_ctx *popen2(const char *command, const char *type, char *const *env, int32_t shell,
                   int32_t timeout_ms, errp *err);
// The same for an argument vector (argv[0] looked up along PATH); no shell.
popen2_ctx *popen2_argv(char *const *argv, char *const *env, int32_t timeout_ms, errp *err);
int32_t popen2_status(popen2_ctx *c);
// The texts, NULL until popen2_close has joined the readers.
const char *popen2_stdout(popen2_ctx *c);
const char *popen2_stderr(popen2_ctx *c);
// Ends the run: waits up to 1000 ms more for the child and, after a real
// time-out, kills its process group; then lets the readers reach the end of
// their pipes (200 ms each, after which they take only what is already
// there), joins them, and only then closes the pipes and frees everything.
// The child's status, or -1 when it was never obtained.
int32_t popen2_close(popen2_ctx *c);
// popen2_close, handing the texts to the caller first (NULL pointers skip
// a text; handed texts are the caller's, os_free). The status of the run
// (the one popen2 saw) goes to *status. 0, or -1 when popen2 failed.
int32_t popen2_finish(popen2_ctx *c, char **out, char **err_text, int32_t *status);
// popen2 and popen2_finish in one call.
int32_t popen2_run(const char *command, char *const *env, int32_t shell, int32_t timeout_ms,
                   char **out, char **err_text, int32_t *status, errp *err);
