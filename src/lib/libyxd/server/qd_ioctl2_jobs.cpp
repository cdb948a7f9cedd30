// The data-engine sub-commands of ioctl2 (hash, byte count, pattern write,
// chained I/O). A session holds at most one job of each kind; a new start
// replaces the old one. Argument texts are tab-separated and every number
// must parse whole and lie in range, else the sub-command fails with
// VERR_INVALID_PARAMETER before it touches anything.
#include "libyxd/server/qd_ioctl2_jobs.h"


#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libpal/basic/atomic_field.h"
#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/str_kv.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"
#include "libpal/tframe/thread_pool.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

// What a hash or byte-count engine reads through: the handle, and the
// session whose end stops the range.
struct qd_job_source {
    vf_handle *h;
    qd_ctx *ctx;
    bool ended; // a read found the session's connection gone
};

// One session's jobs. Each keeps the number and the handle it started on.
// The hash and byte-count jobs count toward their account's cap.
struct qd_jobs {
    file_hash *hash;
    uint32_t hash_fd;
    vf_handle *hash_h;
    uint32_t hash_flags;
    qd_job_source hash_src;
    file_bcount *count;
    uint32_t count_fd;
    vf_handle *count_h;
    qd_job_source count_src;
    pwritex pwx;
    uint32_t pwx_fd; // 0: no pattern job
};

namespace
{

// The pool "hash_thread_pool" that every session's parallel hash jobs
// share: one worker per processor in all, whatever the sessions.
std::mutex g_pool_mu;
thread_pool *g_hash_pool = nullptr;

thread_pool *shared_hash_pool()
{
    std::lock_guard<std::mutex> g(g_pool_mu);
    if (!g_hash_pool) {
        thread_pool_param tp{};
        tp.count = os_cpu_count();
        tp.prefix = "hash_thread_pool";
        g_hash_pool = thread_pool_init(&tp);
    }
    return g_hash_pool;
}

// Hash and byte-count jobs open per account (the sessions of one user
// together).
std::mutex g_accounts_mu;
std::unordered_map<std::string, int32_t> g_jobs_by_account;

bool take_job_slot(const char *user)
{
    std::lock_guard<std::mutex> g(g_accounts_mu);
    int32_t &n = g_jobs_by_account[user];
    if (n >= QD_ENGINE_JOBS_PER_ACCOUNT) return false;
    n++;
    return true;
}

void give_job_slot(const char *user)
{
    std::lock_guard<std::mutex> g(g_accounts_mu);
    auto it = g_jobs_by_account.find(user);
    if (it != g_jobs_by_account.end() && --it->second <= 0) g_jobs_by_account.erase(it);
}

const char *UNSUPPORTED_HASH = "unsupported hash, please upgrade yxd to the latest version";
// The capability mask: every hash algorithm this server knows.
const char *CAPS = "1fff";

int32_t fail(qd_ctx *ctx, int32_t code, const char *text = nullptr)
{
    ERRP_SET(&ctx->err, code, "%s", text ? text : verr2str(code));
    return code;
}

// ---- the handle glue of the engines ----

// A range in progress ends once its session's client has gone, instead of
// reading on for nobody.
int32_t hash_read(void *f, void *buf, uint32_t len, uint64_t off)
{
    auto *src = static_cast<qd_job_source *>(f);
    if (ctx_session_ending(src->ctx)) {
        src->ended = true;
        return -1;
    }
    if (off > (uint64_t)INT64_MAX) return -1;
    return vf_pread(src->h, buf, len, (int64_t)off);
}

int32_t count_read(void *f, void *buf, uint32_t len, int64_t off)
{
    auto *src = static_cast<qd_job_source *>(f);
    if (ctx_session_ending(src->ctx)) {
        src->ended = true;
        return -1;
    }
    return vf_pread(src->h, buf, len, off);
}

void source_error(void *f, errp *e)
{
    auto *src = static_cast<qd_job_source *>(f);
    if (src->ended)
        ERRP_SET(e, VERR_CANCELLED, "the session's connection ended");
    else
        vf_vperror(src->h, e);
}

int32_t handle_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    return vf_pread(static_cast<vf_handle *>(h), buf, len, off);
}

