// "fsync": flushes a file handle to its storage.
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_fsync(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    if (check_write_allowed_2(ctx, &e) && (!h || vf_fsync(h) < 0)) vf_vperror(h, &e);
    qd_fh_trace(ctx, "srv_fsync", h, fd, &e);
    return qd_fh_reply(ctx, &e);
}
