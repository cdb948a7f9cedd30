// Setting stat fields and recreating entries from them.
#include "libyxd/server/qd_rdir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/log/log2.h"
#include "librdir/librdir.h"
#include "librdir/mfile.h"
#include "librdir/misc.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_ioctl2.h"
#include "libyxd/server/qd_opendir.h"
#include "libyxd/server/qd_stat.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_var.h"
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
    // Its name whole: the check refuses one too long to be a path.
    const char *p = vf_get_fh_path(h);
    std::string path = p ? p : "";
    errp close_err;
    errp_reset(&close_err);
    qd_close_file(ctx, static_cast<uint32_t>(fd), nullptr, &close_err);
    os_pathat at;
    if (!qd_path_step(ctx, path.c_str(), QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NOFOLLOW,
                      &at))
        return -1;
    os_file_stat st{};
    errno = 0;
    if (os_pathat_stat(at, &st) != 0) return fail_errno(ctx);
    if (!check_privilege_allowed(ctx, mode, is_dir_type(st.type), nullptr, &ctx->err)) return -1;
    errno = 0;
    if (os_set_file_lstat(os_pathat_entry_text(at).c_str(), &rec) != 0) return fail_errno(ctx);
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
    os_pathat at;
    // The entry itself is made or changed, never a link's target, and
    // through the directory the check holds.
    const uint32_t access =
        QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NO_FMT | QD_ACCESS_NOFOLLOW;
    if (!qd_path_step(ctx, path, access, &at)) return -1;
    errno = 0;
    if (!rest.empty()) {
        if (rest[0] == "X" && rest.size() > 1 &&
            !check_privilege_allowed(ctx, 0, false, rest[1].c_str(), &ctx->err))
            return -1;
        if (!at.dir) {
            errno = at.err ? at.err : ENOENT;
            return fail_errno(ctx);
        }
        std::string zz = os_pathat_entry_text(at);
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
    // A name written with a trailing "/" names a directory: no file or link
    // is made there, and nothing standing there is cleared for one.
    errno = 0;
    if (os_pathat_record_check(at, &rec) != 0) return fail_errno(ctx);
    if (rec.type & OS_FT_MARK_LINK) {
        // Judged before the place is cleared: a link may only lead where
        // this account may write, and a junction is never made here.
        if (rec.type & OS_FT_MARK_JUNCTION) {
            ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
            return -1;
        }
        if (!target[0]) return invalid(ctx);
        std::string t = target_path(at.canon.c_str(), target);
        os_pathat where;
        if (!qd_path_step(ctx, t.c_str(), QD_ACCESS_READ | QD_ACCESS_WRITE, &where)) return -1;
    }
    errno = 0;
    if (is_dir_type(rec.type) && at.slash_link && !at.obj && at.err != ENOTDIR) {
        // "link/" where the link leads to nothing: the name is taken by the
        // link (as mkdir(2) answers); nothing is made where it leads.
        errno = EEXIST;
        return fail_errno(ctx);
    }
    // A directory gets its missing parents, as "mkdir -p" makes them.
    if (is_dir_type(rec.type) && !at.dir && qd_make_parents(ctx, &at, true) != 0)
        return fail_errno(ctx);
    if (!at.dir) {
        errno = at.err ? at.err : ENOENT;
        return fail_errno(ctx);
    }
    return os_create_file_or_dir_at(at.dir.get(), at.name.c_str(), &rec) == 0 ? 0
                                                                               : fail_errno(ctx);
}

int32_t srv_create_file_stat(qd_ctx *ctx, char *text)
{
    return srv_create_file_stat_imp(ctx, text, 0);
}

int32_t srv_create_file_stat2(qd_ctx *ctx, char *text)
{
    return srv_create_file_stat_imp(ctx, text, 1);
}

// ---- recursive listings ----

