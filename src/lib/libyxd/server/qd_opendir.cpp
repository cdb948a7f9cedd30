// "opendir": a directory handle of the session, with a name pattern.
#include "libyxd/server/qd_opendir.h"

#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/string/str_glob.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_opendir_imp(qd_ctx *ctx, bool with_flag)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                         {"pattern", BLOBMSG_TYPE_STRING},
                                         {"flag", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[3];
    int32_t pr = qd_req_parse(ctx, pol, with_flag ? 3 : 2, tb);
    if (pr < 0) {
        log_error("parse data error\n");
        return pr;
    }
    const char *pattern = blobmsg_get_string(tb[1]);
    uint32_t flag = with_flag ? blobmsg_get_u32(tb[2]) : 0;
    errp e;
    errp_reset(&e);
    uint32_t fd = 0;
    qd_req_path p;
    const char *path = p.text;
    const char *func = with_flag ? "srv_opendir2" : "srv_opendir";
    const size_t pattern_len = strlen(pattern);
    if (pattern_len > PL_GLOB_REQUEST_MAX) {
        // Refused before anything is opened or read.
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "pattern too long (%zu bytes, at most %zu)",
                 pattern_len, PL_GLOB_REQUEST_MAX);
        log_error("%s [%s] pattern=[%.32s...] of %zu bytes refused: longer than %zu bytes\n", func,
                  qd_trace_name(blobmsg_get_string(tb[0])).c_str(), pattern, pattern_len,
                  PL_GLOB_REQUEST_MAX);
    } else if (qd_req_path_take(ctx, tb[0], QD_ACCESS_READ, &p, &e)) {
        vf_opendir_at(ctx, p.at, pattern, flag, &e, &fd);
    }
    int32_t eno = fd ? 0 : (e.code ? e.code : 1);
    const char *etext = fd ? "" : errp_str(&e);
    if (qd_trace_begin(ctx, func, qd_trace_kind::quiet, eno)) {
        std::string shown = qd_trace_name(path);
        if (with_flag)
            qd_trace_head(ctx, "[%s] pattern=[%s] flag=0x%x fd=0x%zx ", shown.c_str(), pattern,
                          flag, static_cast<size_t>(fd));
        else
            qd_trace_head(ctx, "[%s] pattern=[%s] fd=0x%zx ", shown.c_str(), pattern,
                          static_cast<size_t>(fd));
        qd_trace_result(ctx, eno, etext);
    }
    return qd_open_reply(ctx, eno, etext, fd);
}

int32_t srv_opendir(qd_ctx *ctx)
{
    return srv_opendir_imp(ctx, false);
}
