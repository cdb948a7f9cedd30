// The trace line of a request.
#include "libyxd/server/qd_trace.h"

#include <cstdarg>
#include <cstdio>

#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

bool routine_miss(int32_t eno)
{
    return eno == VERR_SHARING_VIOLATION || eno == VERR_INVALID_NAME ||
           eno == VERR_PATH_NOT_FOUND || eno == VERR_FILE_NOT_FOUND;
}

bool timed(const qd_trace_rec &t)
{
    return t.tracing || t.kind == qd_trace_kind::always;
}

// The level for a request that took elapsed ms.
int32_t level_of(const qd_trace_rec &t, uint64_t elapsed)
{
    bool failed = t.eno != 0;
    if (failed) {
        bool quiet = (t.kind == qd_trace_kind::quiet && routine_miss(t.eno)) ||
                     (t.kind == qd_trace_kind::quiet_unsupported && t.eno == VERR_NOT_SUPPORTED) ||
                     (t.kind == qd_trace_kind::quiet_xattr &&
                      (t.eno == VERR_NOT_SUPPORTED || t.eno == VERR_NO_DATA));
        return quiet && !t.tracing ? LOG_LV_VERB : LOG_LV_ERR;
    }
    if (timed(t) && elapsed >= 3000) return LOG_LV_WARN;
    switch (t.kind) {
    case qd_trace_kind::verbose:
        return LOG_LV_VERB;
    case qd_trace_kind::debug:
    case qd_trace_kind::always:
        return LOG_LV_DBG;
    default:
        return t.tracing ? LOG_LV_DBG : LOG_LV_VERB;
    }
}

void vput(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (vsnprintf(buf, size, fmt, ap) < 0) buf[0] = 0;
}

} // namespace

bool qd_trace_on(const qd_ctx *ctx)
{
    const qd_conf *c = ctx && ctx->conf ? ctx->conf : &g_qd_conf;
    if (pl_atomic_load(c->trace_file_access_enable, std::memory_order_relaxed)) return true;
    return ctx && ctx->rights && ctx->rights->trace_file_access_enable;
}

const char *qd_trace_time(bool timing, uint64_t elapsed_ms, char *buf, size_t size)
{
    return str_msec_text(timing ? elapsed_ms : UINT64_MAX, buf, size);
}

std::string qd_trace_name(const char *name)
{
    char *m = vf_display_name(name ? name : "");
    std::string s = m ? m : "";
    os_free(m);
    return s;
}

void qd_trace_start(qd_ctx *ctx, uint64_t start_ms)
{
    qd_trace_rec &t = ctx->trace;
    t.tracing = qd_trace_on(ctx);
    t.pending = false;
    t.started = true;
    t.start = start_ms;
}

void qd_trace_finish(qd_ctx *ctx)
{
    qd_trace_write(ctx);
    ctx->trace.started = false;
}

void qd_trace_write(qd_ctx *ctx)
{
    qd_trace_rec &t = ctx->trace;
    if (!t.pending) return;
    t.pending = false;
    uint64_t now = pl_clock_ms();
    uint64_t elapsed = now >= t.start ? now - t.start : 0;
    int32_t level = level_of(t, elapsed);
    if (!log2_enabled(level)) return;
    char tm[32];
    qd_trace_time(timed(t), elapsed, tm, sizeof tm);
    log2_printf(nullptr, level, LOG_TAG, t.file, t.line, t.func, "%stime=[%s]%s", t.head, tm,
                t.tail);
}

bool qd_trace_begin_at(qd_ctx *ctx, const char *func, qd_trace_kind kind, int32_t eno,
                       const char *file, int32_t line)
{
    qd_trace_rec &t = ctx->trace;
    if (!t.started) qd_trace_start(ctx, pl_clock_ms());
    // A second line of the same request: the first one goes out first.
    qd_trace_write(ctx);
    t.func = func;
    t.kind = kind;
    t.eno = eno;
    t.file = file;
    t.line = line;
    t.head[0] = t.tail[0] = 0;
    // The most a line of this result can become: a timed success may still
    // turn into a warning.
    int32_t most = level_of(t, 0);
    if (eno == 0 && timed(t)) most = LOG_LV_WARN;
    t.pending = log2_enabled(most);
    return t.pending;
}

void qd_trace_head(qd_ctx *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vput(ctx->trace.head, sizeof ctx->trace.head, fmt, ap);
    va_end(ap);
}

void qd_trace_tail(qd_ctx *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vput(ctx->trace.tail, sizeof ctx->trace.tail, fmt, ap);
    va_end(ap);
}

void qd_trace_result(qd_ctx *ctx, int32_t eno, const char *text)
{
    qd_trace_tail(ctx, " eno=%d [%s]\n", eno, text ? text : "");
}
