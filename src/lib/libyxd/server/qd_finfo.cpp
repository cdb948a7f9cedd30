// "finfo": type, size, position, sector size and model of an open handle.
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

int32_t srv_finfo(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
    const bool tracing = qd_trace_on(ctx);
    uint64_t start = tracing ? os_clock_ms() : 0;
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
    int32_t level = qd_trace_level(tracing, e.code, &start);
    if (log2_enabled(level)) {
        char tm[32];
        qd_trace_time(tracing, start, tm, sizeof tm);
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_finfo",
                    "[%s] fd=0x%zx type=0x%x len=%llu offset=%llu ss=%d info=[%s] time=[%s] "
                    "eno=%d [%s]\n",
                    vf_get_name(h), static_cast<size_t>(fd), info.type,
                    static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.offset),
                    static_cast<int32_t>(info.sector_size), info.model, tm, e.code, etext);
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
