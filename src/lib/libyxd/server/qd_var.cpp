// Answering ioctl2 sub-commands: variables, path queries, the session's
// creation mask, directory positions, the S.M.A.R.T. tool and shell lines.
// Each path passes the session's rule check and the action goes through
// the directory the check holds (the os_pathat acts), never by the text.
#include "libyxd/server/qd_var.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_user.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/os/sysinfo.h"
#include "libsmctl/smctl/smctl.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

constexpr int32_t VERR_NOT_FOUND_NAME = VERR_NOT_FOUND; // no user or group of that name

int32_t fail(qd_ctx *ctx, int32_t code, const char *text = nullptr)
{
    ERRP_SET(&ctx->err, code, "%s", text ? text : verr2str(code));
    return -1;
}

// The session's error from errno (0 taken as EIO).
int32_t fail_errno(qd_ctx *ctx, int eno)
{
    if (!eno) eno = EIO;
    int32_t code = os_verr_get(eno);
    return fail(ctx, code ? code : VERR_GENERAL_FAILURE, os_strerror(eno));
}

// An answer of len bytes (a text's NUL counted by the caller) into buf.
int32_t answer(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen, const void *data, size_t len)
{
    if (!buf || olen <= 0 || len > (size_t)olen) return fail(ctx, VERR_BUFFER_OVERFLOW);
    memcpy(buf, data, len);
    *alen = (int32_t)len;
    return 0;
}

int32_t answer_text(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen, const std::string &t)
{
    return answer(ctx, buf, olen, alen, t.c_str(), t.size() + 1);
}

// A path judged for the access through the handlers' path step; false
// with its error recorded.
bool judge(qd_ctx *ctx, const std::string &path, uint32_t access, os_pathat *at)
{
    return qd_path_step(ctx, path.c_str(), access, at);
}

// The entry of a judged path named through the directory the check holds
// (for the l* calls); "" with errno set when the directory is missing.
std::string entry_of(const os_pathat &at)
{
    if (!at.dir) errno = at.err ? at.err : ENOENT;
    return os_pathat_entry_text(at);
}

// The trace line of a path sub-command whose check passed: head (its
// arguments), then the time, the system errno of a failed action and its
// text, or "eno=0 [ok]". A failure that is not the system's (sys 0: an
// answer that does not fit) shows its status and text. Returns r.
int32_t traced(qd_ctx *ctx, const char *fn, qd_trace_kind kind, int32_t r, int sys,
               const char *fmt, ...) __attribute__((format(printf, 6, 7)));
int32_t traced(qd_ctx *ctx, const char *fn, qd_trace_kind kind, int32_t r, int sys,
               const char *fmt, ...)
{
    int32_t code = r == 0 ? 0 : (ctx->err.code ? ctx->err.code : VERR_GENERAL_FAILURE);
    if (!qd_trace_begin(ctx, fn, kind, code)) return r;
    char head[QD_TRACE_HEAD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(head, sizeof head, fmt, ap) < 0) head[0] = 0; // display only
    va_end(ap);
    qd_trace_head(ctx, "%s ", head);
    if (r == 0)
        qd_trace_result(ctx, 0, "ok");
    else if (sys)
        qd_trace_result(ctx, sys, os_strerror(sys));
    else
        qd_trace_result(ctx, code, errp_str(&ctx->err));
    return r;
}

// errno of a failed system call, 0 taken as EIO.
int sys_errno()
{
    return errno ? errno : EIO;
}

// "a\tb" split at its first tab; false (logged, -2) without one.
bool split2(qd_ctx *ctx, const char *text, std::string *a, std::string *b)
{
    const char *tab = strchr(text, '\t');
    if (!tab) {
        log_error("error param\n");
        fail(ctx, VERR_INVALID_PARAMETER);
        return false;
    }
    a->assign(text, (size_t)(tab - text));
    b->assign(tab + 1);
    return true;
}

bool parse_u64(const char *text, int base, uint64_t max, uint64_t *out)
{
    if (!*text || strlen(text) > 20) return false;
    char *end = nullptr;
    errno = 0;
    if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    unsigned long long v = strtoull(text, &end, base);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

// The process's creation mask, read without changing it.
uint32_t process_umask()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return (uint32_t)strtoul(line.c_str() + 6, nullptr, 8);
    return 022;
}

