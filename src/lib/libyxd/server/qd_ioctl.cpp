// The ioctl request (YXD_REQ_IOCTL): small operations named by a sub-command.
#include "libyxd/server/qd_ioctl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/log/log2.h"
#include "libnc/nc_srv.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/env/env.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/utils/path.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_rdir.h"
#include "libyxd/server/qd_rsync.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_var.h"
#include "libyxd/server/qd_vfile.h"

extern char **environ;

namespace
{

int32_t fail(qd_ctx *ctx, int32_t code, const char *text)
{
    ERRP_SET(&ctx->err, code, "%s", text);
    return -1;
}

int32_t bad_param(qd_ctx *ctx)
{
    return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
}

// An operating-system failure: its status and the system's text.
int32_t sys_fail(qd_ctx *ctx, int eno)
{
    int32_t code = os_verr_get(eno);
    if (code >= 0) code = VERR_GENERAL_FAILURE;
    ERRP_SET(&ctx->err, code, "%s", strerror(eno));
    return -1;
}

// The text cut at its tabs into exactly n fields, the last one taking the
// rest. False (logged) when a tab is missing; counted names which tab in
// the log.
bool split(qd_ctx *ctx, const std::string &text, size_t n, std::vector<std::string> *out,
           bool counted = false)
{
    out->clear();
    size_t pos = 0;
    for (size_t i = 0; i + 1 < n; i++) {
        size_t tab = text.find('\t', pos);
        if (tab == std::string::npos) {
            if (!counted)
                log_error("buf=[%s] error param", text.c_str());
            else if (i == 0)
                log_error("buf=[%s] find 1t error", text.c_str());
            else
                log_error("find %zut error", i + 1);
            bad_param(ctx);
            return false;
        }
        out->push_back(text.substr(pos, tab - pos));
        pos = tab + 1;
    }
    out->push_back(text.substr(pos));
    return true;
}

// A whole unsigned decimal number up to max: no sign, no space, no
// trailing characters.
bool parse_u64(const std::string &s, uint64_t max, uint64_t *out)
{
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool parse_u32(const std::string &s, uint32_t max, uint32_t *out)
{
    uint64_t v;
    if (!parse_u64(s, max, &v)) return false;
    *out = (uint32_t)v;
    return true;
}

// Numbers of a text, each whole and in range, else -2 and nothing done.
bool numbers_ok(qd_ctx *ctx, bool ok, const std::string &text)
{
    if (ok) return true;
    log_error("buf=[%s] invalid number", text.c_str());
    bad_param(ctx);
    return false;
}

// The path field of a sub-command through the handlers' path step: write
// (3) or read (1) intent. nofollow judges the entry itself rather than a
// link's target (removals, renames, links, the l* calls). An empty field
// is a malformed text. at gets the judged path the operation acts through
// (its canon for the trace lines).
bool path_ok(qd_ctx *ctx, const std::string &path, uint32_t access, bool nofollow, os_pathat *at)
{
    if (path.empty()) {
        bad_param(ctx);
        return false;
    }
    uint32_t a = access | (nofollow ? (uint32_t)QD_ACCESS_NOFOLLOW : 0u);
    return qd_path_step(ctx, path.c_str(), a, at);
}

constexpr uint32_t WRITE = QD_ACCESS_READ | QD_ACCESS_WRITE;
constexpr size_t TRACE_HEAD_SIZE = 4096 * 2 + 128; // two paths and the numbers
constexpr uint32_t READ = QD_ACCESS_READ;

// The trace line of a sub-command: head, then the time, errno and text.
struct tracer {
    qd_ctx *ctx;
    const char *fn;
    tracer(qd_ctx *c, const char *name) : ctx(c), fn(name) {}
    // r: the operation's result; eno its errno when it failed.
    int32_t done(int32_t r, int eno, const char *fmt, ...) __attribute__((format(printf, 4, 5)))
    {
        if (r != 0) sys_fail(ctx, eno);
        if (qd_trace_begin(ctx, fn, qd_trace_kind::normal, r != 0 ? ctx->err.code : 0)) {
            char head[TRACE_HEAD_SIZE];
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(head, sizeof head, fmt, ap);
            va_end(ap);
            qd_trace_head(ctx, "%s ", head);
            qd_trace_result(ctx, r != 0 ? eno : 0, r != 0 ? strerror(eno) : "ok");
        }
        return r != 0 ? -1 : 0;
    }
};

// The type of what a judged path names (its target unless it was judged
// without following); 0 when it does not exist.
mode_t type_of(const os_pathat &at)
{
    os_file_stat st{};
    return os_pathat_stat(at, &st) == 0 ? (st.mode & S_IFMT) : 0;
}

// A mode of the mode sub-commands: permission and set-id bits only, with
// the set-id bits judged for the account.
bool mode_ok(qd_ctx *ctx, const std::string &text, const std::string &field, bool is_dir, uint32_t *mode)
{
    if (!numbers_ok(ctx, parse_u32(field, 07777, mode), text)) return false;
    return check_privilege_allowed(ctx, *mode, is_dir, nullptr, &ctx->err);
}

// A creation at the judged path (with parents, its missing directories
// first, mode 0755, made as "mkdir -p" makes them: touch and mkdirs make
// their parents by their nature) by op, whose entry takes mode less the
// session's own mask. errno stays op's.
template <class F> int32_t created(qd_ctx *ctx, os_pathat &at, uint32_t mode, bool parents, F op)
{
    bool fresh = qd_umask_entry_new(ctx, at);
    if (parents && !at.dir && qd_make_parents(ctx, &at, true) != 0) return -1;
    int32_t r = op();
    int eno = errno;
    if (r == 0) qd_umask_entry_apply(ctx, at, fresh, mode);
    errno = eno;
    return r;
}

// A directory at the judged path; one that is there already (also through
// a link) counts as made.
int32_t make_dir(const os_pathat &at, uint32_t mode)
{
    if (os_pathat_mkdir(at, mode) == 0) return 0;
    int eno = errno;
    struct stat st{};
    if (eno == EEXIST && at.dir && fstatat(at.dir.get(), at.name.c_str(), &st, 0) == 0 &&
        S_ISDIR(st.st_mode))
        return 0;
    errno = eno;
    return -1;
}

// An empty file at the judged path unless a regular file is there.
int32_t touch_at(os_pathat &at)
{
    os_file_stat st{};
    if (os_pathat_stat(at, &st) == 0 && (st.type & 0xFF) == OS_FT_FILE) return 0;
    int fd = os_pathat_open(at, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int32_t mkdir_at(os_pathat &at)
{
    return make_dir(at, 0755);
}

// mkdirs: as mkdir, but a name taken by what cannot be looked through
// answers why ("mkdir -p" tells a loop of links, not that the name is
// taken).
int32_t mkdirs_at(os_pathat &at)
{
    if (make_dir(at, 0755) == 0) return 0;
    int eno = errno;
    struct stat st{};
    if (eno == EEXIST && at.dir && fstatat(at.dir.get(), at.name.c_str(), &st, 0) != 0 &&
        errno != ENOENT)
        eno = errno;
    errno = eno;
    return -1;
}

// Whether "mkdir -p" of the whole text stops at a name that is taken, so
// that nothing may be made first: "file/" or "link/" (the last name taken,
// though no directory stands there), or a link on the way whose target is
// missing (its name taken).
bool mkdirs_taken(const os_pathat &at)
{
    if (at.slash && (at.slash_link || (!at.base && at.err == ENOTDIR))) return true;
    return at.link_miss_after >= 0;
}

int32_t rmdir_at(os_pathat &at)
{
    return os_pathat_remove(at, true, false);
}

int32_t remove_at(os_pathat &at)
{
    return os_pathat_remove(at, false, true);
}

// ---- the self-update ----

std::atomic<bool> g_update_running{false};

void yxd_update_thread()
{
    log_info("==>");
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof dir) != 0) {
        log_error("the executable's directory is unknown");
    } else {
        // The script runs by its absolute path in a child whose own working
        // directory is the executable's; the daemon's never moves.
        std::string script = std::string(dir) + "/yxd-update.sh";
        char arg0[] = "sh", arg2[] = "-f";
        char *argv[] = {arg0, script.data(), arg2, nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            log_error("sh %s -f: %s", script.c_str(), strerror(rc));
        } else {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            log_info("cmd=[sh %s -f] ret=%d", script.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    log_info("<==");
    g_update_running.store(false);
}

// ---- path family ----

// The sub-commands of one path: how each judges its path and what it does.
// The "2" forms carry a flag that must be a number but changes nothing; a
// creation's entries (with parents, its missing parents too) take mode
// less the session's own mask.
struct one_path_cmd {
    const char *fn;
    bool with_flag, nofollow, parents;
    uint32_t mode; // 0: nothing is created
    int32_t (*op)(os_pathat &at);
    // What it creates is a file: never at a name written with a trailing
    // "/", and then no parent is made either.
    bool file = false;
};

constexpr one_path_cmd TOUCH{"srv_touch", false, false, true, 0644, touch_at, true};
constexpr one_path_cmd MKDIR{"srv_mkdir", false, true, false, 0755, mkdir_at};
constexpr one_path_cmd MKDIRS{"srv_mkdirs", false, true, true, 0755, mkdirs_at};
constexpr one_path_cmd RMDIR{"srv_rmdir", false, true, false, 0, rmdir_at};
constexpr one_path_cmd RMDIR2{"srv_rmdir2", true, true, false, 0, rmdir_at};
constexpr one_path_cmd REMOVE{"srv_remove", false, true, false, 0, remove_at};
constexpr one_path_cmd REMOVE2{"srv_remove2", true, true, false, 0, remove_at};

int32_t one_path(qd_ctx *ctx, const std::string &text, const one_path_cmd &c)
{
    tracer t(ctx, c.fn);
    std::vector<std::string> f{text};
    uint32_t flag = 0;
    if (c.with_flag &&
        (!split(ctx, text, 2, &f, true) || !numbers_ok(ctx, parse_u32(f[1], UINT32_MAX, &flag), text)))
        return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, c.nofollow, &p)) return -1;
    if (c.file && os_pathat_nondir_check(p, true) != 0)
        return t.done(-1, errno, "[%s]", p.canon.c_str());
    auto op = [&] { return c.op(p); };
    if (c.op == mkdirs_at && !p.dir && mkdirs_taken(p))
        return t.done(-1, EEXIST, "[%s]", p.canon.c_str());
    int32_t r = c.mode ? created(ctx, p, c.mode, c.parents, op) : op();
    return t.done(r, errno, "[%s]", p.canon.c_str());
}

int32_t srv_rename(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    uint32_t replace = 0;
    if (!split(ctx, text, 3, &f, true) || !numbers_ok(ctx, parse_u32(f[2], UINT32_MAX, &replace), text))
        return -1;
    os_pathat from, to;
    if (!path_ok(ctx, f[0], WRITE, true, &from) || !path_ok(ctx, f[1], WRITE, true, &to)) return -1;
    int32_t r = os_pathat_rename(from, to, replace != 0);
    int eno = errno;
    int32_t res = t.done(r, eno, "[%s] -> [%s] replace_if_exist=%u", from.canon.c_str(),
                         to.canon.c_str(), replace);
    if (r != 0 && eno == EEXIST) fail(ctx, VERR_ALREADY_EXISTS, verr2str(VERR_ALREADY_EXISTS));
    return res;
}

int32_t srv_set_attrib(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    uint32_t attr = 0;
    if (!split(ctx, text, 2, &f) || !numbers_ok(ctx, parse_u32(f[1], UINT32_MAX, &attr), text)) return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, false, &p)) return -1;
    int32_t r = os_set_attrib(p.canon.c_str(), attr); // nothing to set on this platform
    return t.done(r, errno, "[%s] attrb=0x%x", p.canon.c_str(), attr);
}

int32_t srv_access(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    uint32_t mode = 0;
    if (!split(ctx, text, 2, &f) || !numbers_ok(ctx, parse_u32(f[1], R_OK | W_OK | X_OK, &mode), text))
        return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], READ, false, &p)) return -1;
    int32_t r = os_pathat_access(p, (int32_t)mode);
    return t.done(r, errno, "[%s] mode=0x%x", p.canon.c_str(), mode);
}

