// Requests on an open file handle.
#include "libyxd/server/qd_fhandle.h"

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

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
    int32_t eno = 0;
    if (!vf_file_of(ctx, fd) || qd_close_file(ctx, static_cast<uint32_t>(fd), name) < 0)
        eno = VERR_INVALID_HANDLE;
    int32_t level = log_level_for_result(tracing, eno != 0, &start, LOG_LV_DBG, LOG_LV_VERB);
    if (log2_enabled(level)) {
        char tm[32];
        qd_trace_time(tracing, start, tm, sizeof tm);
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_close",
                    "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", name, static_cast<size_t>(fd), tm,
                    eno, eno ? verr2str(eno) : "ok");
    }
    if (srv_reply_reset(ctx, eno, verr2str(eno)) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
