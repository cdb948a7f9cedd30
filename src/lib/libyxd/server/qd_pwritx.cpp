// "pwritx": writes a fill byte or random data over a range of a handle.
#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/tframe/pwritex.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

int32_t handle_pwrite(void *handle, const void *buf, uint32_t len, int64_t off)
{
    return vf_pwrite(static_cast<vf_handle *>(handle), buf, len, off);
}

void handle_error(void *handle, errp *e)
{
    vf_vperror(static_cast<vf_handle *>(handle), e);
}

} // namespace

int32_t srv_pwritex(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"mode", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"offset", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[4];
    if (qd_req_parse(ctx, pol, 4, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t fill = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    int32_t len = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    int64_t offset = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    int64_t r = 0;
    // Writing may have been forbidden since the handle was opened: checked
    // on every request, as "write" does.
    if (!check_write_allowed_2(ctx, &e)) {
        // refused: nothing written
    } else if (fill < 0 || fill > PWRITEX_FILL_RANDOM || len < 0 || offset < 0) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    } else if (!h) {
        vf_vperror(h, &e);
        r = -1;
    } else {
        pwritex *p = &ctx->pwx;
        p->pwrite = handle_pwrite;
        p->vperror = handle_error;
        p->err = &e;
        r = pwritex_once(p, h, fill, static_cast<uint32_t>(len), offset);
        p->err = nullptr;
        if (r < 0 && e.code == 0) vf_vperror(h, &e);
    }
    if (qd_trace_begin(ctx, "srv_pwritex", qd_trace_kind::debug, e.code)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx mode=0x%x len=%d ", vf_get_name(h),
                      static_cast<size_t>(fd), fill, len);
        qd_trace_result(ctx, e.code, e.code ? errp_str(&e) : "");
    }
    if (srv_reply_reset(ctx, e.code, e.code ? errp_str(&e) : "") < 0 ||
        blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(static_cast<int32_t>(r))) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