// A creation of a path with the text's mode ("path, tab, mode"): its
// set-id bits judged for the account, the session's mask applied.
int32_t path_mode_create(qd_ctx *ctx, const std::string &text, const char *fn, bool is_dir,
                         int32_t (*op)(const os_pathat &at, uint32_t mode))
{
    tracer t(ctx, fn);
    std::vector<std::string> f;
    uint32_t mode = 0;
    if (!split(ctx, text, 2, &f) || !mode_ok(ctx, text, f[1], is_dir, &mode)) return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, true, &p)) return -1;
    int32_t r = created(ctx, p, mode, false, [&] { return op(p, mode); });
    return t.done(r, errno, "[%s] mode=0x%x", p.canon.c_str(), mode);
}

int32_t fifo_at(const os_pathat &at, uint32_t mode)
{
    return os_pathat_mknod(at, S_IFIFO | (mode & 07777), 0);
}

int32_t srv_mkdir2(qd_ctx *ctx, const std::string &text)
{
    return path_mode_create(ctx, text, __func__, true, make_dir);
}

int32_t srv_mknod(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    uint32_t mode = 0, major = 0, minor = 0;
    if (!split(ctx, text, 4, &f) ||
        !numbers_ok(ctx,
                    parse_u32(f[1], S_IFMT | 07777, &mode) && parse_u32(f[2], UINT32_MAX, &major) &&
                        parse_u32(f[3], UINT32_MAX, &minor),
                    text))
        return -1;
    uint32_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK) {
        numbers_ok(ctx, false, text);
        return -1;
    }
    // A device node reaches the host's disks or memory past every path
    // rule: only an account that may run commands anyway makes one.
    if ((type == S_IFCHR || type == S_IFBLK) && !check_shell_allowed(ctx)) return -1;
    if (!check_privilege_allowed(ctx, mode & 07777, false, nullptr, &ctx->err)) return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, true, &p)) return -1;
    uint64_t dev = makedev(major, minor);
    int32_t r = created(ctx, p, mode, false, [&] { return os_pathat_mknod(p, mode, dev); });
    return t.done(r, errno, "[%s] mode=0x%x dev=0x%x", p.canon.c_str(), mode, (uint32_t)dev);
}