int32_t handle_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    return vf_pwrite(static_cast<vf_handle *>(h), buf, len, off);
}

void handle_error(void *h, errp *e)
{
    vf_vperror(static_cast<vf_handle *>(h), e);
}

const file_chain_ops CHAIN_OPS = {handle_pread, handle_pwrite, handle_error};

qd_jobs *jobs_of(qd_ctx *ctx)
{
    if (!ctx->jobs) ctx->jobs = static_cast<qd_jobs *>(os_malloc0(sizeof(qd_jobs)));
    return ctx->jobs;
}

// The session's file of a number given in a start text (hexadecimal).
vf_handle *file_of_text(qd_ctx *ctx, uint64_t fd, uint32_t *num)
{
    if (fd == 0 || fd > UINT32_MAX) return nullptr;
    vf_handle *h = vf_file_of(ctx, (int64_t)fd);
    if (h) *num = (uint32_t)fd;
    return h;
}

// A job's handle is still the one it started on.
bool still_open(qd_ctx *ctx, uint32_t fd, vf_handle *h)
{
    return fd && vf_file_of(ctx, fd) == h;
}

int32_t invalid_handle(qd_ctx *ctx)
{
    return fail(ctx, VERR_INVALID_HANDLE);
}

// The fields of a start text: four numbers, then (after the fourth tab) the
// saved text of an earlier run, possibly empty.
bool split_start(const char *text, std::string *head, const char **saved)
{
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        const char *tab = strchr(p, '\t');
        if (!tab) {
            if (i < 3) return false;
            head->assign(text);
            *saved = "";
            return true;
        }
        p = tab + 1;
    }
    head->assign(text, (size_t)(p - 1 - text));
    *saved = p;
    return true;
}

// Offset and length of a range text: the offset fits a signed 64-bit
// position and the length is not negative.
bool scan_range(const char *text, uint64_t *off, int32_t *len)
{
    std::string t(text);
    if (str_scanf_sep_val(t.data(), "\t", 0, "u64|int", off, len) != 2) return false;
    return *off <= (uint64_t)INT64_MAX && *len >= 0;
}

void trace_range(qd_ctx *ctx, const char *func, uint64_t off, uint32_t len, int32_t r)
{
    if (!qd_trace_begin(ctx, func, qd_trace_kind::normal, r)) return;
    qd_trace_head(ctx, "offset=%lld len=%u ", (long long)off, len);
    qd_trace_tail(ctx, " ret=%d err: %s\n", r, r ? errp_str(&ctx->err) : "");
}

// A text answer with its NUL.
int32_t answer(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen, const char *text)
{
    size_t n = strlen(text) + 1;
    if (!buf || (size_t)olen < n) return fail(ctx, VERR_BUFFER_OVERFLOW);
    memcpy(buf, text, n);
    *alen = (int32_t)n;
    return 0;
}

// keep_slot: a new job of the kind takes the old one's slot.
void close_hash(qd_ctx *ctx, qd_jobs *j, bool keep_slot = false)
{
    if (j->hash) {
        file_hash_close(j->hash);
        if (!keep_slot) give_job_slot(ctx->user);
    }
    j->hash = nullptr;
    j->hash_fd = 0;
    j->hash_h = nullptr;
}

void close_count(qd_ctx *ctx, qd_jobs *j, bool keep_slot = false)
{
    if (j->count) {
        file_bcount_close(j->count);
        if (!keep_slot) give_job_slot(ctx->user);
    }
    j->count = nullptr;
    j->count_fd = 0;
    j->count_h = nullptr;
}

// A new job of an account that already has its cap of them is refused;
// replacing the session's job of the same kind takes no new slot.
int32_t job_slot(qd_ctx *ctx, bool replaces)
{
    if (replaces || take_job_slot(ctx->user)) return 0;
    log_warn("ip=[%s] user=[%s] hash and count jobs at %d for the account", ctx->ip, ctx->user,
             QD_ENGINE_JOBS_PER_ACCOUNT);
    ERRP_SET(&ctx->err, VERR_RESOURCE_BUSY,
             "%d hash and count jobs of account [%s] are open already", QD_ENGINE_JOBS_PER_ACCOUNT,
             ctx->user);
    return VERR_RESOURCE_BUSY;
}

