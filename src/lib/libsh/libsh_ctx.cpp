// Output helpers of the shell context and the procedures of captured runs.
#include "libsh/libsh_ctx.h"

#include <cstdio>
#include <cstring>

#include "libpal/string/str_buf.h"
#include "libsh/libsh_priv.h"

int32_t libsh_vprintf(libsh_ctx *ctx, const char *fmt, va_list ap)
{
    if (!ctx || !ctx->write_proc || !fmt) return -1;
    char buf[LIBSH_OUT_SIZE];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    return ctx->write_proc(ctx->target, buf, len);
}

int32_t libsh_printf(libsh_ctx *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t r = libsh_vprintf(ctx, fmt, ap);
    va_end(ap);
    return r;
}

int32_t libsh_write(libsh_ctx *ctx, const void *bytes, size_t len)
{
    if (!ctx || !ctx->write_proc) return -1;
    return ctx->write_proc(ctx->target, bytes, len);
}

int32_t libsh_end_reply(libsh_ctx *ctx)
{
    if (!ctx || !ctx->end_proc) return -1;
    return ctx->end_proc(ctx->target);
}

// ---- captured runs ----

static int32_t capture_write(void *target, const void *bytes, size_t len)
{
    auto *b = static_cast<str_buf *>(target);
    if (!b) return -1;
    if (len == 0) return 0;
    return str_buf_append(b, bytes, len) == 0 ? static_cast<int32_t>(len) : -1;
}

static int32_t capture_printf(void *target, const char *fmt, ...)
{
    char buf[LIBSH_OUT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    return capture_write(target, buf, len);
}

static int32_t capture_end(void *target)
{
    auto *b = static_cast<str_buf *>(target);
    if (!b) return -1;
    return str_buf_append(b, "", 1);
}

void libsh_ctx_set_capture(libsh_ctx *ctx, str_buf *buf)
{
    ctx->mode = CAPTURE_MODE;
    ctx->target = buf;
    ctx->printf_proc = capture_printf;
    ctx->write_proc = capture_write;
    ctx->end_proc = capture_end;
}