int32_t srv_mkfifo(qd_ctx *ctx, const std::string &text)
{
    return path_mode_create(ctx, text, __func__, false, fifo_at);
}

int32_t srv_link(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    if (!split(ctx, text, 2, &f)) return -1;
    os_pathat name, existing;
    if (!path_ok(ctx, f[0], WRITE, true, &name) || !path_ok(ctx, f[1], WRITE, true, &existing)) return -1;
    int32_t r = os_pathat_link(existing, name);
    return t.done(r, errno, "[%s]->[%s]", name.canon.c_str(), existing.canon.c_str());
}

int32_t srv_symlink(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    if (!split(ctx, text, 2, &f)) return -1;
    os_pathat name, resolved;
    if (!path_ok(ctx, f[0], WRITE, true, &name)) return -1;
    // The target is judged where the link will point: a relative one from
    // the link's directory. The link stores the client's text unchanged.
    const std::string &target = f[1];
    std::string where = target;
    if (!target.empty() && target[0] != '/')
        where = name.canon.substr(0, name.canon.rfind('/') + 1) + target;
    if (!path_ok(ctx, where, WRITE, false, &resolved)) return -1;
    int32_t r = os_pathat_symlink(target.c_str(), name);
    return t.done(r, errno, "[%s]->[%s]", name.canon.c_str(), target.c_str());
}

