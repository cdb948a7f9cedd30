#include "libyxd/server/qd_rsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "librsync2/librsync2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_kv.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_stat.h"

namespace
{

// Guards every change of a session's context pointer and the reading of
// another session's: a borrower takes its reference while the lender may
// be ending.
std::mutex g_swap_mu;

// The session's context becomes c (a reference the session now holds);
// the one it had is released.
void set_ctx(qd_ctx *ctx, rsync2_ctx *c)
{
    rsync2_ctx *old;
    {
        std::lock_guard<std::mutex> g(g_swap_mu);
        old = ctx->rsync;
        ctx->rsync = c;
    }
    rsync2_exit(old);
}

void ref_of(qd_ctx *target, void *arg)
{
    std::lock_guard<std::mutex> g(g_swap_mu);
    *static_cast<rsync2_ctx **>(arg) = rsync2_ref(target->rsync);
}

int32_t fail(qd_ctx *ctx, int32_t code, const char *text)
{
    ERRP_SET(&ctx->err, code, "%s", text);
    return code;
}

int32_t sys_fail(qd_ctx *ctx, int eno)
{
    int32_t code = os_verr_get(eno);
    if (code >= 0) code = VERR_GENERAL_FAILURE;
    ERRP_SET(&ctx->err, code, "%s", verr2str(code));
    return code;
}

int32_t no_ctx(qd_ctx *ctx)
{
    return fail(ctx, VERR_INVALID_PARAMETER, "no rsync context: RSYNC_INIT first");
}

// A whole decimal int32.
bool parse_int(const char *s, int32_t *out)
{
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    if (s[0] == ' ' || s[0] == '+' || s[0] == '\t') return false;
    *out = (int32_t)v;
    return true;
}

// The path of a text (C-escaped) through the handlers' path step.
bool checked_path(qd_ctx *ctx, const char *text, uint32_t access, os_pathat *at)
{
    char *raw = nullptr;
    int32_t n = str_scanf_sep_val_dup(text, "\t", 0, "estr", &raw);
    os_unique_str path(raw);
    if (n < 1 || !path || !path.get()[0]) {
        fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        return false;
    }
    return qd_path_step(ctx, path.get(), access, at);
}

// Runs f with the session's context locked: one sub-command at a time.
template <class F> int32_t with_ctx(qd_ctx *ctx, F f)
{
    rsync2_ctx *c = qd_rsync_ctx(ctx);
    if (!c) return no_ctx(ctx);
    rsync2_lock(c);
    int32_t r = f(c);
    rsync2_unlock(c);
    return r;
}

} // namespace

rsync2_ctx *qd_rsync_ctx(qd_ctx *ctx)
{
    return ctx->rsync;
}

void qd_rsync_free(qd_ctx *ctx)
{
    set_ctx(ctx, nullptr);
}

int32_t qd_rsync_borrow(qd_ctx *ctx, uint64_t id)
{
    rsync2_ctx *c = nullptr;
    if (ctx_call_owned(ctx, id, ref_of, &c) < 0) {
        log_error("error: invalid ctx=0x%zx", (size_t)id);
        return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    }
    if (!c) return fail(ctx, VERR_INVALID_PARAMETER, "that session has no rsync jobs");
    set_ctx(ctx, c);
    return 0;
}

int32_t srv_rsync_init(qd_ctx *ctx, const char *text)
{
    std::string t = text;
    char *a = nullptr, *b = nullptr;
    int32_t n = str_scanf_sep_val(t.data(), "\t", 0, "str|str", &a, &b);
    int32_t strong = 0, bs = 0;
    if (n < 2 || !parse_int(a, &strong) || !parse_int(b, &bs)) {
        log_error("ret=%d error: ret<%d", n, 2);
        return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    }
    log_debug("strong_len=%d bs=%d", strong, bs);
    rsync2_settings set{strong, bs};
    rsync2_ctx *c = rsync2_init(&set, &ctx->err);
    if (!c) {
        log_error("rsync_sig_init strong_len=%d bs=%d failed", strong, bs);
        if (ctx->err.code == 0) fail(ctx, VERR_GENERAL_FAILURE, "rsync init failed");
        return ctx->err.code;
    }
    // A context of an earlier RSYNC_INIT (or a borrowed one) is released.
    set_ctx(ctx, c);
    return 0;
}

int32_t srv_rsync_exit(qd_ctx *ctx)
{
    if (!ctx->rsync) return no_ctx(ctx);
    qd_rsync_free(ctx);
    return 0;
}

