// Stat requests of paths, the stat reply, and the stat text.
#include "libyxd/server/qd_stat.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_kv.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"

int32_t srv_put_file_stat(qd_ctx *ctx, int32_t code, const os_file_stat *st, bool long_form)
{
    os_file_stat zero{};
    const os_file_stat &s = code == 0 && st ? *st : zero;
    blob_buf *b = &ctx->reply;
    auto u32 = [b](const char *n, uint32_t v) { return blobmsg_add_u32(b, n, v) == 0; };
    auto u64 = [b](const char *n, uint64_t v) { return blobmsg_add_u64(b, n, v) == 0; };
    bool ok = srv_reply_reset(ctx, code, verr2str(code)) == 0 && u32("type", s.type) &&
              u32("attrib_mode", s.mode) && u32("uid", s.uid) && u32("gid", s.gid) &&
              u64("len", s.size) && u64("time_access", static_cast<uint64_t>(s.atime.sec)) &&
              u64("time_write", static_cast<uint64_t>(s.mtime.sec)) &&
              u64("time_create", static_cast<uint64_t>(s.ctime.sec));
    if (ok && long_form)
        ok = u32("time_access_ns", s.atime.nsec) && u32("time_write_ns", s.mtime.nsec) &&
             u32("time_create_ns", s.ctime.nsec) && u64("st_nlink", s.nlink) &&
             u64("st_dev", s.dev) && u64("st_rdev", s.rdev) && u64("st_ino", s.ino) &&
             u64("st_blksize", static_cast<uint64_t>(s.blksize)) && u64("st_blocks", s.blocks);
    if (!ok) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}

int32_t srv_stat3(qd_ctx *ctx, bool no_follow, bool long_form)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING}};
    os_file_stat st{};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    uint32_t access = QD_ACCESS_READ | (no_follow ? QD_ACCESS_NOFOLLOW : 0u);
    qd_req_path p;
    const char *path = p.text;
    const os_pathat &at = p.at;
    errp_reset(&ctx->err);
    if (qd_req_path_take(ctx, tb[0], access, &p, &ctx->err)) {
        // The entry the check reached (a followed link's target, or the
        // entry itself for lstat2).
        errno = 0;
        int32_t r = at.dir || at.err ? os_pathat_stat(at, &st) : os_stat(at.canon.c_str(), &st);
        if (r != 0) {
            int eno = errno ? errno : EIO;
            ERRP_SET(&ctx->err, os_verr_get(eno), "%s", os_strerror(eno));
        }
    }
    int32_t eno = ctx->err.code;
    if (qd_trace_begin(ctx, no_follow ? "srv_lstat" : "srv_stat", qd_trace_kind::quiet, eno)) {
        qd_trace_head(ctx, "[%s] ", qd_trace_name(path).c_str());
        qd_trace_result(ctx, eno, eno ? errp_str(&ctx->err) : "");
    }
    return srv_put_file_stat(ctx, eno, &st, long_form);
}

int32_t srv_stat(qd_ctx *ctx)
{
    return srv_stat3(ctx, false, false);
}

int32_t srv_stat2(qd_ctx *ctx)
{
    return srv_stat3(ctx, false, true);
}

int32_t srv_lstat2(qd_ctx *ctx)
{
    return srv_stat3(ctx, true, true);
}

int32_t qd_scanf_file_set_stat(qd_ctx *ctx, os_file_setstat *rec, char *text)
{
    int32_t type = 0;
    uint32_t mode = 0, mode2 = 0, uid = 0, gid = 0;
    uint64_t ctime = 0, mtime = 0, atime = 0;
    char empty[1] = "";
    int32_t ret = str_scanf_sep_val(text ? text : empty, "\t", 0,
                                    "int|x32|x32|x64|x64|x64|u32|u32", &type, &mode, &mode2,
                                    &ctime, &mtime, &atime, &uid, &gid);
    if (ret != 8) {
        log_error("ret=%d error: ret!=8", ret);
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    rec->type = static_cast<uint32_t>(type);
    rec->mode = mode;
    rec->alt_mode = mode2;
    rec->ctime = static_cast<int64_t>(ctime);
    rec->mtime = static_cast<int64_t>(mtime);
    rec->atime = static_cast<int64_t>(atime);
    rec->uid = uid;
    rec->gid = gid;
    return 8;
}
