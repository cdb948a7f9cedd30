// The session record.
#include "libyxd/server/qd_ctx.h"

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"

int32_t ctx_item_init(qd_ctx *ctx)
{
    ctx->last_active = os_clock_ms();
    ctx->free_on_exit = true;
    ctx->recv_buf = static_cast<uint8_t *>(os_malloc(QD_RECV_BUF_SIZE));
    if (!ctx->recv_buf) {
        log_error("malloc %d failed", static_cast<int>(QD_RECV_BUF_SIZE));
        return -1;
    }
    ctx->recv_cap = QD_RECV_BUF_SIZE;
    ctx->recv_len = 0;
    if (blob_buffer_reset(&ctx->reply, BLOBMSG_TYPE_TABLE) < 0) {
        os_free(ctx->recv_buf);
        ctx->recv_buf = nullptr;
        ctx->recv_cap = 0;
        return -1;
    }
    return 0;
}

void ctx_item_exit_func(qd_ctx *ctx)
{
    if (!ctx) return;
    os_free(ctx->recv_buf);
    ctx->recv_buf = nullptr;
    ctx->recv_cap = 0;
    ctx->recv_len = 0;
    zcomp_close(&ctx->pack);
    blob_buffer_release(&ctx->reply);
    net_close(&ctx->nc);
}

void ctx_touch(qd_ctx *ctx)
{
    ctx->last_active = os_clock_ms();
}

qd_ctx *qd_ctx_new()
{
    auto *ctx = static_cast<qd_ctx *>(os_malloc0(sizeof(qd_ctx)));
    if (!ctx) return nullptr;
    if (ctx_item_init(ctx) < 0) {
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

void qd_ctx_free(qd_ctx *ctx)
{
    if (!ctx) return;
    ctx_item_exit_func(ctx);
    os_free(ctx);
}
