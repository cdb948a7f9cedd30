// The write and pwrite requests.
#include <cstring>

#include "libpal/log/log2.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

int32_t write_imp(qd_ctx *ctx, bool with_offset, const char *func)
{
    static const blobmsg_policy pol_write[] = {{"fd", BLOBMSG_TYPE_INT64},
                                               {"flags", BLOBMSG_TYPE_INT32},
                                               {"len", BLOBMSG_TYPE_INT32},
                                               {"data", BLOBMSG_TYPE_BINARY}};
    static const blobmsg_policy pol_pwrite[] = {{"fd", BLOBMSG_TYPE_INT64},
                                                {"flags", BLOBMSG_TYPE_INT32},
                                                {"len", BLOBMSG_TYPE_INT32},
                                                {"offset", BLOBMSG_TYPE_INT64},
                                                {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[5];
    int32_t pr = with_offset ? qd_req_parse(ctx, pol_pwrite, 5, tb)
                             : qd_req_parse(ctx, pol_write, 4, tb);
    if (pr < 0) return pr;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    uint32_t flags = blobmsg_get_u32(tb[1]);
    int32_t n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    int64_t offset = with_offset ? static_cast<int64_t>(blobmsg_get_u64(tb[3])) : -1;
    blob_attr *dattr = tb[with_offset ? 4 : 3];
    const void *src = blobmsg_data(dattr);
    size_t d = blobmsg_data_len(dattr);
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    int32_t ret = 0;
    bool replied = true;
    if (n < 0 || n > QD_RW_MAX || (with_offset && offset < 0)) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    } else if (!check_write_allowed_2(ctx, &e)) {
        // Refused before anything is unpacked: nothing written.
        ret = 0;
    } else {
        const void *plain = nullptr;
        zcomp *pk = &ctx->pack;
        if (!pk->inst) {
            replied = false;
        } else if (zcomp_inst_id(pk->inst) == 0) {
            // Plain data goes to the file straight from the receive buffer.
            if (d == static_cast<size_t>(n))
                plain = src;
            else
                replied = false;
        } else {
            void *out = nullptr;
            if (zcomp_unpack2_ex(pk, src, d, &out, n) == 0)
                plain = out;
            else
                replied = false;
        }
        if (!replied) {
            log_error("[%s] fd=0x%zx len=%d p_len=%zu unpack failed", vf_get_name(h),
                      static_cast<size_t>(fd), n, d);
        } else {
            ret = h ? (with_offset ? vf_pwrite(h, plain, static_cast<uint32_t>(n), offset)
                                   : vf_write(h, plain, static_cast<uint32_t>(n)))
                    : -1;
            if (ret < 0) vf_vperror(h, &e);
        }
    }
    int32_t s = 0;
    if (replied) {
        if (qd_trace_begin(ctx, func, qd_trace_kind::normal, e.code)) {
            char off[40] = "";
            if (with_offset)
                snprintf(off, sizeof off, "offset=%lli ", static_cast<long long>(offset));
            qd_trace_head(ctx, "[%s] fd=0x%zx %sflag=0x%x len=%d ret=%d ", vf_get_name(h),
                          static_cast<size_t>(fd), off, flags, n, ret);
            qd_trace_tail(ctx, " eno=%d [%s]", e.code, e.code ? e.msg : "");
        }
        if (srv_reply_reset(ctx, e.code, e.code ? e.msg : "") < 0 ||
            blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(ret)) < 0) {
            log_error("reply: no memory");
            s = -1;
        } else {
            s = srv_send_reply(ctx);
        }
    } else {
        s = -1;
    }
    srv_rate_limit(ctx, d, 0);
    return s;
}

} // namespace

int32_t srv_write(qd_ctx *ctx)
{
    return write_imp(ctx, false, "srv_write");
}

int32_t srv_pwrite(qd_ctx *ctx)
{
    return write_imp(ctx, true, "srv_pwrite");
}