int32_t srv_chmod_imp(qd_ctx *ctx, const std::string &text, bool nofollow, const char *fn)
{
    tracer t(ctx, fn);
    std::vector<std::string> f;
    if (!split(ctx, text, 2, &f)) return -1;
    uint32_t mode = 0;
    if (!numbers_ok(ctx, parse_u32(f[1], 07777, &mode), text)) return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, nofollow, &p)) return -1;
    if (!check_privilege_allowed(ctx, mode, type_of(p) == S_IFDIR, nullptr, &ctx->err)) return -1;
    // Judged with its links followed or not, the entry itself is set.
    int32_t r = os_pathat_chmod(p, mode);
    return t.done(r, errno, "[%s] mode=0x%x", p.canon.c_str(), mode);
}

int32_t srv_chmod(qd_ctx *ctx, const std::string &text)
{
    return srv_chmod_imp(ctx, text, false, __func__);
}

int32_t srv_lchmod(qd_ctx *ctx, const std::string &text)
{
    return srv_chmod_imp(ctx, text, true, __func__);
}

int32_t srv_chown_imp(qd_ctx *ctx, const std::string &text, bool nofollow, const char *fn)
{
    tracer t(ctx, fn);
    std::vector<std::string> f;
    uint32_t uid = 0, gid = 0;
    if (!split(ctx, text, 3, &f) ||
        !numbers_ok(ctx, parse_u32(f[1], UINT32_MAX, &uid) && parse_u32(f[2], UINT32_MAX, &gid), text))
        return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, nofollow, &p)) return -1;
    int32_t r = os_pathat_chown(p, uid, gid);
    return t.done(r, errno, "[%s] owner=%u group=%u", p.canon.c_str(), uid, gid);
}

int32_t srv_chown(qd_ctx *ctx, const std::string &text)
{
    return srv_chown_imp(ctx, text, false, __func__);
}

int32_t srv_lchown(qd_ctx *ctx, const std::string &text)
{
    return srv_chown_imp(ctx, text, true, __func__);
}

// The two halves set the times (of a path judged following a link or not)
// and log.
int32_t srv_utime(qd_ctx *ctx, const os_pathat &p, const os_file_times *tm, tracer *t)
{
    int32_t r = os_pathat_utime(p, tm);
    return t->done(r, errno, "[%s]", p.canon.c_str());
}

int32_t srv_lutime(qd_ctx *ctx, const os_pathat &p, const os_file_times *tm, tracer *t)
{
    int32_t r = os_pathat_utime(p, tm);
    return t->done(r, errno, "[%s]", p.canon.c_str());
}

int32_t srv_utime2(qd_ctx *ctx, const std::string &text, bool nofollow)
{
    tracer t(ctx, nofollow ? "srv_lutime" : "srv_utime");
    std::vector<std::string> f;
    if (!split(ctx, text, 7, &f)) return -1;
    uint64_t sec[3];
    uint32_t nsec[3];
    bool ok = true;
    for (int i = 0; i < 3; i++)
        ok = ok && parse_u64(f[1 + i], INT64_MAX, &sec[i]) && parse_u32(f[4 + i], 999999999, &nsec[i]);
    if (!numbers_ok(ctx, ok, text)) return -1;
    os_file_times tm{};
    tm.atime = {(int64_t)sec[0], nsec[0]};
    tm.mtime = {(int64_t)sec[1], nsec[1]};
    tm.ctime = {(int64_t)sec[2], nsec[2]}; // carried, never applied
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, nofollow, &p)) return -1;
    return nofollow ? srv_lutime(ctx, p, &tm, &t) : srv_utime(ctx, p, &tm, &t);
}

