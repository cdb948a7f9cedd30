// Helpers of the request trace lines.
#include "libyxd/server/qd_trace.h"

#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_vfile.h"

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

int32_t qd_trace_level(bool tracing, int32_t eno, uint64_t *start)
{
    return log_level_for_result(tracing, eno != 0, start, LOG_LV_DBG, LOG_LV_VERB);
}

int32_t qd_trace_level_quiet(bool tracing, int32_t eno, uint64_t *start)
{
    int32_t level = qd_trace_level(tracing, eno, start);
    bool routine = eno == -114 || eno == -104 || eno == -103 || eno == -102;
    return routine && !tracing ? LOG_LV_VERB : level;
}
