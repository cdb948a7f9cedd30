// "seek": moves the position of a file handle.
#include "libpal/log/log2.h"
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
    if (qd_trace_begin(ctx, "srv_seek", qd_trace_kind::verbose, e.code)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx offset=%lli mode=0x%x ", vf_get_name(h),
                      static_cast<size_t>(fd), static_cast<long long>(offset), origin);
        qd_trace_result(ctx, e.code, e.code ? errp_str(&e) : "");
    }
    if (srv_reply_reset(ctx, e.code, e.code ? errp_str(&e) : "") < 0 ||
        blobmsg_add_u64(&ctx->reply, "offset", static_cast<uint64_t>(r)) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
