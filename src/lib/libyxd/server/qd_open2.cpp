// "open2": an open with the portable flag set and the permission bits of a
// new file.
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_var.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_open2(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                         {"flag", BLOBMSG_TYPE_INT32},
                                         {"mode", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[3];
    int32_t pr = qd_req_parse(ctx, pol, 3, tb);
    if (pr < 0) {
        log_error("parse data error\n");
        return pr;
    }
    uint32_t flag = blobmsg_get_u32(tb[1]);
    uint32_t mode = blobmsg_get_u32(tb[2]);
    errp e;
    errp_reset(&e);
    uint32_t fd = 0;
    qd_req_path p;
    const char *path = p.text;
    os_pathat &at = p.at;
    bool ok = qd_req_path_take(ctx, tb[0], QD_PATH_UNCHECKED, &p, &e) &&
              check_open_allowed(ctx, p.text, os_oflags_to_pflags(flag), &at, &e,
                                 (flag & OS_O_NOFOLLOW) != 0);
    // The permission bits only matter for a file the open creates.
    if (ok && (flag & OS_O_CREAT)) ok = check_privilege_allowed(ctx, mode, false, nullptr, &e);
    if (ok) {
        // A file this open creates takes the session's own creation mask.
        bool fresh = (flag & OS_O_CREAT) && qd_umask_entry_new(ctx, at);
        vf_handle *h = vf_open2_at(ctx, at, flag, mode, &e, &fd);
        if (h) qd_umask_entry_apply(ctx, at, fresh, mode);
        qd_open_set_timeouts(ctx, h);
    }
    int32_t eno = fd ? 0 : (e.code ? e.code : 1);
    const char *etext = fd ? "" : errp_str(&e);
    if (qd_trace_begin(ctx, "srv_open2", qd_trace_kind::quiet, eno)) {
        qd_trace_head(ctx, "[%s] flag=0x%x mode=0x%x fd=0x%zx ", qd_trace_name(path).c_str(), flag,
                      mode, static_cast<size_t>(fd));
        qd_trace_result(ctx, eno, etext);
    }
    return qd_open_reply(ctx, eno, etext, fd);
}
