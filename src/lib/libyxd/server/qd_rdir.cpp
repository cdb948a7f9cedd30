// Setting stat fields and recreating entries from them.
#include "libyxd/server/qd_rdir.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_stat.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// The session's error from errno (or the platform status it carries).
int32_t fail_errno(qd_ctx *ctx)
{
    int eno = errno ? errno : EIO;
    int32_t code = os_verr_get(eno);
    ERRP_SET(&ctx->err, code ? code : VERR_GENERAL_FAILURE, "%s", os_strerror(eno));
    return -1;
}

int32_t invalid(qd_ctx *ctx)
{
    ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
}

// The mode a record applies: the alternative one with the 0x800 mark.
uint32_t applied_mode(const os_file_setstat &rec)
{
    return (rec.type & OS_FT_MARK_WATTR) ? rec.alt_mode : rec.mode;
}

bool is_dir_type(uint32_t type)
{
    return (type & 0x1FF) == OS_FT_DIR && !(type & OS_FT_MARK_LINK);
}

// A link's target as the kernel would reach it from the link's place: a
// relative target from the link's (canonical) directory.
std::string target_path(const char *link_canon, const char *target)
{
    if (target[0] == '/') return target;
    std::string dir(link_canon);
    size_t sl = dir.rfind('/');
    dir.erase(sl == std::string::npos || sl == 0 ? 1 : sl);
    if (dir.back() != '/') dir += '/';
    return dir + target;
}

} // namespace

int32_t srv_set_file_stat(qd_ctx *ctx)
{
    log_warn("noimpl\n");
    ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

int32_t srv_set_file_stat_fd(qd_ctx *ctx, int64_t fd, int32_t by_path, char *text)
{
    if (!check_write_allowed(ctx)) return -1;
    os_file_setstat rec{};
    if (qd_scanf_file_set_stat(ctx, &rec, text) < 0) return -1;
    vf_handle *h = vf_file_of(ctx, fd);
    if (!h) {
        ERRP_SET(&ctx->err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    const uint32_t mode = applied_mode(rec);
    if (!by_path) {
        os_file_stat st{};
        bool dir = vf_fstat(h, &st) == 0 && is_dir_type(st.type);
        if (!check_privilege_allowed(ctx, mode, dir, nullptr, &ctx->err)) return -1;
        if (vf_set_file_fstat(h, &rec) < 0) {
            vf_vperror(h, &ctx->err);
            return -1;
        }
        return 0;
    }
    // The handle ends whatever follows.
    char path[4096] = "";
    const char *p = vf_get_fh_path(h);
    if (p) str_safecopy_trunc(path, sizeof path, p);
    errp close_err;
    errp_reset(&close_err);
    qd_close_file(ctx, static_cast<uint32_t>(fd), nullptr, &close_err);
    char canon[QD_CANON_SIZE] = "";
    if (!check_rule_allowed_ctx(ctx, path, QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NOFOLLOW,
                                canon, sizeof canon))
        return -1;
    os_file_stat st{};
    errno = 0;
    if (os_lstat(canon, &st) != 0) return fail_errno(ctx);
    if (!check_privilege_allowed(ctx, mode, is_dir_type(st.type), nullptr, &ctx->err)) return -1;
    errno = 0;
    if (os_set_file_lstat(canon, &rec) != 0) return fail_errno(ctx);
    if (close_err.code) {
        // A close that lost data is a failure of the request.
        errp_copy_from(&ctx->err, &close_err);
        return -1;
    }
    return 0;
}

int32_t srv_create_file_stat_imp(qd_ctx *ctx, char *text, int32_t spec)
{
    char *path = nullptr, *target = nullptr;
    int32_t type = 0;
    uint32_t mode = 0, mode2 = 0, uid = 0, gid = 0;
    uint64_t ctime = 0, mtime = 0, atime = 0;
    char empty[1] = "";
    int32_t ret = str_scanf_sep_val(text ? text : empty, "\t", 0,
                                    "estr|estr|int|x32|x32|x64|x64|x64|u32|u32", &path, &target,
                                    &type, &mode, &mode2, &ctime, &mtime, &atime, &uid, &gid);
    if (ret != 10) {
        log_error("ret=%d error: ret!=10", ret);
        return invalid(ctx);
    }
    os_file_setstat rec{};
    rec.link_target = target;
    rec.type = static_cast<uint32_t>(type);
    rec.mode = mode;
    rec.alt_mode = mode2;
    rec.uid = uid;
    rec.gid = gid;
    rec.atime = static_cast<int64_t>(atime);
    rec.mtime = static_cast<int64_t>(mtime);
    rec.ctime = static_cast<int64_t>(ctime);

    // The elements of a spec name: the path, then "X" and an attribute.
    std::vector<std::string> rest;
    if (spec) {
        size_t size = 0;
        str_unescape_cstr_inplace(path, &size);
        size_t n = size ? size - 1 : 0, at = strlen(path) + 1;
        while (at < n) {
            std::string item(path + at);
            at += item.size() + 1;
            rest.push_back(item);
        }
    }
    char canon[QD_CANON_SIZE] = "";
    // The entry itself is made or changed, never a link's target.
    const uint32_t access =
        QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NO_FMT | QD_ACCESS_NOFOLLOW;
    if (!check_rule_allowed_ctx(ctx, path, access, canon, sizeof canon)) return -1;
    errno = 0;
    if (!rest.empty()) {
        if (rest[0] == "X" && rest.size() > 1 &&
            !check_privilege_allowed(ctx, 0, false, rest[1].c_str(), &ctx->err))
            return -1;
        std::string zz = canon;
        for (const std::string &item : rest) {
            zz += '\0';
            zz += item;
        }
        zz.append(2, '\0');
        return os_create_from_spec(zz.c_str(), &rec) == 0 ? 0 : fail_errno(ctx);
    }
    if (!check_privilege_allowed(ctx, applied_mode(rec), is_dir_type(rec.type), nullptr,
                                 &ctx->err))
        return -1;
    if (rec.type & OS_FT_MARK_LINK) {
        // Judged before the place is cleared: a link may only lead where
        // this account may write, and a junction is never made here.
        if (rec.type & OS_FT_MARK_JUNCTION) {
            ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
            return -1;
        }
        if (!target[0]) return invalid(ctx);
        std::string t = target_path(canon, target);
        std::vector<char> tbuf(t.begin(), t.end());
        tbuf.push_back(0);
        char tcanon[QD_CANON_SIZE];
        if (!check_rule_allowed_ctx(ctx, tbuf.data(), QD_ACCESS_READ | QD_ACCESS_WRITE, tcanon,
                                    sizeof tcanon))
            return -1;
    }
    errno = 0;
    return os_create_file_or_dir(canon, &rec) == 0 ? 0 : fail_errno(ctx);
}

int32_t srv_create_file_stat(qd_ctx *ctx, char *text)
{
    return srv_create_file_stat_imp(ctx, text, 0);
}

int32_t srv_create_file_stat2(qd_ctx *ctx, char *text)
{
    return srv_create_file_stat_imp(ctx, text, 1);
}
