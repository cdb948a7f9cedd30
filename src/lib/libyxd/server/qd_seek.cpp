// "seek": moves the position of a file handle.
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_seek(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"offset", BLOBMSG_TYPE_INT64},
                                         {"mode", BLOBMSG_TYPE_INT64}};
    const bool tracing = qd_trace_on(ctx);
    uint64_t start = tracing ? os_clock_ms() : 0;
    blob_attr *tb[3];
    if (qd_req_parse(ctx, pol, 3, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int64_t offset = static_cast<int64_t>(blobmsg_get_u64(tb[1]));
    int32_t origin = static_cast<int32_t>(blobmsg_get_u64(tb[2]));
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    int64_t r = h ? vf_seek(h, offset, origin) : -1;
    if (r < 0) vf_vperror(h, &e);
    // A routine step of every transfer: verbose even when tracing.
    int32_t level = log_level_for_result(tracing, e.code != 0, &start, LOG_LV_VERB, LOG_LV_VERB);
    if (log2_enabled(level)) {
        char tm[32];
        qd_trace_time(tracing, start, tm, sizeof tm);
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_seek",
                    "[%s] fd=0x%zx offset=%lli mode=0x%x time=[%s] eno=%d [%s]\n", vf_get_name(h),
                    static_cast<size_t>(fd), static_cast<long long>(offset), origin, tm, e.code,
                    e.code ? errp_str(&e) : "");
    }
    if (srv_reply_reset(ctx, e.code, e.code ? errp_str(&e) : "") < 0 ||
        blobmsg_add_u64(&ctx->reply, "offset", static_cast<uint64_t>(r)) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
