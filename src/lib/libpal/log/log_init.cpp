// Configuring logging (the reading itself belongs to the sink) and the log
// layer's own diagnostics.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/log/log_ctx.h"
#include "libpal/log/log_sink.h"

namespace {

std::atomic<bool> diag_on{false};

} // namespace

void log_debug_enable(bool on)
{
    diag_on.store(on);
}

void log_debug_print(const char *fmt, ...)
{
    if (!diag_on.load(std::memory_order_relaxed))
        return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
}

log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name, int32_t force)
{
    const char *dbg = getenv("YX_LOG_DBG");
    if (dbg && strtol(dbg, nullptr, 0) != 0)
        log_debug_enable(true);
    log2_ctx *ctx = log_ctx_for_config(force != 0);
    if (!ctx || !source)
        return ctx;
    bool file = kind && strcmp(kind, "ini_file") == 0;
    bool text = kind && strcmp(kind, "ini_str") == 0;
    if (!file && !text) {
        log_debug_print("type [%s] error\n", kind ? kind : "");
        return ctx;
    }
    if (const log2_sink_ops *ops = log2_get_sink())
        ops->configure(ctx, kind, source, name);
    return ctx;
}

log2_ctx *log2_init_imp_file(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name, 0);
}

log2_ctx *log2_init_imp_str(const char *text, const char *name)
{
    return log2_init_imp("ini_str", text, name, 1);
}