// The range of a job that a gone session ended, in the log.
void note_ended(qd_ctx *ctx, const qd_job_source &src, const char *what)
{
    if (src.ended) log_info("ip=[%s] %s range ended: the session's connection ended", ctx->ip, what);
}

// ---- hash ----

int32_t qhash_init(qd_ctx *ctx, const char *text)
{
    std::string head;
    const char *saved = "";
    uint64_t fd = 0;
    int32_t flags = 0, block = 0, parallel = 0;
    if (!split_start(text, &head, &saved) ||
        str_scanf_sep_val(head.data(), "\t", 0, "x64|int|int|int", &fd, &flags, &block,
                          &parallel) != 4 ||
        flags <= 0 || block <= 0 || (uint32_t)block > QD_JOB_BUF_MAX || parallel < 0)
        return fail(ctx, VERR_INVALID_PARAMETER);
    if ((uint32_t)flags & ~(uint32_t)FILE_HASH_ALL)
        return fail(ctx, VERR_NOT_SUPPORTED, UNSUPPORTED_HASH);
    uint32_t num = 0;
    vf_handle *h = file_of_text(ctx, fd, &num);
    if (!h) return invalid_handle(ctx);
    qd_jobs *j = jobs_of(ctx);
    if (!j) return fail(ctx, VERR_NO_MEMORY);
    thread_pool *pool = nullptr;
    if (parallel && !(pool = shared_hash_pool())) {
        log_error("thread_pool_init failed\n");
        return fail(ctx, VERR_NO_MEMORY);
    }
    if (int32_t r = job_slot(ctx, j->hash != nullptr)) return r;
    close_hash(ctx, j, true);
    j->hash_src = {h, ctx, false};
    file_hash_param p{};
    p.flags = (uint32_t)flags;
    p.file = &j->hash_src;
    uint64_t size = vf_size(h);
    p.file_size = size > (uint64_t)INT64_MAX ? 0 : (int64_t)size;
    p.read = hash_read;
    p.vperror = source_error;
    p.timeout = ctx->job_param ? ctx->job_param : QD_JOB_PARAM;
    p.block_size = (uint32_t)block;
    p.parallel = parallel ? 1 : 0;
    p.saved = saved;
    p.pool = pool;
    j->hash = file_hash_open(&p, &ctx->err);
    if (!j->hash) {
        give_job_slot(ctx->user);
        if (ctx->err.code == VERR_NOT_SUPPORTED)
            return fail(ctx, VERR_NOT_SUPPORTED, UNSUPPORTED_HASH);
        return ctx->err.code ? ctx->err.code : fail(ctx, VERR_GENERAL_FAILURE);
    }
    j->hash_fd = num;
    j->hash_flags = (uint32_t)flags;
    j->hash_h = h;
    log_debug("fd=0x%x flags=0x%x bs=%d parallel=%d", num, (uint32_t)flags, block, parallel);
    return 0;
}

int32_t qhash_cal(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    qd_jobs *j = ctx->jobs;
    if (!j || !j->hash) return fail(ctx, VERR_INVALID_PARAMETER, "no hash job");
    uint64_t off = 0;
    int32_t len = 0;
    if (!scan_range(text, &off, &len)) return fail(ctx, VERR_INVALID_PARAMETER);
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    if (!still_open(ctx, j->hash_fd, j->hash_h)) return invalid_handle(ctx);
    j->hash_src.ended = false;
    int32_t r = file_hash_cal_thread_pool(j->hash, off, (uint32_t)len);
    note_ended(ctx, j->hash_src, "hash");
    if (r == 0 && file_hash_get_ctx(j->hash, buf, (uint32_t)olen) < 0) {
        ERRP_SET(&ctx->err, VERR_BUFFER_OVERFLOW, "%s", verr2str(VERR_BUFFER_OVERFLOW));
        r = -1;
    }
    if (r < 0 && ctx->err.code == 0) ERRP_SET(&ctx->err, VERR_GENERAL_FAILURE, "hash failed");
    trace_range(ctx, "srv_qhash_cal", off, (uint32_t)len, r < 0 ? ctx->err.code : 0);
    if (r < 0) return ctx->err.code;
    *alen = (int32_t)strlen(buf) + 1;
    return 0;
}

