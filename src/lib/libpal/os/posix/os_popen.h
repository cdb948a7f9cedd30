// Pipe-connected children, and the spawn step that every child of the
// library goes through.
//
// Children are started with posix_spawn: their argument vector and
// environment are built before the spawn, every pipe made here is
// close-on-exec, and a child keeps only descriptors 0, 1 and 2.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct str_buf;

// How a command text becomes a program and its arguments.
enum : int32_t {
    OS_RUN_ARGS_GLOB = 0, // split into arguments, wildcards expanded; no shell
    OS_RUN_SHELL = 1,     // "/bin/sh -c command" (any other non-zero value too)
    OS_RUN_ARGS = 2,      // split into arguments taken literally; no shell
};

struct popen_t {
    char *command; // copy of the command line
    int32_t pid;   // the child
    int32_t fd;  // parent's end of the main pipe: the child's stdout ("r") or stdin ("w"); -1 once
                 // closed
    int32_t efd; // read end of the child's stderr pipe; -1 once closed
    int32_t waited;   // 1 once the child has been reaped
    int32_t status;   // os_waitpid_status_2_eno of the reaped child
    int32_t pidfd;    // descriptor of the child process (-1 when the system has none)
    char type;        // 'r' or 'w'
    uint8_t done[2];  // end of stdout / stderr reached by the text calls
    str_buf *held[2]; // bytes of one stream read while the other was collected
};

// Starts the child in a process group of its own: for type "r" its
// standard output, for "w" its standard input is the main pipe; its
// standard error is the error pipe. env: NULL-terminated "name=value" list
// merged over the current environment (os_envp_build), or NULL. NULL on
// failure with the record filled ("pipe(pfd) failed", "pipe(efd) failed",
// "fork failed", "malloc popen_t failed", "invalid type: %s" with errno 22).
popen_t *os_popen_imp(int32_t shell, const char *command, const char *type, char *const *env,
                      errp *err);
popen_t *os_popen(const char *command, const char *type);
// Type "r" for an argument vector: argv[0] looked up along PATH, no shell.
popen_t *os_popen_argv(char *const *argv, char *const *env, errp *err);
popen_t *os_popen_env(const char *command, const char *type, char *const *env, int32_t shell,
                      errp *err);

// Everything the child writes to standard output (respectively standard
// error) up to its end, as a heap text (os_free); "" when nothing. Both
// pipes are drained while waiting, so a child that fills the other pipe
// never blocks; those bytes are kept for the other call. NULL when memory
// runs out, or for the standard output of a type "w" child.
char *os_popen_stdout_text(popen_t *p);
char *os_popen_stderr_text(popen_t *p);

// Waits up to timeout_ms (-1: no limit) for the child unless it has been
// reaped already; stores the status. 0; -1 when the wait failed or timed
// out (the child then stays unreaped).
int32_t os_popen_wait(popen_t *p, int32_t *status, int32_t timeout_ms);
// 0 reaped, -2 still running after timeout_ms, -1 the wait failed (the
// child is not this process's any more).
int32_t os_popen_wait_imp(popen_t *p, int32_t timeout_ms);
// Sends sig to the child's process group (only while the child is known to
// be this process's unreaped child) and, through its process descriptor,
// to the child itself.
void os_popen_kill(popen_t *p, int32_t sig);
// Closes the parent's pipe ends (so a "w" child sees the end of its input),
// waits up to 1000 ms for the child, and only after a real time-out kills
// its process group and waits for it. Frees the record. The status, or -1
// when it was never obtained.
int32_t os_pclose(popen_t *p);
// The closing steps of os_pclose without closing the pipes: for owners
// whose readers still use them. Returns the status or -1.
int32_t os_popen_finish(popen_t *p);
// Closes whatever descriptors remain and frees the record.
void os_popen_free(popen_t *p);

// ---- the spawn step ----

// A program ready to start: resolved path, argument vector, environment.
struct os_cmd {
    char *path;  // heap text
    char **argv; // one os_malloc block holding the array and its texts
    char **envp; // os_envp_build array (texts shared), or NULL for environ
};

// Builds the program of a command text by mode (OS_RUN_*) and its
// environment (env merged over the current one; NULL keeps it). 0, or -1
// with errno and the record filled.
int32_t os_cmd_prepare(os_cmd *c, const char *command, int32_t mode, char *const *env, errp *err);
// The same from an argument vector (copied).
int32_t os_cmd_prepare_argv(os_cmd *c, char *const *argv, char *const *env, errp *err);
void os_cmd_free(os_cmd *c);

struct os_spawn_opts {
    int32_t fd[3];  // the child's descriptors 0, 1, 2 (-1: inherited)
    bool own_group; // a process group of its own
};
// Starts the program; 0 with *pid, or an errno value. The child starts
// with default actions for SIGPIPE, SIGXFSZ and SIGIO, no blocked signals, and no
// descriptor above 2.
int32_t os_spawn(const os_cmd *c, const os_spawn_opts *o, int32_t *pid);
// Searches PATH (from envp when it sets one, else the process's) for an
// executable regular file; a name with a '/' is taken as it is. A heap
// text, or NULL with errno.
char *os_spawn_find_program(const char *name, char *const *envp);