int32_t srv_truncate(qd_ctx *ctx, const std::string &text)
{
    tracer t(ctx, __func__);
    std::vector<std::string> f;
    uint64_t len = 0;
    if (!split(ctx, text, 2, &f) || !numbers_ok(ctx, parse_u64(f[1], INT64_MAX, &len), text)) return -1;
    os_pathat p;
    if (!path_ok(ctx, f[0], WRITE, false, &p)) return -1;
    int32_t r = os_pathat_truncate(p, (int64_t)len);
    return t.done(r, errno, "[%s] len=%llu", p.canon.c_str(), (unsigned long long)len);
}

// ---- handle family ----

// The session's OS file of "fd" after the write-rights check; NULL with
// the session's error record filled.
os_file *write_handle(qd_ctx *ctx, int64_t fd, vf_handle **h)
{
    if (!check_write_allowed(ctx)) return nullptr;
    *h = vf_file_of(ctx, fd);
    return vf_get_os_handle2(ctx, *h);
}

// The result of an os_file call that answers true or false.
int32_t os_done(tracer *t, bool ok, vf_handle *h, int64_t fd, const char *what)
{
    int eno = errno ? errno : EIO;
    return t->done(ok ? 0 : -1, eno, "[%s] fd=0x%zx %s", vf_get_name(h), (size_t)fd, what);
}

int32_t srv_set_name(qd_ctx *ctx, int64_t fd, const std::string &text)
{
    tracer t(ctx, __func__);
    vf_handle *h = nullptr;
    os_file *f = write_handle(ctx, fd, &h);
    if (!f) return -1;
    std::vector<std::string> v;
    uint32_t flag = 0;
    if (!split(ctx, text, 2, &v) || !numbers_ok(ctx, parse_u32(v[1], UINT8_MAX, &flag), text)) return -1;
    std::string name = v[0];
    path_to_unix(name.data());
    errno = 0;
    bool ok = os_file_set_name(f, name.c_str(), flag);
    std::string what = "name=[" + name + "]";
    return os_done(&t, ok, h, fd, what.c_str());
}

int32_t srv_fchmod(qd_ctx *ctx, int64_t fd, const std::string &text)
{
    tracer t(ctx, __func__);
    vf_handle *h = nullptr;
    os_file *f = write_handle(ctx, fd, &h);
    if (!f) return -1;
    uint32_t mode = 0;
    if (!numbers_ok(ctx, parse_u32(text, 07777, &mode), text)) return -1;
    struct stat st{};
    bool is_dir = fstat(os_file_fd(f), &st) == 0 && S_ISDIR(st.st_mode);
    if (!check_privilege_allowed(ctx, mode, is_dir, nullptr, &ctx->err)) return -1;
    errno = 0;
    bool ok = os_file_chmod(f, mode);
    std::string what = "mode=" + std::to_string(mode);
    return os_done(&t, ok, h, fd, what.c_str());
}

int32_t srv_fchown(qd_ctx *ctx, int64_t fd, const std::string &text)
{
    tracer t(ctx, __func__);
    vf_handle *h = nullptr;
    os_file *f = write_handle(ctx, fd, &h);
    if (!f) return -1;
    std::vector<std::string> v;
    uint32_t uid = 0, gid = 0;
    if (!split(ctx, text, 2, &v) ||
        !numbers_ok(ctx, parse_u32(v[0], UINT32_MAX, &uid) && parse_u32(v[1], UINT32_MAX, &gid), text))
        return -1;
    errno = 0;
    bool ok = os_file_chown(f, uid, gid);
    std::string what = "owner=" + std::to_string(uid) + " group=" + std::to_string(gid);
    return os_done(&t, ok, h, fd, what.c_str());
}

// Where the close of a file marked for deletion removes it (or, for an
// attribute's handle, its attribute): the file's name judged again for
// writing (never following its last entry), which must still name the open
// file. False with ctx->err set when it is refused or names something
// else; false with ctx->err clear for a file that has no local name (a
// driver's own device), which keeps the plain mark.
bool close_del_target(qd_ctx *ctx, os_file *f, os_pathat *at)
{
    const char *name = os_file_name(f); // a spec's first element: the path
    if (!name || !os_file_is_local_name(name)) return false;
    if (!qd_path_step(ctx, name, WRITE | QD_ACCESS_NO_FMT | QD_ACCESS_NOFOLLOW, at)) return false;
    struct stat mine{}, there{};
    if (f->zz_name) return at->dir ? true : (sys_fail(ctx, at->err ? at->err : ENOENT), false);
    if (!at->obj || fstat(os_file_fd(f), &mine) != 0 || fstat(at->obj.get(), &there) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) {
        sys_fail(ctx, ENOENT); // the name no longer names this file
        return false;
    }
    return true;
}

