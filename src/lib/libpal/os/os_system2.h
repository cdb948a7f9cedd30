// Captured command runs with a time limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

// Runs the command through "/bin/sh -c" with a time limit (-1: none): the
// exit code (0-255), the number of the signal that ended it, or -1 when the
// wait failed or timed out (its process group is then killed one second
// later). out and err_text (each may be NULL) receive everything the child
// wrote to standard output and standard error (os_free; NULL when a reader
// failed).
int32_t os_system(const char *command, int32_t timeout_ms, char **out, char **err_text);
int32_t os_system_env(const char *command, char *const *env, int32_t shell, int32_t timeout_ms,
                      char **out, char **err_text, errp *err);
// The same for an argument vector: no shell, argv[0] looked up along PATH.
int32_t os_system_argv(char *const *argv, int32_t timeout_ms, char **out, char **err_text);
// Runs a program without a command interpreter: the command text is split
// into arguments that are taken literally (no wildcards, no redirections,
// no substitutions). Both buffers are emptied, then receive the texts (cut
// to fit). The status as os_system gives it.
int32_t os_system_buf(const char *command, int32_t timeout_ms, char *out, size_t out_size,
                      char *err_text, size_t err_size);
// os_system, logging (dbg) "cmd=[%s] ret=%d\n", then "info=[%s]\n" and
// "err=[%s]\n" when there is output. The status.
int32_t os_run_dbg(const char *command, int32_t timeout_ms);
