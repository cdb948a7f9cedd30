// "closedir": ends a directory handle of the session.
#include <string>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_opendir.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_closedir(qd_ctx *ctx)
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
    if (!vf_dir_of(ctx, fd))
        ERRP_SET(&e, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    else
        qd_close_dir(ctx, static_cast<uint32_t>(fd), name, &e);
    int32_t eno = e.code;
    int32_t level = qd_trace_level(tracing, eno, &start);
    if (log2_enabled(level)) {
        char tm[32];
        qd_trace_time(tracing, start, tm, sizeof tm);
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_closedir",
                    "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", name, static_cast<size_t>(fd), tm,
                    eno, verr2str(eno));
    }
    return srv_send_errno(ctx, eno, verr2str(eno));
}