int32_t srv_fclose_del(qd_ctx *ctx, int64_t fd, const std::string &text)
{
    tracer t(ctx, __func__);
    vf_handle *h = nullptr;
    os_file *f = write_handle(ctx, fd, &h);
    if (!f) return -1;
    uint32_t flag = 0;
    if (!numbers_ok(ctx, parse_u32(text, UINT32_MAX, &flag), text)) return -1;
    errno = 0;
    bool ok;
    os_pathat at;
    if (!flag || !close_del_target(ctx, f, &at)) {
        if (flag && ctx->err.code) return -1;
        ok = os_file_set_close_del(f, flag ? 1 : 0);
    } else {
        // The close removes the entry the rules judge now, through its
        // directory.
        ok = os_file_set_close_del_at(f, 1, at.dir.release(), at.name.c_str());
    }
    std::string what = "close_del=" + std::to_string(flag ? 1 : 0);
    return os_done(&t, ok, h, fd, what.c_str());
}

// 10100 / 10105: the I/O timeouts of a file or directory handle.
int32_t srv_set_timeout(qd_ctx *ctx, int64_t fd, const std::string &text, bool write)
{
    const char *fn = write ? "srv_set_write_timeout" : "srv_set_read_timeout";
    tracer t(ctx, fn);
    uint32_t ms = 0;
    if (!numbers_ok(ctx, parse_u32(text, INT32_MAX, &ms), text)) return -1;
    vf_handle *h = vf_file_of(ctx, fd);
    if (!h) h = vf_dir_of(ctx, fd);
    if (!h) return fail(ctx, VERR_INVALID_HANDLE, verr2str(VERR_INVALID_HANDLE));
    int32_t r = write ? vf_set_write_timeout(h, (int32_t)ms) : vf_set_read_timeout(h, (int32_t)ms);
    if (r < 0) {
        // The handle's own error: a directory has no timeouts.
        vf_vperror(h, &ctx->err);
        if (ctx->err.code == 0) fail(ctx, VERR_INVALID_HANDLE, verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    std::string what = "timeout_ms=" + std::to_string(ms);
    return t.done(0, 0, "[%s] fd=0x%zx %s", vf_get_name(h), (size_t)fd, what.c_str());
}

// ---- session and process ----

} // namespace

int32_t srv_gconf(qd_ctx *ctx, const char *text_c)
{
    std::string text = text_c ? text_c : "";
    log2_printf(nullptr, qd_trace_on(ctx) ? LOG_LV_DBG : LOG_LV_VERB, LOG_TAG, __FILE__, __LINE__, "srv_gconf",
                "[%s]", text.c_str());
    int32_t rt = ctx->h_read_timeout, wt = ctx->h_write_timeout;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string item = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string raw = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key != "read_timeout" && key != "write_timeout") {
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, "srv_gconf", "unsupported key: %s",
                        key.c_str());
            continue;
        }
        char val[64];
        size_t vlen = 0;
        uint32_t sec = 0;
        bool ok = raw.size() < sizeof val && str_unescape_cstr_buf(raw.c_str(), val, sizeof val, &vlen) &&
                  parse_u32(val, INT32_MAX / 1000, &sec);
        if (!numbers_ok(ctx, ok, text)) return -1;
        int32_t ms = (int32_t)sec * 1000;
        (key == "read_timeout" ? rt : wt) = ms;
        log2_printf(nullptr, LOG_LV_VERB, LOG_TAG, __FILE__, __LINE__, "srv_gconf", "%s_ms=%d [%s]",
                    key.c_str(), ms, val);
    }
    ctx->h_read_timeout = rt;
    ctx->h_write_timeout = wt;
    return 0;
}

namespace
{

// 10010: the working directory, within the room of both "len" and the
// "data" attribute. The reply carries no text.
int32_t srv_getcwd(qd_ctx *ctx, int32_t len, size_t dlen)
{
    if (len <= 0 || dlen == 0) return bad_param(ctx);
    size_t room = std::min((size_t)len, dlen);
    char cwd[4096];
    if (!os_getcwd(cwd, sizeof cwd)) return sys_fail(ctx, errno);
    if (strlen(cwd) + 1 > room) return sys_fail(ctx, ERANGE);
    return 0;
}

// 10011: process-wide, so only for accounts with the shell right.
int32_t srv_chdir(qd_ctx *ctx, const std::string &text)
{
    if (!check_shell_allowed(ctx)) return -1;
    os_pathat p;
    if (!path_ok(ctx, text, READ, false, &p)) return -1;
    os_unique_fd d(os_pathat_open(p, O_RDONLY | O_DIRECTORY));
    if (!d || fchdir(d.get()) != 0) {
        int eno = errno;
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, "srv_chdir", "[%s] eno=%d",
                    p.canon.c_str(), eno);
        return sys_fail(ctx, eno);
    }
    return 0;
}

