// "wopen": an open with Windows-style access, share, disposition and
// attribute arguments.
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_var.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_wopen(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {
        {"path", BLOBMSG_TYPE_STRING},       {"desire_access", BLOBMSG_TYPE_INT32},
        {"share_mode", BLOBMSG_TYPE_INT32},  {"sec_attrib", BLOBMSG_TYPE_STRING},
        {"creat_disp", BLOBMSG_TYPE_INT32},  {"flag_attrib", BLOBMSG_TYPE_INT32},
        {"temp_handle", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[7];
    int32_t pr = qd_req_parse(ctx, pol, 7, tb);
    if (pr < 0) {
        log_error("parse data error\n");
        return pr;
    }
    uint32_t access = blobmsg_get_u32(tb[1]);
    uint32_t share = blobmsg_get_u32(tb[2]);
    uint32_t disp = blobmsg_get_u32(tb[4]);
    uint32_t attrib = blobmsg_get_u32(tb[5]);
    errp e;
    errp_reset(&e);
    uint32_t fd = 0;
    qd_req_path p;
    const char *path = p.text;
    os_pathat &at = p.at;
    if (qd_req_path_take(ctx, tb[0], QD_PATH_UNCHECKED, &p, &e) &&
        check_wopen_allowed(ctx, p.text, access, disp, attrib, &at, &e)) {
        // A file this open creates takes the session's own creation mask.
        bool fresh = qd_umask_entry_new(ctx, at);
        vf_handle *h = vf_wopen_at(ctx, at, access, share, disp, attrib, &e, &fd);
        if (h) qd_umask_entry_apply(ctx, at, fresh, 0644);
        qd_open_set_timeouts(ctx, h);
    }
    int32_t eno = fd ? 0 : (e.code ? e.code : 1);
    const char *etext = fd ? "" : errp_str(&e);
    if (qd_trace_begin(ctx, "srv_wopen", qd_trace_kind::quiet, eno)) {
        qd_trace_head(ctx, "[%s] access=0x%x sh_mode=0x%x creat=0x%x attrib=0x%x fd=0x%zx ",
                      qd_trace_name(path).c_str(), access, share, disp, attrib,
                      static_cast<size_t>(fd));
        qd_trace_result(ctx, eno, etext);
    }
    return qd_open_reply(ctx, eno, etext, fd);
}
