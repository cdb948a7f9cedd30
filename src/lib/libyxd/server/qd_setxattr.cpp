// "lsetxattr": sets an extended attribute of a path, never of a link's
// target.
#include <string>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_trace.h"

#include <cerrno>

int32_t srv_lsetxattr(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                         {"name", BLOBMSG_TYPE_STRING},
                                         {"flags", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[5];
    if (qd_req_parse(ctx, pol, 5, tb) < 0) return -1;
    const char *name = blobmsg_get_string(tb[1]);
    int32_t flags = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    int32_t len = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
    const void *src = blobmsg_data(tb[4]);
    size_t srclen = blobmsg_data_len(tb[4]);
    errp *e = &ctx->err;
    errp_reset(e);
    qd_req_path p;
    const char *path = p.text;
    const os_pathat &at = p.at;
    int32_t out_len = len;
    // Everything is judged before anything is unpacked.
    bool ok = qd_req_path_take(ctx, tb[0], QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NOFOLLOW,
                               &p, e) &&
              check_privilege_allowed(ctx, 0, false, name, e);
    if (ok && (len < 0 || len > QD_XATTR_VALUE_MAX)) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        ok = false;
    }
    if (ok) {
        void *value = nullptr;
        int32_t ur = 0;
        if (len == 0 && srclen == 0)
            value = const_cast<void *>(src); // an empty value travels as no bytes
        else
            ur = zcomp_unpack2_ex(&ctx->pack, src, srclen, &value, len);
        if (ur < 0 || !value) {
            log_error("zcomp_unpack2_ex ret=%d error\n", ur < 0 ? ur : -1);
            return -1;
        }
        // The entry itself, through the directory the check holds.
        errno = 0;
        int32_t r = -1;
        if (at.dir)
            r = os_lsetxattr(os_pathat_entry_text(at).c_str(), name, value,
                             static_cast<size_t>(len), flags);
        else
            errno = at.err ? at.err : ENOENT;
        if (r == 0) {
            out_len = 0;
        } else {
            int eno = errno ? errno : EIO;
            ERRP_SET(e, os_verr_get(eno), "%s", os_strerror(eno));
            out_len = -1;
        }
    }
    int32_t eno = e->code;
    const char *etext = eno ? (e->msg[0] ? e->msg : verr2str(eno)) : "";
    if (qd_trace_begin(ctx, "srv_lsetxattr", qd_trace_kind::quiet_unsupported, eno)) {
        qd_trace_head(ctx, "[%s] name=[%s] val_len=%u flags=0x%x ", qd_trace_name(path).c_str(),
                      name, static_cast<uint32_t>(len), static_cast<uint32_t>(flags));
        qd_trace_result(ctx, eno, etext);
    }
    if (srv_reply_reset(ctx, eno, etext) < 0 ||
        blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(out_len)) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
