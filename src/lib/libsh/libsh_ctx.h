// The shell context: one per session or captured run, with the three
// output procedures every command writes through.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/utils/pl_getopt.h"

// Session kinds.
enum : uint32_t {
    STDIO_MODE = 0,   // the terminal of a foreground daemon, or a -x script
    NET_MODE = 1,     // a debug-shell client over TCP
    CAPTURE_MODE = 2, // no loop: the output is collected in memory
    PIPE_MODE = 3,    // a debug-shell client over a named pipe
};

constexpr size_t LIBSH_LINE_SIZE = 4096; // a line run by libsh_exec_line
constexpr size_t LIBSH_OUT_SIZE = 8192;  // one formatted output piece
constexpr size_t LIBSH_READ_SIZE = 8192; // one line read by a session loop
constexpr size_t LIBSH_WORD_SIZE = 256;  // one word of the completion scan
constexpr int32_t LIBSH_SOURCE_DEPTH_MAX = 8;

using libsh_printf_fn = int32_t (*)(void *target, const char *fmt, ...);
using libsh_write_fn = int32_t (*)(void *target, const void *bytes, size_t len);
using libsh_end_fn = int32_t (*)(void *target);

// All fields zero before use; owned by whoever runs the session.
struct libsh_ctx {
    uint32_t mode;
    uint32_t exit_flag; // set by "exit" and "quit"
    void *target;       // the session's net_conn, or the str_buf of a captured run
    libsh_printf_fn printf_proc;
    libsh_write_fn write_proc;
    libsh_end_fn end_proc;
    pl_getopt_state opt;                // reset before every command
    char last_line[LIBSH_LINE_SIZE];    // the last non-empty line run here
    int32_t source_depth;               // nesting of "source" in this context
};

// Formats into LIBSH_OUT_SIZE bytes (longer output is cut) and hands the
// text to the context's write procedure. The write's result.
int32_t libsh_printf(libsh_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t libsh_vprintf(libsh_ctx *ctx, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
int32_t libsh_write(libsh_ctx *ctx, const void *bytes, size_t len);
// Closes the reply of one command (one zero byte in every mode).
int32_t libsh_end_reply(libsh_ctx *ctx);

// The procedures of a captured run over a str_buf target.
void libsh_ctx_set_capture(libsh_ctx *ctx, struct str_buf *buf);
