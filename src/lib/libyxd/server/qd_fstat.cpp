// "fstat" and "fstat2": the stat reply of an open handle.
#include "libpal/os/os_stat.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_stat.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_fstat(qd_ctx *ctx, bool long_form)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    vf_handle *h = vf_file_of(ctx, fd);
    os_file_stat st{};
    errp e;
    errp_reset(&e);
    if (!h || vf_fstat(h, &st) < 0) vf_vperror(h, &e);
    qd_fh_trace(ctx, long_form ? "srv_fstat2" : "srv_fstat", h, fd, &e);
    return srv_put_file_stat(ctx, e.code, &st, long_form);
}

int32_t srv_fstat_cmd(qd_ctx *ctx)
{
    return srv_fstat(ctx, false);
}

int32_t srv_fstat2(qd_ctx *ctx)
{
    return srv_fstat(ctx, true);
}
