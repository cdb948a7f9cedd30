// Requests on an open file handle: "close", and what the handle requests
// share.
#include "libyxd/server/qd_fhandle.h"

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

void qd_fh_trace(int32_t level, bool tracing, uint64_t elapsed, const char *func, vf_handle *h,
                 int64_t fd, const errp *e)
{
    if (!log2_enabled(level)) return;
    char tm[32];
    qd_trace_time(tracing, elapsed, tm, sizeof tm);
    log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, func,
                "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", vf_get_name(h), static_cast<size_t>(fd),
                tm, e->code, e->code ? errp_str(e) : "");
}

int32_t qd_fh_reply(qd_ctx *ctx, const errp *e)
{
    return srv_send_errno(ctx, e->code, e->code ? errp_str(e) : "");
}

int32_t srv_close(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
    const bool tracing = qd_trace_on(ctx);
    uint64_t start = tracing ? os_clock_ms() : 0;
    blob_attr *tb[1];
    int32_t pr = qd_req_parse(ctx, pol, 1, tb);
    if (pr < 0) return pr;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    char name[4096] = "";
    errp e;
    errp_reset(&e);
    if (!vf_file_of(ctx, fd))
        ERRP_SET(&e, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    else
        qd_close_file(ctx, static_cast<uint32_t>(fd), name, &e);
    int32_t eno = e.code;
    int32_t level = qd_trace_level(tracing, eno, &start);
    if (log2_enabled(level)) {
        char tm[32];
        qd_trace_time(tracing, start, tm, sizeof tm);
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_close",
                    "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", name, static_cast<size_t>(fd), tm,
                    eno, eno ? verr2str(eno) : "ok");
    }
    return srv_send_errno(ctx, eno, verr2str(eno));
}
