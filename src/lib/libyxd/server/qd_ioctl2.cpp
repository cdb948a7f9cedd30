// The ioctl2 request: the sub-command and its tab-separated argument text
// are parsed, the answer is written into the reply's work buffer with its
// NUL, and refusals go back as the request's error record. Every step records
// its cause in ctx->err and returns -1; srv_reply_result turns it into the
// reply's errno.
#include "libyxd/server/qd_ioctl2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/atomic_field.h"
#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl2_jobs.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_rsync.h"
#include "libyxd/server/qd_var.h"

namespace
{

// A strict decimal session id: digits only, within 64 bits.
bool parse_id(const std::string &text, uint64_t *id)
{
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno) return false;
    *id = v;
    return true;
}

int32_t invalid_id(qd_ctx *ctx, const std::string &text)
{
    log_error("error: invalid ctx=%.24s", text.c_str());
    ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
}

// An answer text with its NUL into the work buffer.
int32_t answer(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen, const char *text)
{
    size_t n = strlen(text) + 1;
    if (!buf || (size_t)olen < n) {
        ERRP_SET(&ctx->err, VERR_BUFFER_OVERFLOW, "%s", verr2str(VERR_BUFFER_OVERFLOW));
        return -1;
    }
    memcpy(buf, text, n);
    *alen = (int32_t)n;
    return 0;
}

// SIG_READ and DELTA_READ: the queued bytes go straight into the reply's
// "data"; a failure replaces that reply with an empty "data".
int32_t rsync_read_reply(qd_ctx *ctx, int32_t cmd, int32_t olen)
{
    errp_reset(&ctx->err);
    int32_t r = VERR_INVALID_PARAMETER;
    int32_t alen = 0;
    if (srv_reply_reset(ctx, 0, "") < 0) {
        log_debug("blobmsg_alloc_binary_buffer failed");
        return 0;
    }
    void *dst = nullptr;
    blob_attr *a = olen ? blobmsg_alloc_binary_buffer(&ctx->reply, "data", (size_t)olen, &dst) : nullptr;
    if (!a && olen) {
        log_debug("blobmsg_alloc_binary_buffer failed");
        return 0;
    }
    char *buf = static_cast<char *>(dst);
    if (!olen)
        ERRP_SET(&ctx->err, r, "olen=0: no room for the answer");
    else if (cmd == YXD_IOCTL2_RSYNC_SIG_READ)
        r = srv_rsync_sig_read(ctx, buf, olen, &alen);
    else
        r = srv_rsync_delta_read(ctx, buf, olen, &alen);
    if (r == 0) {
        if (blobmsg_fix_binary_len(&ctx->reply, a, (size_t)alen) < 0) return 0;
    } else {
        if (ctx->err.code == 0) ERRP_SET(&ctx->err, r, "%s", verr2str(r));
        const char *etext = ctx->err.msg[0] ? ctx->err.msg : verr2str(ctx->err.code);
        if (srv_reply_reset(ctx, ctx->err.code, etext) < 0 ||
            !blobmsg_alloc_binary_buffer(&ctx->reply, "data", 0, nullptr)) {
            log_debug("blobmsg_alloc_binary_buffer failed");
            return 0;
        }
    }
    srv_send_reply(ctx);
    return 0;
}

bool is_rsync(int32_t cmd)
{
    return cmd >= YXD_IOCTL2_RSYNC_INIT && cmd <= YXD_IOCTL2_RSYNC_PATCH_WRITE;
}

} // namespace

int32_t srv_conf_get(qd_ctx *ctx, char *buf, uint32_t size, uint32_t *len)
{
    uint32_t n = size;
    if (!buf || qd_conf_get_text(buf, &n) < 0) {
        ERRP_SET(&ctx->err, VERR_BUFFER_OVERFLOW, "%s", verr2str(VERR_BUFFER_OVERFLOW));
        return -1;
    }
    *len = n + 1;
    return 0;
}

int32_t srv_conf_set(qd_ctx *ctx, const char *text)
{
    int32_t r = qd_conf_set(ctx->rights, ctx->tls, ctx->lkey, text, &ctx->err);
    // Neither the values nor the login key are written to the log.
    log_info("user=[%s] conf_set ret=%d", ctx->user, r);
    return r < 0 ? -1 : 0;
}