namespace
{

int32_t rdir_fail(qd_ctx *ctx, int32_t code, const char *text = nullptr)
{
    ERRP_SET(&ctx->err, code, "%s", text ? text : verr2str(code));
    return -1;
}

bool entry_allowed(void *user, const char *path, bool /*is_dir*/)
{
    return qd_rules_allow(static_cast<const user_rights *>(user), path);
}

// A listing's read ends once its session's client has gone.
bool listing_reader_gone(void *ctx)
{
    return ctx_session_ending(static_cast<const qd_ctx *>(ctx));
}

bool has_rules(const qd_ctx *ctx)
{
    const user_rights *r = ctx->rights;
    return r && r->rules && (path_rules_file_mode(r->rules) || path_rules_dir_mode(r->rules));
}

int32_t srv_rdir_open(qd_ctx *ctx, const char *text)
{
    std::string t(text);
    char *root = nullptr, *fil = nullptr, *fel = nullptr, *dil = nullptr, *del = nullptr,
         *spare = nullptr, *algo = nullptr;
    uint32_t flags = 0;
    int32_t timeout = 0, hash_max = 0;
    int32_t n = str_scanf_sep_val(t.data(), "\t", 0, "estr|x32|int|estr|estr|estr|estr|estr|str|int",
                                  &root, &flags, &timeout, &fil, &fel, &dil, &del, &spare, &algo,
                                  &hash_max);
    if (n < 8 || timeout < 0 || hash_max < 0) {
        log_error("ret=%d error: ret<%d", n, 8);
        return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    }
    // Each list is bounded: refused whole, before anything is opened.
    const struct {
        const char *name, *text;
    } lists[] = {{"FIL", fil}, {"FEL", fel}, {"DIL", dil}, {"DEL", del}};
    for (const auto &l : lists) {
        const size_t len = l.text ? strlen(l.text) : 0;
        if (len <= PL_GLOB_REQUEST_MAX) continue;
        log_error("dir=[%s] %s=[%.32s...] of %zu bytes refused: longer than %zu bytes",
                  qd_trace_name(root).c_str(), l.name, l.text, len, PL_GLOB_REQUEST_MAX);
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER,
                 "%s pattern list too long (%zu bytes, at most %zu)", l.name, len,
                 PL_GLOB_REQUEST_MAX);
        return -1;
    }
    os_pathat at;
    if (!qd_path_step(ctx, root, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return -1;
    if (!at.obj) {
        // No root to list: the answer an open of it gives.
        errno = at.dir || !at.err ? ENOENT : at.err;
        return fail_errno(ctx);
    }
    // One listing per session: the earlier one and its worker end first.
    qd_rdir_free(ctx);
    rdir_open_param p{};
    p.flags = flags;
    p.timeout_ms = timeout;
    p.hash_max_size = hash_max;
    p.hash_algo = n >= 9 ? algo : "";
    p.fil = fil;
    p.fel = fel;
    p.dil = dil;
    p.del = del;
    p.e = &ctx->err;
    if (has_rules(ctx)) {
        p.check = entry_allowed;
        p.check_user = ctx->rights;
    }
    p.gone = listing_reader_gone;
    p.gone_user = ctx;
    // The listing reads below the root the check reached.
    p.root_h = at.obj.release() + 1;
    ctx->listing = librdir_open(at.canon.c_str(), &p);
    if (!ctx->listing) return ctx->err.code ? -1 : rdir_fail(ctx, VERR_GENERAL_FAILURE);
    return 0;
}

int32_t srv_rdir_enum_dir(qd_ctx *ctx, const char *text)
{
    if (!ctx->listing) return rdir_fail(ctx, VERR_INVALID_PARAMETER, "no listing open");
    os_pathat at;
    if (!qd_path_step(ctx, text, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return -1;
    struct stat st;
    if (!at.obj || fstat(at.obj.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Nothing to list ("nope/..", "f.txt/..", a file): the answer an
        // open of it gives, never its parent's entries.
        errno = at.obj ? ENOTDIR : at.dir || !at.err ? ENOENT : at.err;
        return fail_errno(ctx);
    }
    // The worker opens it below the listing's root without links: the
    // directory judged here, or none.
    int32_t r = librdir_enum_dir(ctx->listing, at.canon.c_str());
    if (r == VERR_INVALID_PARAMETER)
        return rdir_fail(ctx, VERR_INVALID_PARAMETER, "directory outside the listing");
    if (r < 0) return rdir_fail(ctx, VERR_NO_MEMORY);
    return 0;
}

int32_t srv_rdir_read_dlist(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen)
{
    if (!ctx->listing) return rdir_fail(ctx, VERR_INVALID_PARAMETER, "no listing open");
    if (!buf || olen <= 0) return rdir_fail(ctx, VERR_BUFFER_OVERFLOW);
    uint32_t need = 0;
    int32_t n = librdir_read_item(ctx->listing, buf, (uint32_t)olen, &need);
    if (n == VERR_INVALID_PARAMETER && need) {
        // The block stays queued for a read with a larger buffer.
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d too small, need=%u", olen, need);
        return -1;
    }
    if (n < 0) {
        log_error("librdir_read_item_list ret=%d error", n);
        return rdir_fail(ctx, VERR_GENERAL_FAILURE);
    }
    *alen = n;
    return 0;
}

} // namespace

int32_t srv_file_ldirent(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    std::string t(text);
    char *path = nullptr;
    uint32_t flags = 0;
    int32_t n = str_scanf_sep_val(t.data(), "\t", 0, "estr|x32", &path, &flags);
    if (n != 2) {
        log_error("ret=%d error: ret!=2", n);
        return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    }
    os_pathat at;
    // The entry itself is described, never what a final link leads to.
    if (!qd_path_step(ctx, path, QD_ACCESS_READ | QD_ACCESS_NO_FMT | QD_ACCESS_NOFOLLOW, &at))
        return -1;
    auto ent = std::make_unique<os_dirent>();
    errno = 0;
    std::string dir_path = at.canon.substr(0, at.canon.rfind('/'));
    if (dir_path.empty()) dir_path.assign(1, '/'); // not = "/": g++ 12 warns -Wrestrict there
    int32_t lr = -1;
    if (at.dir)
        lr = os_ldirent_at(at.dir.get(), dir_path.c_str(), at.name.c_str(), flags, ent.get());
    else
        errno = at.err ? at.err : ENOENT;
    if (lr != 0) {
        int eno = errno ? errno : EIO;
        errno = eno;
        log_error_eno("os_ldirent [%s] error: ", at.canon.c_str());
        int32_t code = os_verr_get(eno);
        return rdir_fail(ctx, code ? code : VERR_GENERAL_FAILURE, os_strerror(eno));
    }
    size_t len = buf && olen > 0 ? srv_readdir_line(ent.get(), true, buf, (size_t)olen) : 0;
    if (len == 0 || len >= (size_t)olen) return rdir_fail(ctx, VERR_BUFFER_OVERFLOW);
    buf[len] = '\0';
    *alen = (int32_t)len + 1;
    return 0;
}

// ---- batch file commands ----

namespace
{

int32_t mfile_check(void *user, const char *path, bool write, bool nofollow, os_pathat *out)
{
    errp e;
    errp_reset(&e);
    uint32_t access = QD_ACCESS_READ | QD_ACCESS_NO_FMT;
    if (write) access |= QD_ACCESS_WRITE;
    if (nofollow) access |= QD_ACCESS_NOFOLLOW;
    if (qd_path_step(static_cast<qd_ctx *>(user), path, access, out, &e)) return 0;
    return e.code ? e.code : MFILE_REFUSED;
}

int32_t mfile_mode(void *user, uint32_t mode, bool is_dir)
{
    errp e;
    errp_reset(&e);
    if (check_privilege_allowed(static_cast<qd_ctx *>(user), mode, is_dir, nullptr, &e)) return 0;
    return e.code ? e.code : MFILE_REFUSED;
}

int32_t srv_mfile_open(qd_ctx *ctx, const char *text)
{
    // "int|int|int|x32|x32|x32|x32", each given field whole and in range.
    std::vector<std::string_view> f = misc_split(text, '\t');
    if (f.size() < 2 || f.size() > 7) {
        log_error("ret=%d error: ret<2", (int32_t)f.size());
        return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    }
    int64_t size = 0, timeout = 0, rm = 1;
    uint64_t x[4] = {UINT32_MAX, UINT32_MAX, 0x1a4, 0x1ed};
    bool ok = misc_parse_i64(f[0], 1, QD_IOCTL2_OLEN_MAX, &size) &&
              misc_parse_i64(f[1], 0, INT32_MAX, &timeout) &&
              (f.size() < 3 || misc_parse_i64(f[2], 0, INT32_MAX, &rm));
    for (size_t i = 3; ok && i < f.size(); ++i)
        ok = misc_parse_u64(f[i], 16, UINT32_MAX, &x[i - 3]);
    if (!ok) {
        log_error("[%s] error: invalid batch parameters", text);
        return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    }
    // One batch object per session: the earlier one ends first.
    qd_mfile_free(ctx);
    mfile_open_param p{};
    p.msg_size = (int32_t)size;
    p.timeout_ms = (int32_t)timeout;
    p.remove_flag = (uint32_t)rm;
    p.uid = (uint32_t)x[0];
    p.gid = (uint32_t)x[1];
    p.fmode = (uint32_t)x[2];
    p.dmode = (uint32_t)x[3];
    p.e = &ctx->err;
    p.check = mfile_check;
    p.mode_check = mfile_mode;
    p.user = ctx;
    ctx->batch = libmfile_open(&p);
    if (!ctx->batch) return ctx->err.code ? -1 : rdir_fail(ctx, VERR_NO_MEMORY);
    return 0;
}

int32_t mfile_cmd_of(int32_t code)
{
    switch (code) {
    case YXD_IOCTL2_MFILE_READ_LIST: return MFILE_CMD_READ;
    case YXD_IOCTL2_MFILE_MKDIR_LIST: return MFILE_CMD_MKDIR;
    case YXD_IOCTL2_MFILE_WRITE_LIST: return MFILE_CMD_WRITE;
    case YXD_IOCTL2_MFILE_DEL_LIST: return MFILE_CMD_DEL;
    case YXD_IOCTL2_MFILE_DEL_DIR_FILES: return MFILE_CMD_DEL_DIR_FILES;
    case YXD_IOCTL2_MFILE_INIT_SYNC: return MFILE_CMD_INIT_SYNC;
    case YXD_IOCTL2_MFILE_HARDLINK_LIST: return MFILE_CMD_HARDLINK;
    default: return 0;
    }
}

// A directory text judged: the canonical directory, or the refusal in the
// session's error record. makeable (may be NULL): whether a missing one may
// be made as "mkdir -p" makes it.
bool judge_dir(qd_ctx *ctx, const std::string &dir, bool write, std::string *out,
               bool *makeable = nullptr)
{
    os_pathat at;
    uint32_t access = QD_ACCESS_READ | QD_ACCESS_NO_FMT | (write ? (uint32_t)QD_ACCESS_WRITE : 0u);
    if (!qd_path_step(ctx, dir.c_str(), access, &at)) return false;
    // A base that names nothing ("d/nope/..", "f.txt/..", "link-to-file/..")
    // is refused as the kernel refuses it, never taken for its parent. A
    // directory that is merely missing stays a base: the writing commands
    // make it, and every name below it answers for itself.
    if (at.err && (at.err != ENOENT || os_pathat_below_has_dots(at))) {
        errno = at.err;
        fail_errno(ctx);
        return false;
    }
    if (makeable) *makeable = at.obj || !misc_missing_through_link(at, dir);
    // The worker judges each path below it again and acts through what it
    // reaches then.
    out->assign(at.canon);
    return true;
}

int32_t srv_mfile_add_type_list(qd_ctx *ctx, int32_t code, const char *text)
{
    if (!ctx->batch) return rdir_fail(ctx, VERR_INVALID_PARAMETER, "no batch open");
    const int32_t cmd = mfile_cmd_of(code);
    const char *tab = strchr(text, '\t');
    if (!tab) {
        log_error("[%.64s] error: no list", text);
        return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    }
    std::string base, link_dir, list;
    bool makeable = true;
    if (!misc_unescape(tab + 1, &list)) return rdir_fail(ctx, VERR_INVALID_PARAMETER);
    if (tab != text) {
        // The directory text, C-decoded; command 9's holds the base, a NUL
        // and the directory of the new links below the base (decoded once
        // more when the first pass left the NUL escaped).
        std::string dir(text, (size_t)(tab - text)), dec;
        dec.assign(dir);
        size_t size = 0;
        str_unescape_cstr_inplace(dec.data(), &size);
        dec.resize(size ? size - 1 : 0);
        if (cmd == MFILE_CMD_HARDLINK && dec.find('\0') == std::string::npos) {
            str_unescape_cstr_inplace(dec.data(), &size);
            dec.resize(size ? size - 1 : 0);
        }
        size_t nul = dec.find('\0');
        std::string first = dec.substr(0, nul);
        if (cmd != MFILE_CMD_HARDLINK && nul != std::string::npos)
            return rdir_fail(ctx, VERR_INVALID_PARAMETER);
        if (!judge_dir(ctx, first, cmd != MFILE_CMD_READ, &base, &makeable)) return -1;
        if (cmd == MFILE_CMD_HARDLINK && nul != std::string::npos) {
            // Refused by the rules: every name of the command answers -10.
            // A directory of links that names nothing, or does not fit,
            // fails the request as the base does.
            std::string joined;
            int32_t jr = misc_join_plain(base, dec.substr(nul + 1), &joined);
            if (jr == MFILE_BAD_NAME) return rdir_fail(ctx, jr);
            if (jr == 0 && !judge_dir(ctx, joined, true, &link_dir)) {
                if (ctx->err.code != VERR_PERMISSION_DENIED) return -1;
                link_dir.clear();
                errp_reset(&ctx->err);
            }
        }
    }
    // A creation mask the session set applies to the entries it makes.
    uint32_t mask = (ctx->umask & QD_UMASK_SET) ? ctx->umask & 0777 : 0;
    int32_t rc = libmfile_call_cmd(ctx->batch, cmd, base.c_str(), cmd != MFILE_CMD_READ && makeable,
                                   mask, link_dir.c_str(), list.c_str());
    if (rc < 0) return rdir_fail(ctx, VERR_GENERAL_FAILURE, "batch queue full");
    return 0;
}

int32_t srv_mfile_get_list_ret(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen)
{
    if (!ctx->batch) return rdir_fail(ctx, VERR_INVALID_PARAMETER, "no batch open");
    if (!buf || olen <= 0) return rdir_fail(ctx, VERR_BUFFER_OVERFLOW);
    uint32_t need = 0;
    int32_t n = libmfile_get_list_ret(ctx->batch, buf, (uint32_t)olen, &need);
    if (n == VERR_INVALID_PARAMETER && need) {
        // The block stays queued for a read with a larger buffer.
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d too small, need=%u", olen, need);
        return -1;
    }
    if (n < 0) return rdir_fail(ctx, VERR_GENERAL_FAILURE);
    *alen = n;
    return 0;
}

} // namespace

bool qd_ioctl2_is_rdir(int32_t cmd)
{
    return cmd == YXD_IOCTL2_FILE_LDIRENT ||
           (cmd >= YXD_IOCTL2_RDIR_OPEN && cmd <= YXD_IOCTL2_RDIR_READ_DLIST) ||
           (cmd >= YXD_IOCTL2_MFILE_OPEN && cmd <= YXD_IOCTL2_MFILE_GET_LIST_RET) ||
           mfile_cmd_of(cmd) != 0;
}

int32_t qd_ioctl2_rdir(qd_ctx *ctx, int32_t cmd, const char *text, char *buf, int32_t olen,
                       int32_t *alen)
{
    *alen = 0;
    switch (cmd) {
    case YXD_IOCTL2_FILE_LDIRENT:
        return srv_file_ldirent(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_RDIR_OPEN:
        return srv_rdir_open(ctx, text);
    case YXD_IOCTL2_RDIR_CLOSE:
        qd_rdir_free(ctx);
        return 0;
    case YXD_IOCTL2_RDIR_ENUM_DIR:
        return srv_rdir_enum_dir(ctx, text);
    case YXD_IOCTL2_RDIR_READ_DLIST:
        return srv_rdir_read_dlist(ctx, buf, olen, alen);
    case YXD_IOCTL2_MFILE_OPEN:
        return srv_mfile_open(ctx, text);
    case YXD_IOCTL2_MFILE_CLOSE:
        qd_mfile_free(ctx);
        return 0;
    case YXD_IOCTL2_MFILE_GET_LIST_RET:
        return srv_mfile_get_list_ret(ctx, buf, olen, alen);
    default:
        if (mfile_cmd_of(cmd)) return srv_mfile_add_type_list(ctx, cmd, text);
        return rdir_fail(ctx, VERR_NOT_SUPPORTED);
    }
}

void qd_rdir_cancel(qd_ctx *ctx)
{
    if (ctx && ctx->listing) librdir_cancel(ctx->listing);
}

void qd_rdir_free(qd_ctx *ctx)
{
    if (!ctx || !ctx->listing) return;
    if (librdir_close(ctx->listing) < 0) log_error("librdir_close error");
    ctx->listing = nullptr;
}

void qd_mfile_free(qd_ctx *ctx)
{
    if (!ctx || !ctx->batch) return;
    libmfile_close(ctx->batch);
    ctx->batch = nullptr;
}
