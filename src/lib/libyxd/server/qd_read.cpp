// The read and pread requests, and the transfer-rate limiter.
#include "libyxd/server/qd_read.h"

#include <arpa/inet.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// The limiter runs on libpal's clock source, which tests replace.
uint64_t now_us()
{
    return pl_clock_us();
}

void sleep_us(uint64_t us)
{
    pl_clock_sleep_us(us);
}

bool stop_requested(const qd_ctx *ctx)
{
    return __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_SEQ_CST) != 0;
}

// The reply of a refused or failed read: no data.
int32_t error_reply(qd_ctx *ctx, int32_t eno, const char *text)
{
    if (srv_reply_reset(ctx, eno, text) < 0 || blobmsg_add_u32(&ctx->reply, "len", 0) < 0 ||
        blobmsg_add_u32(&ctx->reply, "flags", 0) < 0 ||
        !blobmsg_alloc_binary(&ctx->reply, "data", 0)) {
        log_error("blobmsg_alloc_binary_buffer failed");
        return -1;
    }
    return 0;
}

int32_t read_imp(qd_ctx *ctx, bool with_offset, const char *func)
{
    static const blobmsg_policy pol_read[] = {{"fd", BLOBMSG_TYPE_INT64},
                                              {"len", BLOBMSG_TYPE_INT32}};
    static const blobmsg_policy pol_pread[] = {{"fd", BLOBMSG_TYPE_INT64},
                                               {"len", BLOBMSG_TYPE_INT32},
                                               {"offset", BLOBMSG_TYPE_INT64}};
    const bool tracing = qd_trace_on(ctx);
    uint64_t start = tracing ? os_clock_ms() : 0;
    blob_attr *tb[3];
    int32_t pr = with_offset ? qd_req_parse(ctx, pol_pread, 3, tb) : qd_req_parse(ctx, pol_read, 2, tb);
    if (pr < 0) {
        log_error("blobmsg_parse failed");
        return pr;
    }
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t n = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    int64_t offset = with_offset ? static_cast<int64_t>(blobmsg_get_u64(tb[2])) : -1;
    zcomp *pk = &ctx->pack;
    if (!pk->inst) {
        log_error("qdcomp_pack failed");
        return -1;
    }
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    int32_t r = 0;
    int64_t p = 0;
    if (n < 0 || n > QD_RW_MAX || (with_offset && offset < 0)) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        if (error_reply(ctx, e.code, e.msg) < 0) return -1;
    } else if (zcomp_inst_id(pk->inst) == 0) {
        // Plain bytes: read straight into the reply's data field.
        uint32_t len_off = 0;
        void *lv = nullptr;
        void *data = nullptr;
        blob_attr *da = nullptr;
        if (srv_reply_reset(ctx, 0, "") == 0 &&
            blobmsg_new(&ctx->reply, BLOBMSG_TYPE_INT32, "len", 4, &lv) &&
            blobmsg_add_u32(&ctx->reply, "flags", 0) == 0) {
            len_off = static_cast<uint32_t>(static_cast<uint8_t *>(lv) -
                                            static_cast<uint8_t *>(ctx->reply.buf));
            da = blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(n), &data);
        }
        if (!da) {
            log_error("blobmsg_alloc_binary_buffer failed");
            return -1;
        }
        r = h ? (with_offset ? vf_pread(h, data, static_cast<uint32_t>(n), offset)
                             : vf_read(h, data, static_cast<uint32_t>(n)))
              : -1;
        if (r < 0) {
            vf_vperror(h, &e);
            r = 0;
            if (error_reply(ctx, e.code, e.msg) < 0) return -1;
        } else {
            uint32_t be = htonl(static_cast<uint32_t>(r));
            memcpy(static_cast<uint8_t *>(ctx->reply.buf) + len_off, &be, 4);
            blobmsg_fix_binary_len(&ctx->reply, da, static_cast<size_t>(r));
            p = r;
        }
    } else {
        void *work = zcomp_alloc_align_pagesize(pk, n);
        if (!work) {
            log_error("qdcomp_alloc_align_pagesize len=%u failed", static_cast<uint32_t>(n));
            return -1;
        }
        r = h ? (with_offset ? vf_pread(h, work, static_cast<uint32_t>(n), offset)
                             : vf_read(h, work, static_cast<uint32_t>(n)))
              : -1;
        if (r < 0) {
            vf_vperror(h, &e);
            r = 0;
        }
        int64_t bound = zcomp_bound(r);
        void *data = nullptr;
        blob_attr *da = nullptr;
        if (srv_reply_reset(ctx, e.code, e.code ? e.msg : "") == 0 &&
            blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(r)) == 0 &&
            blobmsg_add_u32(&ctx->reply, "flags", 0) == 0)
            da = blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(bound), &data);
        if (!da) {
            log_error("blobmsg_alloc_binary_buffer failed");
            return -1;
        }
        // Nothing read travels as empty data, whatever the codec.
        int32_t c = r == 0 ? 0
                           : zcomp_compress(pk, work, static_cast<size_t>(r), data,
                                            static_cast<size_t>(bound));
        if (c < 0) {
            log_error("qdcomp_pack failed");
            return -1;
        }
        p = c;
        blobmsg_fix_binary_len(&ctx->reply, da, static_cast<size_t>(c));
    }
    int32_t level = log_level_for_result(tracing, e.code != 0, &start, LOG_LV_DBG, LOG_LV_VERB);
    if (log2_enabled(level)) {
        char tm[32], off[40] = "";
        qd_trace_time(tracing, start, tm, sizeof tm);
        if (with_offset) snprintf(off, sizeof off, "offset=%lli ", static_cast<long long>(offset));
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, func,
                    "[%s] fd=0x%zx %slen=%d r_len=%d p_len=%d time=[%s] eno=%d [%s]",
                    vf_get_name(h), static_cast<size_t>(fd), off, n, r, static_cast<int32_t>(p),
                    tm, e.code, e.code ? e.msg : "");
    }
    int32_t s = srv_send_reply(ctx);
    if (p != 0 && s == 0) srv_rate_limit(ctx, static_cast<uint64_t>(p), 1);
    return s;
}

} // namespace