int32_t qhash_get(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    qd_jobs *j = ctx->jobs;
    if (!j || !j->hash) return fail(ctx, VERR_INVALID_PARAMETER, "no hash job");
    uint32_t alg = 0;
    std::string t(text);
    if (str_scanf_sep_val(t.data(), "\t", 0, "u32", &alg) != 1 || alg == 0)
        return fail(ctx, VERR_INVALID_PARAMETER);
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    if (file_hash_final(j->hash, alg, buf, (uint32_t)olen) < 0) {
        if (ctx->err.code == 0)
            ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "hash 0x%x not enabled", alg);
        return ctx->err.code;
    }
    // crc32c travels big-endian, as its text form reads.
    if (alg & j->hash_flags & (uint32_t)FILE_HASH_CRC32C) {
        uint32_t v;
        memcpy(&v, buf, 4);
        mem_put_be32(buf, 0, v);
    }
    *alen = olen;
    return 0;
}

int32_t qhash_get2(qd_ctx *ctx, char *buf, int32_t olen, int32_t *alen)
{
    qd_jobs *j = ctx->jobs;
    if (!j || !j->hash) return fail(ctx, VERR_INVALID_PARAMETER, "no hash job");
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    if (file_hash_get_records(j->hash, buf, (uint32_t)olen) < 0) {
        memset(buf, 0, (size_t)olen);
        return fail(ctx, VERR_BUFFER_OVERFLOW);
    }
    *alen = olen;
    return 0;
}

// ---- byte count ----

int32_t bcount_init(qd_ctx *ctx, const char *text)
{
    std::string head;
    const char *saved = "";
    uint64_t fd = 0;
    int32_t unused = 0, rsize = 0, parallel = 0;
    if (!split_start(text, &head, &saved) ||
        str_scanf_sep_val(head.data(), "\t", 0, "x64|int|int|int", &fd, &unused, &rsize,
                          &parallel) != 4 ||
        rsize < 0 || (uint32_t)rsize > QD_JOB_BUF_MAX || parallel < 0)
        return fail(ctx, VERR_INVALID_PARAMETER);
    uint32_t num = 0;
    vf_handle *h = file_of_text(ctx, fd, &num);
    if (!h) return invalid_handle(ctx);
    qd_jobs *j = jobs_of(ctx);
    if (!j) return fail(ctx, VERR_NO_MEMORY);
    if (int32_t r = job_slot(ctx, j->count != nullptr)) return r;
    close_count(ctx, j, true);
    j->count_src = {h, ctx, false};
    file_bcount_param p{};
    p.handle = &j->count_src;
    p.pread = count_read;
    p.vperror = source_error;
    p.timeout_ms = ctx->job_param ? ctx->job_param : QD_JOB_PARAM;
    p.block_size = (uint32_t)rsize;
    p.use_pool = parallel ? 1 : 0;
    p.saved = saved[0] ? saved : nullptr;
    j->count = file_bcount_open(&p, &ctx->err);
    if (!j->count) {
        give_job_slot(ctx->user);
        return ctx->err.code ? ctx->err.code : fail(ctx, VERR_GENERAL_FAILURE);
    }
    j->count_fd = num;
    j->count_h = h;
    return 0;
}

int32_t bcount_cal(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    qd_jobs *j = ctx->jobs;
    if (!j || !j->count) return fail(ctx, VERR_INVALID_PARAMETER, "no byte count job");
    uint64_t off = 0;
    int32_t len = 0;
    if (!scan_range(text, &off, &len)) return fail(ctx, VERR_INVALID_PARAMETER);
    if (!buf || olen <= 0) return fail(ctx, VERR_BUFFER_OVERFLOW);
    if (!still_open(ctx, j->count_fd, j->count_h)) return invalid_handle(ctx);
    j->count_src.ended = false;
    int32_t r = file_bcount_cal_thread_pool(j->count, (int64_t)off, (uint32_t)len);
    note_ended(ctx, j->count_src, "byte count");
    if (r == 0 && file_bcount_get_text(j->count, buf, (uint32_t)olen) < 0) {
        ERRP_SET(&ctx->err, VERR_BUFFER_OVERFLOW, "%s", verr2str(VERR_BUFFER_OVERFLOW));
        r = -1;
    }
    if (r < 0 && ctx->err.code == 0) ERRP_SET(&ctx->err, VERR_GENERAL_FAILURE, "count failed");
    trace_range(ctx, "srv_bcount_cal", off, (uint32_t)len, r < 0 ? ctx->err.code : 0);
    if (r < 0) return ctx->err.code;
    *alen = (int32_t)strlen(buf) + 1;
    return 0;
}