int32_t srv_rsync_sig_open(qd_ctx *ctx, const char *text)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        std::string t = text;
        char *path = nullptr, *bl = nullptr;
        int32_t n = str_scanf_sep_val(t.data(), "\t", 0, "str|str", &path, &bl);
        int32_t block_len = 0;
        if (n < 2 || !parse_int(bl, &block_len))
            return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        if (block_len <= 0 || block_len > RSYNC2_BLOCK_LEN_MAX) {
            log_error("invalid block_len=%d", block_len);
            return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        }
        os_pathat at;
        if (!checked_path(ctx, path, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return ctx->err.code;
        os_file *f = os_pathat_file_open(at, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL |
                                                 PL_OF_NAME_NO_FMT);
        if (!f) return sys_fail(ctx, errno);
        int32_t r = rsync_sig_open(rsync2_sig_job(c), f, block_len, &ctx->err);
        if (r < 0) log_error("rsync_sig_open block_len=%d failed", block_len);
        return r;
    });
}

int32_t srv_rsync_sig_read(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        int32_t r = rsync_sig_read(rsync2_sig_job(c), buf, buf ? (uint32_t)olen : 0, &ctx->err);
        *alen = r > 0 ? r : 0;
        return r > 0 ? 0 : r;
    });
}

int32_t srv_rsync_sig_close(qd_ctx *ctx)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) { return rsync_sig_close(rsync2_sig_job(c), &ctx->err); });
}

int32_t srv_rsync_delta_open(qd_ctx *ctx, const char *text)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        os_pathat at;
        if (!checked_path(ctx, text, QD_ACCESS_READ | QD_ACCESS_NO_FMT, &at)) return ctx->err.code;
        os_file *f = os_pathat_file_open(at, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL |
                                                 PL_OF_NAME_NO_FMT);
        if (!f) return sys_fail(ctx, errno);
        return rsync_delta_open(rsync2_delta_job(c), f, &ctx->err);
    });
}

int32_t srv_rsync_delta_write(qd_ctx *ctx, const void *data, size_t len)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) {
        return rsync_delta_write(rsync2_delta_job(c), data, (uint32_t)len, &ctx->err);
    });
}

int32_t srv_rsync_delta_read(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        int32_t r = rsync_delta_read(rsync2_delta_job(c), buf, buf ? (uint32_t)olen : 0, &ctx->err);
        *alen = r > 0 ? r : 0;
        return r > 0 ? 0 : r;
    });
}

int32_t srv_rsync_delta_close(qd_ctx *ctx)
{
    return with_ctx(ctx,
                    [&](rsync2_ctx *c) { return rsync_delta_close(rsync2_delta_job(c), &ctx->err); });
}

int32_t srv_rsync_patch_open(qd_ctx *ctx, const char *text)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        os_pathat at;
        if (!checked_path(ctx, text, QD_ACCESS_READ | QD_ACCESS_WRITE | QD_ACCESS_NO_FMT, &at))
            return ctx->err.code;
        if (!at.dir || !os_file_is_local_name(at.canon.c_str())) {
            errno = at.err ? at.err : ENOENT;
            return sys_fail(ctx, errno);
        }
        os_file_ptr basis(os_pathat_file_open(
            at, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL | PL_OF_NAME_NO_FMT));
        if (!basis) return sys_fail(ctx, errno);
        struct stat st{};
        if (fstat(os_file_fd(basis.get()), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(ctx, VERR_INVALID_PARAMETER, "the target is not a regular file");
        // The temporary file beside the target (earlier patches' leftovers
        // swept), and the final rename, work through the target's directory
        // as the check reached it.
        const std::string dir_text = os_fd_text(at.dir.get()) + "/";
        char tmp_path[4096 + 64];
        os_file *tmp = rsync_patch_tmp_create((dir_text + at.name).c_str(), tmp_path,
                                              sizeof tmp_path);
        if (!tmp) return sys_fail(ctx, errno);
        // The job owns both files from here on.
        int32_t r = rsync_patch_open(rsync2_patch_job(c), basis.release(), tmp,
                                     (dir_text + at.name).c_str(), tmp_path, &ctx->err,
                                     at.dir.release());
        if (r < 0) log_error("rsync_patch_open failed");
        return r;
    });
}

int32_t srv_rsync_patch_write(qd_ctx *ctx, const void *data, size_t len)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) {
        return rsync_patch_write(rsync2_patch_job(c), data, (uint32_t)len, &ctx->err);
    });
}

int32_t srv_rsync_patch_close(qd_ctx *ctx, const char *text)
{
    return with_ctx(ctx, [&](rsync2_ctx *c) -> int32_t {
        os_file_setstat rec{};
        bool have = text && text[0];
        if (have) {
            std::string t = text;
            if (qd_scanf_file_set_stat(ctx, &rec, t.data()) < 0) return ctx->err.code;
            uint32_t mode = (rec.type & 0x800) ? rec.alt_mode : rec.mode;
            if (!check_privilege_allowed(ctx, mode, false, nullptr, &ctx->err)) return ctx->err.code;
        }
        return rsync_patch_close(rsync2_patch_job(c), have ? &rec : nullptr, &ctx->err);
    });
}