uint64_t srv_rate_limit(qd_ctx *ctx, uint64_t bytes, int32_t direction)
{
    ctx_touch(ctx);
    uint64_t now = now_us();
    uint64_t mark = ctx->rate_mark;
    ctx->rate_mark = now;
    // The first transfer of a session has nothing to measure against.
    if (mark == 0 || now <= mark) return 0;
    uint64_t limit = 0;
    if (ctx->rights) limit = direction ? ctx->rights->upload_max_rate : ctx->rights->download_max_rate;
    if (limit == 0) return 0;
    uint64_t elapsed = now - mark;
    unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 1000000u / elapsed;
    if (rate < limit) return 0;
    unsigned __int128 q = rate / limit;
    unsigned __int128 want128 = static_cast<unsigned __int128>(elapsed) * (q - 1);
    // A day is the most one transfer ever waits.
    uint64_t want = want128 > 86400000000ull ? 86400000000ull : static_cast<uint64_t>(want128);
    uint64_t slept = 0;
    while (slept < want && !stop_requested(ctx)) {
        uint64_t step = want - slept < QD_RATE_SLICE_US ? want - slept : QD_RATE_SLICE_US;
        sleep_us(step);
        slept += step;
    }
    ctx->rate_mark = now_us();
    if (ctx->rate_mark == 0) ctx->rate_mark = 1;
    return slept;
}

int32_t srv_read(qd_ctx *ctx)
{
    return read_imp(ctx, false, "srv_read");
}

int32_t srv_pread(qd_ctx *ctx)
{
    return read_imp(ctx, true, "srv_pread");
}