// ---- pattern write ----

int32_t pwritex_start(qd_ctx *ctx, const char *text)
{
    uint64_t fd = 0;
    uint32_t fill = 0, chunk = 0;
    std::string t(text);
    int32_t r = 0;
    if (str_scanf_sep_val(t.data(), "\t", 0, "x64|u32|u32", &fd, &fill, &chunk) != 3 ||
        fill > (uint32_t)PWRITEX_FILL_RANDOM || chunk == 0 || chunk > QD_JOB_BUF_MAX) {
        r = fail(ctx, VERR_INVALID_PARAMETER);
    } else {
        uint32_t num = 0;
        vf_handle *h = file_of_text(ctx, fd, &num);
        qd_jobs *j = h ? jobs_of(ctx) : nullptr;
        if (!h) {
            r = invalid_handle(ctx);
        } else if (!j) {
            r = fail(ctx, VERR_NO_MEMORY);
        } else {
            j->pwx.pwrite = handle_pwrite;
            j->pwx.vperror = handle_error;
            j->pwx.err = &ctx->err;
            if (pwritex_init(&j->pwx, h, (int32_t)fill, chunk) < 0) {
                r = ctx->err.code ? ctx->err.code : fail(ctx, VERR_GENERAL_FAILURE);
                j->pwx_fd = 0;
            } else {
                j->pwx_fd = num;
            }
            j->pwx.err = nullptr;
        }
    }
    int32_t level = r ? LOG_LV_ERR : qd_trace_on(ctx) ? LOG_LV_DBG : LOG_LV_VERB;
    if (log2_enabled(level))
        log2_printf(nullptr, level, LOG_TAG, __FILE__, __LINE__, "srv_pwritex_init",
                    "ret=%d err: %s\n", r, r ? errp_str(&ctx->err) : "");
    return r;
}

int32_t pwritex_run(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen)
{
    qd_jobs *j = ctx->jobs;
    if (!j || !j->pwx_fd) return fail(ctx, VERR_INVALID_PARAMETER, "no pattern job");
    uint64_t off = 0;
    uint32_t len = 0;
    std::string t(text);
    if (str_scanf_sep_val(t.data(), "\t", 0, "u64|u32", &off, &len) != 2 ||
        off > (uint64_t)INT64_MAX)
        return fail(ctx, VERR_INVALID_PARAMETER);
    // The count must fit before anything is written.
    if (!buf || olen < 11) return fail(ctx, VERR_BUFFER_OVERFLOW);
    if (!check_write_allowed_2(ctx, &ctx->err)) return ctx->err.code;
    if (!still_open(ctx, j->pwx_fd, static_cast<vf_handle *>(j->pwx.handle)))
        return invalid_handle(ctx);
    j->pwx.err = &ctx->err;
    int64_t n = pwritex_exec(&j->pwx, len, (int64_t)off);
    j->pwx.err = nullptr;
    if (n < 0 && ctx->err.code == 0) ERRP_SET(&ctx->err, VERR_GENERAL_FAILURE, "write failed");
    trace_range(ctx, "srv_pwritex_exec", off, len, n < 0 ? ctx->err.code : 0);
    if (n < 0) return ctx->err.code;
    char num[16];
    snprintf(num, sizeof num, "%u", (uint32_t)n);
    return answer(ctx, buf, olen, alen, num);
}

// ---- chained I/O ----

