// "finfo": type, size, position, sector size and model of an open handle.
#include "libpal/log/log2.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_finfo(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    vf_handle *h = vf_file_of(ctx, fd);
    os_file_info info{};
    errp e;
    errp_reset(&e);
    if (!h || vf_finfo(h, &info) < 0) {
        vf_vperror(h, &e);
        info = os_file_info{};
    }
    info.model[sizeof info.model - 1] = 0;
    const char *etext = e.code ? errp_str(&e) : "";
    if (qd_trace_begin(ctx, "srv_finfo", qd_trace_kind::normal, e.code)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx type=0x%x len=%llu offset=%llu ss=%d info=[%s] ",
                      vf_get_name(h), static_cast<size_t>(fd), info.type,
                      static_cast<unsigned long long>(info.size),
                      static_cast<unsigned long long>(info.offset),
                      static_cast<int32_t>(info.sector_size), info.model);
        qd_trace_result(ctx, e.code, etext);
    }
    blob_buf *b = &ctx->reply;
    if (srv_reply_reset(ctx, e.code, etext) < 0 || blobmsg_add_u32(b, "type", info.type) < 0 ||
        blobmsg_add_u64(b, "len", info.size) < 0 || blobmsg_add_u64(b, "offset", info.offset) < 0 ||
        blobmsg_add_u32(b, "sector_bytes", info.sector_size) < 0 ||
        blobmsg_add_string(b, "info", info.model) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
