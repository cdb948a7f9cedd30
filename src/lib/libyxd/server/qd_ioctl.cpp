// The ioctl request (code 20): small operations named by a sub-command.
#include "libyxd/server/qd_ioctl.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libnc/nc_srv.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_kv.h"
#include "libyxd/server/qd_check.h"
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

int32_t srv_shell(qd_ctx *ctx, const char *text)
{
    ctx->shell_mode = true;
    libnc_srv_req req{};
    req.nc = &ctx->nc;
    req.shell_denied = check_shell_allowed(ctx) ? 0 : 1;
    // Bytes of the shell stream that arrived with the request.
    if (ctx->rx_buf && ctx->rx_end > ctx->rx_pos) {
        req.pre = ctx->rx_buf + ctx->rx_pos;
        req.pre_len = ctx->rx_end - ctx->rx_pos;
    }
    std::string work(text);
    char *user = nullptr, *unused = nullptr, *shell = nullptr, *wdir = nullptr, *cmd = nullptr;
    int32_t pty = 0;
    int32_t n = str_scanf_sep_val(work.data(), "\t", 0, "str|str|str|str|int|estr", &user, &unused,
                                  &shell, &wdir, &pty, &cmd);
    if (n < 0 && !req.shell_denied) {
        log_error("buf=[%s] error param", text);
        const char *msg = verr2str(VERR_INVALID_PARAMETER);
        nc_send(&ctx->nc, NC_TYPE_STATUS, msg, (uint32_t)strlen(msg) + 1);
        ctx->rx_pos = ctx->rx_end = 0;
        return -1;
    }
    req.user = user;
    req.unused = unused;
    req.shell = shell;
    req.wdir = wdir;
    req.use_pty = n >= 5 ? pty : 0;
    req.cmd = cmd;
    int32_t r = libnc_srv_run(&req);
    ctx->rx_pos = ctx->rx_end = 0;
    return r;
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
    case YXD_IOCTL_SHELL:
        // The connection belongs to the shell until it ends; no reply.
        srv_shell(ctx, text.c_str());
        return 0;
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
