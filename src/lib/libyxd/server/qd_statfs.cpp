// "statfs": space, name limit, type and label of the volume holding a path.
#include <cerrno>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/sysinfo.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_trace.h"

int32_t srv_statfs(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) {
        log_error("blobmsg_parse error\n");
        return -1;
    }
    qd_req_path p;
    const char *path = p.text;
    const os_pathat &at = p.at;
    os_vol_info vi{};
    errp_reset(&ctx->err);
    if (qd_req_path_take(ctx, tb[0], QD_ACCESS_READ, &p, &ctx->err)) {
        // The volume of the object the check reached, found through it.
        errno = 0;
        if (get_popen_val(os_pathat_reach_text(at).c_str(), &vi) < 0) {
            int eno = errno ? errno : EIO;
            ERRP_SET(&ctx->err, os_verr_get(eno), "%s", os_strerror(eno));
            vi = os_vol_info{};
        }
    }
    int32_t eno = ctx->err.code;
    const char *etext = eno ? (ctx->err.msg[0] ? ctx->err.msg : verr2str(eno)) : "";
    if (qd_trace_begin(ctx, "srv_statfs", qd_trace_kind::normal, eno)) {
        qd_trace_head(ctx, "[%s] ", qd_trace_name(path).c_str());
        qd_trace_result(ctx, eno, etext);
    }
    vi.fs_name[sizeof vi.fs_name - 1] = 0;
    vi.vol_name[sizeof vi.vol_name - 1] = 0;
    blob_buf *b = &ctx->reply;
    if (srv_reply_reset(ctx, eno, etext) < 0 || blobmsg_add_u32(b, "flags", vi.flags) < 0 ||
        blobmsg_add_u32(b, "name_len", vi.name_len) < 0 ||
        blobmsg_add_u64(b, "avail_bytes", vi.avail_bytes) < 0 ||
        blobmsg_add_u64(b, "free_bytes", vi.free_bytes) < 0 ||
        blobmsg_add_u64(b, "total_bytes", vi.total_bytes) < 0 ||
        blobmsg_add_string(b, "fs_name", vi.fs_name) < 0 ||
        blobmsg_add_string(b, "vol_name", vi.vol_name) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
