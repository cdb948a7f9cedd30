// State shared by the files of the shell.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "libsh/libsh.h"

struct dvar_mgr;
struct rvar_mgr;
struct fvar_mgr;

// The three variable managers, created by libsh_init. The registries have
// no lock of their own: g_libsh_var_mu guards them (shared for lookups,
// exclusive for additions). Items are never removed before libsh_exit, so
// a procedure found under the lock may run after it is released.
extern dvar_mgr *g_libsh_dvar;
extern rvar_mgr *g_libsh_rvar;
extern fvar_mgr *g_libsh_fvar;
extern std::shared_mutex g_libsh_var_mu;

// The prompt of the terminal loop.
const char *libsh_prompt();

// Registers the shell's own view and function variables.
void libsh_builtin_vars_init();

// Command handlers living in their own files.
int32_t cmd_alias(libsh_ctx *ctx, int32_t argc, char **argv);
int32_t cmd_unalias(libsh_ctx *ctx, int32_t argc, char **argv);
int32_t cmd_unset(libsh_ctx *ctx, int32_t argc, char **argv);
int32_t cmd_env(libsh_ctx *ctx, int32_t argc, char **argv);
int32_t cmd_run(libsh_ctx *ctx, int32_t argc, char **argv);
int32_t cmd_pipe_run(libsh_ctx *ctx, int32_t argc, char **argv);

// The alias listing ("%s=%s\n" per alias, bucket by bucket).
void alias_list(libsh_ctx *ctx);
// The environment listing (each entry and "\n").
void env_list(libsh_ctx *ctx);

// Resets the context's option parser before a command runs.
void libsh_opt_reset(libsh_ctx *ctx);
// The option parser of the commands, on the context's state.
int32_t libsh_getopt(libsh_ctx *ctx, int32_t argc, char **argv, const char *opts);
int32_t libsh_optind(libsh_ctx *ctx);