int32_t srv_update(qd_ctx *ctx, const std::string &text)
{
    // The script runs as root: only for accounts that may run commands.
    if (!check_shell_allowed(ctx)) return -1;
    if (yxd_srv_update(text.c_str()) != 0) return fail(ctx, VERR_GENERAL_FAILURE, "the update did not start");
    return 0;
}

int32_t srv_link_ctx_item(qd_ctx *ctx, const std::string &text)
{
    std::vector<std::string> f;
    uint64_t id = 0;
    if (!split(ctx, text, 2, &f) || !numbers_ok(ctx, parse_u64(f[0], UINT64_MAX, &id), text)) return -1;
    if (f[1] != "rsync") {
        log_error("invalid cmd=[%s]", f[1].c_str());
        return fail(ctx, VERR_NOT_SUPPORTED, YXD_UNSUPPORTED_TEXT);
    }
    return qd_rsync_borrow(ctx, id) < 0 ? -1 : 0;
}

} // namespace

int32_t yxd_srv_update(const char *data)
{
    bool expected = false;
    if (!g_update_running.compare_exchange_strong(expected, true)) {
        log_debug("Upgrade in progress. Please wait...");
        return 0;
    }
    log_info("cmd=[%s]", data ? data : "");
    try {
        std::thread(yxd_update_thread).detach();
    } catch (...) {
        log_error("the update thread did not start");
        g_update_running.store(false);
        return -1;
    }
    return 0;
}

int32_t srv_pack(qd_ctx *ctx, const char *name)
{
    size_t n = strlen(name);
    if (n < ZCOMP_NAME_SIZE)
        memcpy(ctx->pack.name, name, n + 1);
    else
        ctx->pack.name[0] = 0;
    int32_t r = zcomp_open_ex(&ctx->pack);
    if (r < 0) {
        ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "codec [%s] not found", ctx->pack.name);
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, "srv_pack", "[%s] ret=%d\n",
                    name, r);
    } else if (qd_trace_on(ctx)) {
        log2_printf(nullptr, LOG_LV_DBG, LOG_TAG, __FILE__, __LINE__, "srv_pack", "[%s] ret=%d\n",
                    name, r);
    } else {
        log2_printf(nullptr, LOG_LV_VERB, LOG_TAG, __FILE__, __LINE__, "srv_pack",
                    "[%s] ret=%d\n", name, r);
    }
    return r < 0 ? -1 : 0;
}

int32_t srv_shell(qd_ctx *ctx, const char *text)
{
    ctx->shell_mode = true;
    libnc_srv_req req{};
    req.nc = &ctx->nc;
    req.shell_denied = check_shell_allowed(ctx) ? 0 : 1;
    // Bytes of the shell stream that arrived with the request.
    if (ctx->rx_buf && ctx->rx_end > ctx->rx_pos) {
        req.pre = ctx->rx_buf + ctx->rx_pos;
        req.pre_len = ctx->rx_end - ctx->rx_pos;
    }
    std::string work(text);
    char *user = nullptr, *unused = nullptr, *shell = nullptr, *wdir = nullptr, *cmd = nullptr;
    int32_t pty = 0;
    int32_t n = str_scanf_sep_val(work.data(), "\t", 0, "str|str|str|str|int|estr", &user, &unused,
                                  &shell, &wdir, &pty, &cmd);
    if (n < 0 && !req.shell_denied) {
        log_error("buf=[%s] error param", text);
        const char *msg = verr2str(VERR_INVALID_PARAMETER);
        nc_send(&ctx->nc, NC_TYPE_STATUS, msg, (uint32_t)strlen(msg) + 1);
        ctx->rx_pos = ctx->rx_end = 0;
        return -1;
    }
    req.user = user;
    req.unused = unused;
    req.shell = shell;
    req.wdir = wdir;
    req.use_pty = n >= 5 ? pty : 0;
    req.cmd = cmd;
    int32_t r = libnc_srv_run(&req);
    ctx->rx_pos = ctx->rx_end = 0;
    return r;
}

