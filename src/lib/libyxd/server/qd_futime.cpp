// "futime" and "futime2": set the times of a file handle.
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_futime3(qd_ctx *ctx, bool with_ns)
{
    static const blobmsg_policy pol[] = {
        {"fd", BLOBMSG_TYPE_INT64},          {"time_access", BLOBMSG_TYPE_INT64},
        {"time_write", BLOBMSG_TYPE_INT64},  {"time_create", BLOBMSG_TYPE_INT64},
        {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
        {"time_create_ns", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[7];
    if (qd_req_parse(ctx, pol, with_ns ? 7 : 4, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    os_file_times t{};
    t.atime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[1]));
    t.mtime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
    t.ctime.sec = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
    if (with_ns) {
        t.atime.nsec = blobmsg_get_u32(tb[4]);
        t.mtime.nsec = blobmsg_get_u32(tb[5]);
        t.ctime.nsec = blobmsg_get_u32(tb[6]);
    }
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    if (check_write_allowed_2(ctx, &e) && (!h || vf_futime(h, &t) < 0)) vf_vperror(h, &e);
    qd_fh_trace(ctx, "srv_futime3", h, fd, &e);
    return qd_fh_reply(ctx, &e);
}

int32_t srv_futime(qd_ctx *ctx)
{
    return srv_futime3(ctx, false);
}

int32_t srv_futime2(qd_ctx *ctx)
{
    return srv_futime3(ctx, true);
}
