// The command shell: line syntax, command lookup, session loops, captured
// runs, pipelines, aliases, the environment copy and the debug variables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libsh/libsh_ctx.h"

struct net_conn;
struct dvar_item;
struct rvar_item;
struct fvar_item;
struct lined_completions;

// One command table entry; a table ends with an entry whose name is NULL.
struct libsh_completion_req {
    char words[4][LIBSH_WORD_SIZE]; // words 1 to 4 of the edited line
    int32_t count;                  // words found; -1 for an empty line
    char last;                      // the last character of the line
    lined_completions *list;        // the line editor's candidate list
};
using libsh_cmd_proc = int32_t (*)(libsh_ctx *ctx, int32_t argc, char **argv);
using libsh_complete_proc = void (*)(libsh_completion_req *req);
struct libsh_cmd {
    const char *name;
    libsh_cmd_proc proc;
    libsh_complete_proc complete;
    const char *help;
};

// The built-in table (16 entries and the end entry).
extern const libsh_cmd libsh_builtin_cmds[];

struct libsh_init_args {
    const char *prompt;
};

// Once per process; a second call does nothing. NULL.
void *libsh_init(const libsh_init_args *args);
// Frees the aliases, the environment copy and the managers. 0.
int32_t libsh_exit();
bool libsh_is_init();

int32_t libsh_exec_line(libsh_ctx *ctx, const char *line);
int32_t exec_command2(libsh_ctx *ctx, const char *item);
int32_t libsh_exec_argv(libsh_ctx *ctx, int32_t argc, char **argv);
const libsh_cmd *libsh_cmd_find(const char *name);
const char *libsh_cmd_help(const char *name);
void libsh_set_app_cmds(const libsh_cmd *table);
const libsh_cmd *libsh_get_app_cmds();

// A captured run: the output of the line's first command into (out, size)
// (cut to fit, always terminated); the line's result.
int32_t libsh_exec_cmd(const char *line, char *out, size_t size);
// A captured run into the text buffer: each command's output followed by
// its end-of-reply mark (a NUL); the line's result.
int32_t libsh_exec_capture(const char *line, str_buf *out);

// Session loops.
int32_t libsh_loop_ctx_init(libsh_ctx *ctx, net_conn *conn, uint32_t mode, intptr_t handle);
int32_t libsh_loop_imp(libsh_ctx *ctx);
int32_t libsh_loop(uint32_t mode, intptr_t handle);
int32_t libsh_stdio_loop();
// Runs the ";"-separated text as a script: never returns (status 0 after
// the last item, 1 when an item does not fit).
int32_t libsh_run_script(const char *text);
// Asks a running terminal loop to end after its current line (any thread).
void libsh_stdio_loop_stop();
// One line from the line editor; 0 when it gives none. -1 when standard
// input has ended.
int32_t libsh_readline(const char *prompt, char *buf, size_t size);
// The n-th ";"-item of text into (buf, size): its length; 0 when none;
// -1 when it does not fit.
int32_t libsh_script_item(const char *text, int32_t n, char *buf, size_t size);

// The hook that "exit" and the end of a script call. It must only request
// the stop: it may run on any session's thread.
using libsh_exit_hook = void (*)();
void libsh_set_exit_hook(libsh_exit_hook hook);
void libsh_call_exit_hook();

// The executable and configuration file for "run" stages that run shell
// commands; by default those of the running program (g_app, app_opts).
void libsh_set_run_conf(const char *exe_path, const char *conf_path);
// Version texts shown by "show info".
void libsh_set_start_ms(uint64_t start_ms);

// Variables.
int32_t libsh_dvar_add(dvar_item *item);
int32_t libsh_rvar_add(rvar_item *item);
int32_t libsh_fvar_add(fvar_item *item);
char *libsh_dvar_json();
int32_t libsh_dvar_set(const char *name, const char *value, char *err);

// The completion hook of the terminal: candidates for the edited line.
void libsh_complete(const char *line, lined_completions *list);

// Pipelines.
int32_t libsh_pipe_run(libsh_ctx *ctx, const char *pipeline, const char *input, char **out,
                       char **err, int32_t verbose);
int32_t libsh_build_cmd(const char *pipeline, char *buf);

// Aliases.
int32_t alias_set(const char *name, const char *value);
int32_t alias_init();
// Copies the value into (buf, size); false when the name has no alias (or
// the value does not fit).
bool alias_get(const char *name, char *buf, size_t size);
int32_t alias_del(const char *name);
void alias_clear();
void alias_exit();

// The shell's environment copy.
int32_t init_envv();
int32_t env_set(const char *name, const char *value);
// True (and the variable set) when the item is one assignment.
bool env_assign(const char *item);
int32_t env_unset(const char *name);
// The value of name into (buf, size); false when unset.
bool env_get(const char *name, char *buf, size_t size);
void env_exit();

// Test seam: when set, a command whose name the filter accepts does not
// run (result 0), so that fuzzing never reaches the operating system or
// ends the process.
using libsh_cmd_filter = bool (*)(const char *name);
void libsh_set_cmd_filter(libsh_cmd_filter filter);