int32_t srv_ioctl(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"cmd", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr *tb[4];
    int32_t pr = qd_req_parse(ctx, pol, 4, tb);
    if (pr < 0) {
        log_error("blobmsg_parse ret=%d\n", pr);
        return pr;
    }
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t cmd = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    // The argument text ends at its NUL or at the attribute's end.
    const char *raw = static_cast<const char *>(blobmsg_data(tb[3]));
    size_t dlen = blobmsg_data_len(tb[3]);
    std::string text(raw, strnlen(raw, dlen));
    errp_reset(&ctx->err);
    int32_t r;
    switch (cmd) {
    case YXD_IOCTL_PACK: r = srv_pack(ctx, text.c_str()); break;
    case YXD_IOCTL_PING: r = 0; break;
    case YXD_IOCTL_GCONF: r = srv_gconf(ctx, text.c_str()); break;
    case YXD_IOCTL_GETCWD: r = srv_getcwd(ctx, (int32_t)blobmsg_get_u32(tb[2]), dlen); break;
    case YXD_IOCTL_CHDIR: r = srv_chdir(ctx, text); break;
    case YXD_IOCTL_TOUCH: r = one_path(ctx, text, TOUCH); break;
    case YXD_IOCTL_MKDIR: r = one_path(ctx, text, MKDIR); break;
    case YXD_IOCTL_RMDIR: r = one_path(ctx, text, RMDIR); break;
    case YXD_IOCTL_REMOVE: r = one_path(ctx, text, REMOVE); break;
    case YXD_IOCTL_RENAME: r = srv_rename(ctx, text); break;
    case YXD_IOCTL_SET_ATTRIB: r = srv_set_attrib(ctx, text); break;
    case YXD_IOCTL_ACCESS: r = srv_access(ctx, text); break;
    case YXD_IOCTL_MKDIR2: r = srv_mkdir2(ctx, text); break;
    case YXD_IOCTL_MKNOD: r = srv_mknod(ctx, text); break;
    case YXD_IOCTL_MKFIFO: r = srv_mkfifo(ctx, text); break;
    case YXD_IOCTL_LINK: r = srv_link(ctx, text); break;
    case YXD_IOCTL_SYMLINK: r = srv_symlink(ctx, text); break;
    case YXD_IOCTL_CHMOD: r = srv_chmod(ctx, text); break;
    case YXD_IOCTL_LCHMOD: r = srv_lchmod(ctx, text); break;
    case YXD_IOCTL_CHOWN: r = srv_chown(ctx, text); break;
    case YXD_IOCTL_LCHOWN: r = srv_lchown(ctx, text); break;
    case YXD_IOCTL_UTIME: r = srv_utime2(ctx, text, false); break;
    case YXD_IOCTL_LUTIME: r = srv_utime2(ctx, text, true); break;
    case YXD_IOCTL_TRUNCATE: r = srv_truncate(ctx, text); break;
    case YXD_IOCTL_RMDIR2: r = one_path(ctx, text, RMDIR2); break;
    case YXD_IOCTL_REMOVE2: r = one_path(ctx, text, REMOVE2); break;
    case YXD_IOCTL_MKDIRS: r = one_path(ctx, text, MKDIRS); break;
    case YXD_IOCTL_SET_READ_TIMEOUT: r = srv_set_timeout(ctx, fd, text, false); break;
    case YXD_IOCTL_SET_WRITE_TIMEOUT: r = srv_set_timeout(ctx, fd, text, true); break;
    case YXD_IOCTL_SET_NAME: r = srv_set_name(ctx, fd, text); break;
    case YXD_IOCTL_FCHMOD: r = srv_fchmod(ctx, fd, text); break;
    case YXD_IOCTL_FCHOWN: r = srv_fchown(ctx, fd, text); break;
    case YXD_IOCTL_FCLOSE_DEL: r = srv_fclose_del(ctx, fd, text); break;
    case YXD_IOCTL_UPDATE: r = srv_update(ctx, text); break;
    case YXD_IOCTL_LINK_CTX_ITEM: r = srv_link_ctx_item(ctx, text); break;
    case YXD_IOCTL_SET_FILE_STAT: r = srv_set_file_stat(ctx); break;
    case YXD_IOCTL_SET_FILE_FSTAT: r = srv_set_file_stat_fd(ctx, fd, 0, text.data()); break;
    case YXD_IOCTL_CREATE_FILE_STAT: r = srv_create_file_stat(ctx, text.data()); break;
    case YXD_IOCTL_CREATE_FILE_STAT2: r = srv_create_file_stat2(ctx, text.data()); break;
    case YXD_IOCTL_SET_FILE_LSTAT: r = srv_set_file_stat_fd(ctx, fd, 1, text.data()); break;
    case YXD_IOCTL_SHELL:
        // The connection belongs to the shell until it ends; no reply.
        srv_shell(ctx, text.c_str());
        return 0;
    default:
        log_error("cmd=%d error: unsupported command\n", cmd);
        ERRP_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", YXD_UNSUPPORTED_TEXT);
        r = -1;
        break;
    }
    if (srv_reply_result(ctx, r) < 0) {
        log_error("reply: no memory");
        return -1;
    }
    return srv_send_reply(ctx);
}
