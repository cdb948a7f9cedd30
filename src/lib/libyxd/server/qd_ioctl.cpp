// The ioctl request (code 20): small operations named by a sub-command.
#include "libyxd/server/qd_ioctl.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_trace.h"

namespace
{

const char *const UNSUPPORTED = "unsupported commands, please upgrade yxd to the latest version";

} // namespace

int32_t srv_pack(qd_ctx *ctx, const char *name)
{
    size_t n = strlen(name);
    if (n < ZCOMP_NAME_SIZE)
        memcpy(ctx->pack.name, name, n + 1);
    else
        ctx->pack.name[0] = 0;
    int32_t r = zcomp_open_ex(&ctx->pack);
    if (r < 0) {
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "codec [%s] not found", ctx->pack.name);
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, "srv_pack", "[%s] ret=%d\n",
                    name, r);
    } else if (qd_trace_on(ctx)) {
        log2_printf(nullptr, LOG_LV_DBG, LOG_TAG, __FILE__, __LINE__, "srv_pack", "[%s] ret=%d\n",
                    name, r);
    } else {
        log2_printf(nullptr, LOG_LV_VERB, LOG_TAG, __FILE__, __LINE__, "srv_pack",
                    "[%s] ret=%d\n", name, r);
    }
    return r < 0 ? -1 : 0;
}

int32_t srv_ioctl(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"cmd", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[4];
    int32_t pr = qd_req_parse(ctx, pol, 4, tb);
    if (pr < 0) {
        log_error("blobmsg_parse ret=%d\n", pr);
        return pr;
    }
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t cmd = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    // The argument text ends at its NUL or at the attribute's end.
    const char *raw = static_cast<const char *>(blobmsg_data(tb[3]));
    size_t dlen = blobmsg_data_len(tb[3]);
    std::string text(raw, strnlen(raw, dlen));
    errp_reset(&ctx->err);
    int32_t r;
    switch (cmd) {
    case YXD_IOCTL_PACK: r = srv_pack(ctx, text.c_str()); break;
    case YXD_IOCTL_SET_FILE_STAT: r = srv_set_file_stat(ctx); break;
    case YXD_IOCTL_SET_FILE_FSTAT: r = srv_set_file_stat_fd(ctx, fd, 0, text.data()); break;
    case YXD_IOCTL_CREATE_FILE_STAT: r = srv_create_file_stat(ctx, text.data()); break;
    case YXD_IOCTL_CREATE_FILE_STAT2: r = srv_create_file_stat2(ctx, text.data()); break;
    case YXD_IOCTL_SET_FILE_LSTAT: r = srv_set_file_stat_fd(ctx, fd, 1, text.data()); break;
    default:
        log_error("cmd=%d error: unsupported command\n", cmd);
        ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", UNSUPPORTED);
        r = -1;
        break;
    }
    int32_t eno = 0;
    const char *etext = "";
    if (r != 0) {
        eno = ctx->err.code ? ctx->err.code : VERR_GENERAL_FAILURE;
        etext = ctx->err.msg[0] ? ctx->err.msg : verr2str(eno);
    }
    if (srv_reply_reset(ctx, eno, etext) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
