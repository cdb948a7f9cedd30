// Requests on an open file handle: "close", and what the handle requests
// share.
#include "libyxd/server/qd_fhandle.h"

#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

void qd_fh_trace(qd_ctx *ctx, const char *func, vf_handle *h, int64_t fd, const errp *e)
{
    if (!qd_trace_begin(ctx, func, qd_trace_kind::normal, e->code)) return;
    qd_trace_head(ctx, "[%s] fd=0x%zx ", vf_get_name(h), static_cast<size_t>(fd));
    qd_trace_result(ctx, e->code, e->code ? errp_str(e) : "");
}

int32_t qd_fh_reply(qd_ctx *ctx, const errp *e)
{
    return srv_send_errno(ctx, e->code, e->code ? errp_str(e) : "");
}

int32_t srv_close(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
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
    if (qd_trace_begin(ctx, "srv_close", qd_trace_kind::normal, eno)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx ", name, static_cast<size_t>(fd));
        qd_trace_result(ctx, eno, eno ? verr2str(eno) : "ok");
    }
    return srv_send_errno(ctx, eno, verr2str(eno));
}