int32_t srv_ioctl2(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"cmd", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY},
                                         {"olen", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[4];
    int32_t pr = qd_req_parse(ctx, pol, 4, tb);
    if (pr < 0) {
        // Nothing was sent: the client hears nothing of a request it did
        // not make whole.
        log_error("blobmsg_parse ret=%d", pr);
        return pr;
    }
    int32_t cmd = (int32_t)blobmsg_get_u32(tb[1]);
    const char *data = static_cast<const char *>(blobmsg_data(tb[2]));
    std::string text(data, strnlen(data, blobmsg_data_len(tb[2])));
    int32_t olen = (int32_t)blobmsg_get_u32(tb[3]);
    errp_reset(&ctx->err);
    if (olen < 0 || olen > QD_IOCTL2_OLEN_MAX) {
        // Refused before anything is allocated: the answer could not travel.
        log_error("cmd=%d olen=%d error: out of range", cmd, olen);
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        if (srv_reply_reset(ctx, VERR_INVALID_PARAMETER, ctx->err.msg) < 0 ||
            !blobmsg_alloc_binary_buffer(&ctx->reply, "data", 0, nullptr)) {
            log_debug("blobmsg_alloc_binary_buffer failed");
            return 0;
        }
        srv_send_reply(ctx);
        return 0;
    }
    if (cmd == YXD_IOCTL2_RSYNC_SIG_READ || cmd == YXD_IOCTL2_RSYNC_DELTA_READ)
        return rsync_read_reply(ctx, cmd, olen);
    char *buf = nullptr;
    // The rsync sub-commands answer nothing but their status.
    if (is_rsync(cmd)) olen = 0;
    if (olen) {
        buf = static_cast<char *>(zcomp_alloc_align_pagesize(&ctx->pack, olen));
        if (!buf) {
            log_debug("qdcomp_alloc_align_pagesize failed");
            return 0;
        }
        // Earlier answers never travel again.
        memset(buf, 0, (size_t)olen);
    }
    errp_reset(&ctx->err);
    int32_t alen = olen;
    int32_t r = 0;
    bool known = true;
    uint64_t id = 0;
    char num[32];
    switch (cmd) {
    case YXD_IOCTL2_CONF_GET: {
        uint32_t n = 0;
        r = srv_conf_get(ctx, buf, (uint32_t)olen, &n);
        if (r == 0) alen = (int32_t)n;
        break;
    }
    case YXD_IOCTL2_CONF_SET:
        r = srv_conf_set(ctx, text.c_str());
        break;
    case YXD_IOCTL2_SET_FREE_ON_EXIT:
        // Read by others' max_clients.
        pl_atomic_store(ctx->free_on_exit, (atoi(text.c_str()) & 0xFF) != 0);
        break;
    case YXD_IOCTL2_GET_CTX_ID:
        snprintf(num, sizeof(num), "%llu", (unsigned long long)ctx->id);
        r = answer(ctx, buf, olen, &alen, num);
        break;
    case YXD_IOCTL2_GET_LAST_CMD_IDX: {
        uint64_t count = 0;
        if (!parse_id(text, &id)) {
            r = invalid_id(ctx, text);
        } else if (id == 0 || id == ctx->id) {
            count = ctx->reply_count;
        } else if (ctx_get_reply_count(ctx, id, &count) < 0) {
            r = invalid_id(ctx, text);
        }
        if (r == 0) {
            snprintf(num, sizeof(num), "%llu", (unsigned long long)count);
            log_debug("pctx=%llu idx=%s", (unsigned long long)id, num);
            r = answer(ctx, buf, olen, &alen, num);
        }
        break;
    }
    case YXD_IOCTL2_CTX_RUN_STATUS: {
        int32_t running = 0;
        if (!parse_id(text, &id)) {
            r = invalid_id(ctx, text);
        } else if (id == ctx->id) {
            running = 1;
        } else if (ctx_get_run_status(ctx, id, &running) < 0) {
            r = invalid_id(ctx, text);
        }
        if (r == 0) {
            snprintf(num, sizeof(num), "%d", running);
            log_debug("pctx=%llu status=%s", (unsigned long long)id, num);
            r = answer(ctx, buf, olen, &alen, num);
        }
        break;
    }
    case YXD_IOCTL2_CTX_REQ_STOP:
        if (!parse_id(text, &id) || ctx_req_stop(ctx, id) < 0)
            r = invalid_id(ctx, text);
        else
            log_debug("pctx=%llu", (unsigned long long)id);
        break;
    case YXD_IOCTL2_ATTACH_CTX:
    case YXD_IOCTL2_ATTACH_CTX_REPLY: {
        bool resend = cmd == YXD_IOCTL2_ATTACH_CTX_REPLY;
        qd_ctx *target = parse_id(text, &id) ? ctx_claim(ctx, id) : nullptr;
        log_debug("pctx=%llu need_reply=%d", (unsigned long long)id, resend ? 1 : 0);
        if (!target) {
            r = invalid_id(ctx, text);
            break;
        }
        if (!resend) {
            // The reply goes out on this connection before it moves.
            if (srv_reply_reset(ctx, 0, "") < 0 ||
                !blobmsg_alloc_binary_buffer(&ctx->reply, "data", 0, nullptr) ||
                srv_send_reply(ctx) != 0) {
                ctx_unclaim(target);
                return 0;
            }
        }
        ctx_attach(ctx, target, resend);
        return 0;
    }
    case YXD_IOCTL2_RSYNC_INIT: r = srv_rsync_init(ctx, text.c_str()); break;
    case YXD_IOCTL2_RSYNC_EXIT: r = srv_rsync_exit(ctx); break;
    case YXD_IOCTL2_RSYNC_SIG_OPEN: r = srv_rsync_sig_open(ctx, text.c_str()); break;
    case YXD_IOCTL2_RSYNC_SIG_CLOSE: r = srv_rsync_sig_close(ctx); break;
    case YXD_IOCTL2_RSYNC_DELTA_OPEN: r = srv_rsync_delta_open(ctx, text.c_str()); break;
    case YXD_IOCTL2_RSYNC_DELTA_CLOSE: r = srv_rsync_delta_close(ctx); break;
    case YXD_IOCTL2_RSYNC_DELTA_WRITE:
        r = srv_rsync_delta_write(ctx, blobmsg_data(tb[2]), blobmsg_data_len(tb[2]));
        break;
    case YXD_IOCTL2_RSYNC_PATCH_OPEN: r = srv_rsync_patch_open(ctx, text.c_str()); break;
    case YXD_IOCTL2_RSYNC_PATCH_CLOSE: r = srv_rsync_patch_close(ctx, text.c_str()); break;
    case YXD_IOCTL2_RSYNC_PATCH_WRITE:
        r = srv_rsync_patch_write(ctx, blobmsg_data(tb[2]), blobmsg_data_len(tb[2]));
        break;
    default:
        if (qd_ioctl2_is_job(cmd)) {
            r = qd_ioctl2_job(ctx, cmd, (int64_t)blobmsg_get_u64(tb[0]), text.c_str(), data,
                              blobmsg_data_len(tb[2]), buf, olen, &alen);
            break;
        }
        if (qd_ioctl2_is_var(cmd)) {
            r = qd_ioctl2_var(ctx, cmd, (int64_t)blobmsg_get_u64(tb[0]), text.c_str(), buf, olen,
                              &alen);
            break;
        }
        if (qd_ioctl2_is_rdir(cmd)) {
            r = qd_ioctl2_rdir(ctx, cmd, text.c_str(), buf, olen, &alen);
            break;
        }
        log_error("cmd=%d error: unsupported command", cmd);
        ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", YXD_UNSUPPORTED_TEXT);
        r = -1;
        known = false;
        break;
    }
    if (r != 0) {
        // A refused answer still carries the zeroed buffer the client sized.
        alen = cmd == YXD_IOCTL2_CONF_SET || !known ? 0 : olen;
        if (buf) memset(buf, 0, (size_t)olen);
    }
    if (alen > olen) alen = olen;
    if (srv_reply_result(ctx, r) < 0) {
        log_debug("blobmsg_alloc_binary_buffer failed");
        return 0;
    }
    blob_attr *a = blobmsg_alloc_binary_buffer(&ctx->reply, "data", (size_t)alen, nullptr);
    if (!a) {
        log_debug("blobmsg_alloc_binary_buffer failed");
        return 0;
    }
    if (alen) memcpy(blobmsg_data(a), buf, (size_t)alen);
    srv_send_reply(ctx);
    return 0;
}
