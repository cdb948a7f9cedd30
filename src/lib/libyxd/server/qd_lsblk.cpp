// "lsblk": the block-device listing, for users with the right.
#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libyxd/block/lsblk.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_trace.h"

int32_t srv_lsblk(qd_ctx *ctx)
{
    log_verb("==>\n");
    char *list = nullptr;
    if (check_lsblk_allowed(ctx)) list = lsblk_list();
    int32_t eno = ctx->err.code;
    if (qd_trace_begin(ctx, "srv_lsblk", qd_trace_kind::always, eno)) qd_trace_tail(ctx, "\n");
    const char *etext = ctx->err.msg[0] ? ctx->err.msg : verr2str(eno);
    int32_t r = -1;
    if (srv_reply_reset(ctx, eno, etext) < 0 ||
        blobmsg_add_string(&ctx->reply, "lsblk", list ? list : "") < 0)
        log_error("reply: no memory");
    else
        r = srv_send_reply(ctx);
    os_free(list);
    log_verb("<==\n");
    return r;
}