int32_t srv_statvfs(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    os_pathat at;
    if (!judge(ctx, text, QD_ACCESS_READ, &at)) return -1;
    uint64_t v[OS_VFS_COUNT] = {};
    errno = 0;
    int sys = 0;
    int32_t r;
    if (os_pathat_statvfs(at, v) != 0) {
        r = fail_errno(ctx, sys = sys_errno());
    } else {
        std::string t;
        for (int i = 0; i < OS_VFS_COUNT; ++i) {
            char n[24];
            snprintf(n, sizeof n, "%s%llu", i ? "\t" : "", (unsigned long long)v[i]);
            t += n;
        }
        r = answer_text(ctx, buf, olen, alen, t);
    }
    return traced(ctx, "srv_statvfs", qd_trace_kind::normal, r, sys, "path=[%s]",
                  at.canon.c_str());
}

int32_t srv_readlink(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    os_pathat at;
    if (!judge(ctx, text, QD_ACCESS_READ | QD_ACCESS_NOFOLLOW, &at)) return -1;
    std::vector<char> t(4097);
    errno = 0;
    int sys = 0;
    int32_t r;
    int32_t n = os_pathat_readlink(at, t.data(), t.size());
    if (n < 0) {
        r = fail_errno(ctx, sys = sys_errno());
        n = 0;
    } else {
        r = answer(ctx, buf, olen, alen, t.data(), (size_t)n);
    }
    return traced(ctx, "srv_readlink", qd_trace_kind::normal, r, sys, "[%s] o=[%.*s]",
                  at.canon.c_str(), (int)n, t.data());
}

// Reads an attribute text of the entry at names into (buf, olen) through
// read(entry text): its length in *alen; 0, or -1 with the cause recorded
// (*sys: the system's errno).
template <typename Read>
int32_t read_attr_text(qd_ctx *ctx, const os_pathat &at, char *buf, int32_t olen,
                       int32_t *alen, int *sys, Read read)
{
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    errno = 0;
    std::string entry = entry_of(at);
    int64_t n = entry.empty() ? -1 : read(entry.c_str());
    if (n < 0) return fail_errno(ctx, *sys = sys_errno());
    *alen = (int32_t)n;
    return 0;
}

int32_t srv_llsxattr(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    os_pathat at;
    if (!judge(ctx, text, QD_ACCESS_READ | QD_ACCESS_NOFOLLOW, &at)) return -1;
    int sys = 0;
    int32_t r = read_attr_text(ctx, at, buf, olen, alen, &sys, [&](const char *entry) {
        return os_llsxattr(entry, buf, (size_t)olen);
    });
    return traced(ctx, "srv_llsxattr", qd_trace_kind::quiet_xattr, r, sys, "[%s]",
                  at.canon.c_str());
}

int32_t srv_lgetxattr(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    std::string path, name;
    os_pathat at;
    if (!split2(ctx, text, &path, &name)) return -1;
    if (!judge(ctx, path, QD_ACCESS_READ | QD_ACCESS_NOFOLLOW, &at)) return -1;
    int sys = 0;
    int32_t r = read_attr_text(ctx, at, buf, olen, alen, &sys, [&](const char *entry) {
        return os_lgetxattr(entry, name.c_str(), buf, (size_t)olen);
    });
    return traced(ctx, "srv_lgetxattr", qd_trace_kind::quiet_xattr, r, sys, "[%s] attr=[%s]",
                  at.canon.c_str(), name.c_str());
}

int32_t srv_lrmxattr(qd_ctx *ctx, const char *text)
{
    std::string path, name;
    os_pathat at;
    if (!split2(ctx, text, &path, &name)) return -1;
    if (!judge(ctx, path, QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NOFOLLOW, &at))
        return -1;
    if (!check_privilege_allowed(ctx, 0, false, name.c_str(), &ctx->err)) return -1;
    errno = 0;
    int sys = 0;
    int32_t r = 0;
    std::string entry = entry_of(at);
    if (entry.empty() || os_lrmxattr(entry.c_str(), name.c_str()) != 0)
        r = fail_errno(ctx, sys = sys_errno());
    return traced(ctx, "srv_lrmxattr", qd_trace_kind::normal, r, sys, "[%s] attr=[%s]",
                  at.canon.c_str(), name.c_str());
}

