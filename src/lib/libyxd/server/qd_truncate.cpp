// "ftruncate": sets the size of a file handle.
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_ftruncate(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[2];
    if (qd_req_parse(ctx, pol, 2, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int64_t len = static_cast<int64_t>(blobmsg_get_u64(tb[1]));
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    if (!check_write_allowed_2(ctx, &e)) {
        // refused: the file stays as it is
    } else if (len < 0) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    } else if (!h || vf_ftruncate(h, static_cast<uint64_t>(len)) < 0) {
        vf_vperror(h, &e);
    }
    if (qd_trace_begin(ctx, "srv_ftruncate", qd_trace_kind::normal, e.code)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx len=%llu ", vf_get_name(h), static_cast<size_t>(fd),
                      static_cast<unsigned long long>(len));
        qd_trace_result(ctx, e.code, e.code ? errp_str(&e) : "");
    }
    return qd_fh_reply(ctx, &e);
}