int32_t chain(qd_ctx *ctx, bool write, int64_t fd, const void *data, size_t dlen, char *buf,
              int32_t olen, int32_t *alen)
{
    vf_handle *h = vf_file_of(ctx, fd);
    int32_t r;
    if (write && !check_write_allowed_2(ctx, &ctx->err)) {
        r = -1;
    } else if (!h) {
        r = invalid_handle(ctx);
    } else if (dlen > UINT32_MAX || !buf) {
        r = fail(ctx, dlen > UINT32_MAX ? VERR_INVALID_PARAMETER : VERR_BUFFER_OVERFLOW);
    } else {
        r = write ? file_chain_cpwrite_buf(h, &CHAIN_OPS, data, (uint32_t)dlen, buf, (uint32_t)olen,
                                           &ctx->err)
                  : file_chain_cpread_buf(h, &CHAIN_OPS, data, (uint32_t)dlen, buf, (uint32_t)olen,
                                          &ctx->err);
    }
    if (r < 0 && ctx->err.code == 0)
        ERRP_SET(&ctx->err, VERR_GENERAL_FAILURE, "chained I/O failed");
    if (qd_trace_begin(ctx, write ? "srv_chain_write" : "srv_chain_read", qd_trace_kind::normal,
                       r < 0 ? ctx->err.code : 0)) {
        qd_trace_head(ctx, "fd=0x%zx len=%zu ", (size_t)fd, dlen);
        qd_trace_tail(ctx, " ret=%zd err: %s\n", (ssize_t)r, r < 0 ? errp_str(&ctx->err) : "");
    }
    if (r < 0) return ctx->err.code;
    *alen = r;
    return 0;
}

} // namespace

bool qd_ioctl2_is_job(int32_t cmd)
{
    switch (cmd) {
    case YXD_IOCTL2_QHASH_INIT:
    case YXD_IOCTL2_QHASH_CAL:
    case YXD_IOCTL2_QHASH_GET:
    case YXD_IOCTL2_BCOUNT_INIT:
    case YXD_IOCTL2_BCOUNT_CAL:
    case YXD_IOCTL2_PWRITEX_EXEC:
    case YXD_IOCTL2_PWRITEX_INIT:
    case YXD_IOCTL2_GET_CAPS:
    case YXD_IOCTL2_QHASH_GET2:
    case YXD_IOCTL2_CHAIN_READ:
    case YXD_IOCTL2_CHAIN_WRITE:
        return true;
    default:
        return false;
    }
}

int32_t qd_ioctl2_job(qd_ctx *ctx, int32_t cmd, int64_t fd, const char *text, const void *data,
                      size_t dlen, char *buf, int32_t olen, int32_t *alen)
{
    *alen = 0;
    switch (cmd) {
    case YXD_IOCTL2_QHASH_INIT:
        return qhash_init(ctx, text);
    case YXD_IOCTL2_QHASH_CAL:
        return qhash_cal(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_QHASH_GET:
        return qhash_get(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_QHASH_GET2:
        return qhash_get2(ctx, buf, olen, alen);
    case YXD_IOCTL2_BCOUNT_INIT:
        return bcount_init(ctx, text);
    case YXD_IOCTL2_BCOUNT_CAL:
        return bcount_cal(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_PWRITEX_INIT:
        return pwritex_start(ctx, text);
    case YXD_IOCTL2_PWRITEX_EXEC:
        return pwritex_run(ctx, text, buf, olen, alen);
    case YXD_IOCTL2_GET_CAPS:
        return answer(ctx, buf, olen, alen, CAPS);
    case YXD_IOCTL2_CHAIN_READ:
        return chain(ctx, false, fd, data, dlen, buf, olen, alen);
    case YXD_IOCTL2_CHAIN_WRITE:
        return chain(ctx, true, fd, data, dlen, buf, olen, alen);
    default:
        return fail(ctx, VERR_NOT_SUPPORTED);
    }
}

void qd_ioctl2_jobs_free(qd_ctx *ctx)
{
    qd_jobs *j = ctx ? ctx->jobs : nullptr;
    if (!j) return;
    close_hash(ctx, j);
    close_count(ctx, j);
    pwritex_free(&j->pwx);
    os_free(j);
    ctx->jobs = nullptr;
}

void qd_ioctl2_jobs_exit()
{
    std::lock_guard<std::mutex> g(g_pool_mu);
    if (g_hash_pool) thread_ctx_exit(g_hash_pool);
    g_hash_pool = nullptr;
}