// 10007 and 10008: the base moved by the path as text, that text judged,
// and only then the kernel asked what stands there (cdir): an account
// gets the rules' refusal for a path outside them whether or not it
// exists. cdir takes the kind of the object the check reached (a file
// gives its directory, judged as well), never the text looked up again.
int32_t srv_resolve(qd_ctx *ctx, bool cdir, const char *text, char *buf, int32_t olen,
                    int32_t *alen)
{
    std::string base, path;
    os_pathat at;
    if (!split2(ctx, text, &base, &path)) return -1;
    const char *fn = cdir ? "srv_cdir_mt" : "srv_realpath_mt";
    // Neither text is cut: the base and the result must fit the room of a
    // path, and the path part itself may not be longer.
    if (!qd_path_fits(base.c_str(), &ctx->err) || !qd_path_fits(path.c_str(), &ctx->err))
        return -1;
    std::vector<char> out(QD_PATH_SIZE + 2);
    errno = 0;
    int sys = 0;
    int32_t r = 0;
    if (!realpath_mt(base.c_str(), path.c_str(), out.data(), out.size()) || !out[0]) {
        sys = errno ? errno : EINVAL;
        r = cdir ? fail(ctx, VERR_PATH_NOT_FOUND) : fail_errno(ctx, sys);
        return traced(ctx, fn, qd_trace_kind::normal, r, sys, "[%s] [%s] o=[]", base.c_str(),
                      path.c_str());
    }
    std::string result(out.data());
    if (!qd_path_fits(result.c_str(), &ctx->err)) return -1;
    if (!judge(ctx, result, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return -1;
    if (cdir) {
        // A directory stays, a file gives its directory, anything else
        // (missing too) is no place to move to.
        struct stat st{};
        uint32_t kind = at.obj && fstat(at.obj.get(), &st) == 0 ? os_mode_to_type(st.st_mode) : 0;
        if (kind == OS_FT_FILE && result != "/") {
            size_t slash = result.find_last_of('/');
            result.resize(slash == 0 ? 1 : slash);
            if (!judge(ctx, result, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return -1;
        } else if (kind != OS_FT_DIR) {
            os_set_verr(VERR_PATH_NOT_FOUND);
            sys = errno;
            r = fail(ctx, VERR_PATH_NOT_FOUND);
            return traced(ctx, fn, qd_trace_kind::normal, r, sys, "[%s] [%s] o=[]", base.c_str(),
                          path.c_str());
        }
        if (result.back() != '/') result += '/';
        if (!qd_path_fits(result.c_str(), &ctx->err)) return -1;
    }
    r = answer_text(ctx, buf, olen, alen, result);
    return traced(ctx, fn, qd_trace_kind::normal, r, 0, "[%s] [%s] o=[%s]", base.c_str(),
                  path.c_str(), result.c_str());
}

int32_t srv_get_crc32(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    os_pathat at;
    if (!judge(ctx, text, QD_ACCESS_READ, &at)) return -1;
    uint32_t crc = 0;
    errno = 0;
    int sys = 0;
    int32_t r;
    char t[16] = "";
    // The object the check reached, read through its descriptor.
    if (!at.obj) {
        r = fail_errno(ctx, sys = at.dir || !at.err ? ENOENT : at.err);
    } else if (hash_crc32_file(os_fd_text(at.obj.get()).c_str(), &crc) != 0) {
        r = fail_errno(ctx, sys = sys_errno());
    } else {
        snprintf(t, sizeof t, "%x", crc);
        r = answer_text(ctx, buf, olen, alen, t);
    }
    return traced(ctx, "srv_get_crc32", qd_trace_kind::normal, r, sys, "[%s] o=[%s]",
                  at.canon.c_str(), t);
}

int32_t srv_umask(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    if (!check_write_allowed(ctx)) return -1;
    uint64_t mask = 0;
    if (!parse_u64(text, 16, 0777, &mask)) return fail(ctx, VERR_INVALID_PARAMETER);
    char t[16];
    snprintf(t, sizeof t, "%x", qd_ctx_umask(ctx));
    if (!buf || olen < (int32_t)strlen(t) + 1) return fail(ctx, VERR_BUFFER_OVERFLOW);
    // This session's creations only; the process's mask stays.
    ctx->umask = (uint32_t)mask | QD_UMASK_SET;
    log_verb("umask 0x%x o=0x%s", (uint32_t)mask, t);
    return answer_text(ctx, buf, olen, alen, t);
}

os_dir *dir_of(qd_ctx *ctx, int64_t fd)
{
    vf_handle *h = vf_dir_of(ctx, fd);
    os_dir *d = h ? vf_get_dir_handle2(ctx, h) : nullptr;
    if (!d) fail(ctx, VERR_INVALID_HANDLE, "Invalid handle.");
    return d;
}

int32_t srv_seekdir(qd_ctx *ctx, int64_t fd, const char *text)
{
    os_dir *d = dir_of(ctx, fd);
    if (!d) return -1;
    uint64_t pos = 0;
    if (!parse_u64(text, 10, UINT64_MAX, &pos)) return fail(ctx, VERR_INVALID_PARAMETER);
    errno = 0;
    if (os_seekdir(d, pos) != 0) return fail_errno(ctx, errno);
    return 0;
}

int32_t srv_telldir(qd_ctx *ctx, int64_t fd, char *buf, int32_t olen, int32_t *alen)
{
    os_dir *d = dir_of(ctx, fd);
    if (!d) return -1;
    return answer_text(ctx, buf, olen, alen, std::to_string(os_telldir(d)));
}

int32_t srv_smctl(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    // The tool runs as root and may change a drive's state.
    if (!check_lsblk_allowed(ctx)) return -1;
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    uint32_t len = (uint32_t)olen;
    if (smctl_run_cmd(text, buf, &len, &ctx->err) != 0) {
        if (!ctx->err.code) fail(ctx, VERR_GENERAL_FAILURE);
        return -1;
    }
    *alen = (int32_t)std::min<uint32_t>(len, (uint32_t)olen);
    return 0;
}

int32_t srv_run_shell_cmd(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    const qd_conf *c = ctx->conf ? ctx->conf : &g_qd_conf;
    if (!c->shell_cmd_proc) {
        const char *t = "shell_cmd_proc == NULL error";
        fail(ctx, VERR_NOT_IMPLEMENTED, t);
        return -1;
    }
    if (!check_shell_allowed(ctx)) return -1;
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    char *out = nullptr;
    int32_t r = c->shell_cmd_proc(text, &out, nullptr);
    log_info("user=[%s] [%s] ret=%d", ctx->user, text, r);
    size_t n = out ? strnlen(out, (size_t)olen - 1) : 0;
    if (out) memcpy(buf, out, n);
    buf[n] = '\0';
    os_free(out);
    if (r < 0) return fail(ctx, r);
    *alen = (int32_t)n + 1;
    return 0;
}

} // namespace

int32_t srv_var_get(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    std::string name, value;
    const char *tab = strchr(text, '\t');
    if (!tab || strchr(tab + 1, '\t')) {
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "var=[%s] invalid", text);
        return -1;
    }
    name.assign(text, (size_t)(tab - text));
    value.assign(tab + 1);
    int64_t id = -1;
    if (name == "uid" || name == "gid") {
        id = name == "uid" ? os_user_uid(value.c_str()) : os_group_gid(value.c_str());
        if (id < 0) {
            ERRP_SET(&ctx->err, VERR_NOT_FOUND_NAME, "%s=[%s] not find", name.c_str(),
                     value.c_str());
            return -1;
        }
    } else if (name == "type") {
        ERRP_SET(&ctx->err, VERR_NOT_FOUND_NAME, "var=[%s] not find", name.c_str());
        return -1;
    } else {
        ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "var=[%s] unsupported", name.c_str());
        return -1;
    }
    return answer_text(ctx, buf, olen, alen, std::to_string((uint32_t)id));
}

uint32_t qd_ctx_umask(const qd_ctx *ctx)
{
    static const uint32_t process = process_umask();
    if (ctx && (ctx->umask & QD_UMASK_SET)) return ctx->umask & 0777;
    return process;
}

bool qd_umask_entry_new(const qd_ctx *ctx, const os_pathat &at)
{
    if (!ctx || !(ctx->umask & QD_UMASK_SET)) return false;
    if (!at.dir) return true; // its directory is made first
    struct stat st{};
    return fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

void qd_umask_entry_apply(const qd_ctx *ctx, const os_pathat &at, bool was_new, uint32_t mode)
{
    if (!was_new || !ctx || !(ctx->umask & QD_UMASK_SET) || !at.dir) return;
    uint32_t mask = ctx->umask & 0777;
    struct stat st{};
    // A creation that failed, or an entry that is no longer ours to set.
    if (fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode))
        return;
    mode_t want = (st.st_mode & 07000) | (mode & 0777 & ~mask);
    if (os_pathat_chmod(at, want) != 0)
        log_error("chmod [%s] 0%o error: %s", at.canon.c_str(), (unsigned)want, strerror(errno));
}

int32_t qd_make_parents(const qd_ctx *ctx, os_pathat *at, bool mkdir_p)
{
    if (!at->dir && !mkdir_p && os_pathat_below_has_dots(*at)) {
        errno = at->err ? at->err : ENOENT;
        return -1;
    }
    if (!at->dir && at->link_miss_after >= 0) {
        // The missing names lie where a link leads: none is made. The
        // parents' "mkdir -p" stops at the link, its name taken, when the
        // link is one of them; when it is the parent's last name or the
        // entry's own, the parents stand and the act finds its name missing.
        errno = mkdir_p && at->link_miss_after >= 2 ? EEXIST : ENOENT;
        return -1;
    }
    const bool own = ctx && (ctx->umask & QD_UMASK_SET);
    uint32_t mode = own ? 0755 & ~(ctx->umask & 0777) : 0755;
    return os_pathat_make_parents(at, mode, own, nullptr);
}

bool qd_ioctl2_is_var(int32_t cmd)
{
    switch (cmd) {
    case YXD_IOCTL2_VAR_GET:
    case YXD_IOCTL2_STATVFS:
    case YXD_IOCTL2_READLINK:
    case YXD_IOCTL2_LLSXATTR:
    case YXD_IOCTL2_LGETXATTR:
    case YXD_IOCTL2_LRMXATTR:
    case YXD_IOCTL2_CDIR_MT:
    case YXD_IOCTL2_REALPATH_MT:
    case YXD_IOCTL2_UMASK:
    case YXD_IOCTL2_GET_CRC32:
    case YXD_IOCTL2_SEEKDIR:
    case YXD_IOCTL2_TELLDIR:
    case YXD_IOCTL2_SMCTL:
    case YXD_IOCTL2_RUN_SHELL_CMD: return true;
    default: return false;
    }
}

int32_t qd_ioctl2_var(qd_ctx *ctx, int32_t cmd, int64_t fd, const char *text, char *buf,
                      int32_t olen, int32_t *alen)
{
    *alen = 0;
    switch (cmd) {
    case YXD_IOCTL2_VAR_GET: return srv_var_get(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_STATVFS: return srv_statvfs(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_READLINK: return srv_readlink(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_LLSXATTR: return srv_llsxattr(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_LGETXATTR: return srv_lgetxattr(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_LRMXATTR: return srv_lrmxattr(ctx, text);
    case YXD_IOCTL2_CDIR_MT: return srv_resolve(ctx, true, text, buf, olen, alen);
    case YXD_IOCTL2_REALPATH_MT: return srv_resolve(ctx, false, text, buf, olen, alen);
    case YXD_IOCTL2_UMASK: return srv_umask(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_GET_CRC32: return srv_get_crc32(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_SEEKDIR: return srv_seekdir(ctx, fd, text);
    case YXD_IOCTL2_TELLDIR: return srv_telldir(ctx, fd, buf, olen, alen);
    case YXD_IOCTL2_SMCTL: return srv_smctl(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_RUN_SHELL_CMD: return srv_run_shell_cmd(ctx, text, buf, olen, alen);
    default: return fail(ctx, VERR_NOT_SUPPORTED);
    }
}
