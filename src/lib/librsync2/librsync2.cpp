// Contexts, workers and the queue plumbing shared by the three jobs.
#include "librsync2/librsync2.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>

#include "librsync2/rsync2_job.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/cmder.h"

namespace
{

constexpr int32_t PUSH_SLICE_MS = 500;
constexpr int32_t PUSH_LIMIT_MS = 60000;
constexpr int32_t STOP_WAIT_MS = 20000;
// Queued blocks per queue: enough to keep both sides busy, never a whole
// signature or delta.
constexpr uint32_t QUEUE_BLOCKS = 4;

// librsync's trace lines go into our log.
void rsync_trace_to_log(rs_loglevel level, const char *msg)
{
    (void)level;
    log2_printf(nullptr, LOG_LV_ERR, "rsync_a", "src/lib/librsync/trace", 0, __func__, "%s", msg);
}

void body_proc(void *arg)
{
    auto *j = static_cast<rsync2_job *>(arg);
    switch (j->kind) {
    case RSYNC2_SIG: cmd_sig_file_func(j); break;
    case RSYNC2_DELTA: cmd_delta_func(j); break;
    default: cmd_patch_func(j); break;
    }
    job_end(j);
}

void job_free(rsync2_job *j)
{
    if (j->worker) cmder_exit(j->worker);
    // No body runs any more: what an interrupted run left is ours.
    if (j->file) os_file_close(j->file);
    if (j->tmp) os_file_close(j->tmp);
    if (j->retired) os_file_close(j->retired);
    if ((j->orphan || j->open) && !j->tmp_path.empty()) unlink(j->tmp_path.c_str());
    qbuf_exit(j->in);
    qbuf_exit(j->out);
    os_free(j->b_in);
    os_free(j->b_out);
    os_free(j->b_file);
    delete j;
}

} // namespace

struct rsync2_ctx {
    std::atomic<int32_t> refs{1};
    std::mutex lock;
    int32_t bs = 0;
    int32_t strong_len = 0;
    rsync2_job *jobs[3] = {};
};

void job_perror(errp *e, int32_t eno, const char *what)
{
    ERRP_SET(e, os_verr_get(eno), "%s: %s", what, strerror(eno));
}

void job_fail(rsync2_job *j, int32_t code, const char *fmt, ...)
{
    if (j->state.load() == JOB_FAILED) return;
    va_list ap;
    va_start(ap, fmt);
    errp_vset(&j->err, __FILE__, __LINE__, __func__, code ? code : VERR_GENERAL_FAILURE, fmt, ap);
    va_end(ap);
    log_error("%s job: %s", j->name, j->err.msg);
    j->state.store(JOB_FAILED);
    if (j->out) job_queue_end(j->out);
}

void job_queue_end(qbuf *q)
{
    // The flag first: a reader that takes the empty block then sees the end.
    qbuf_set_eof(q);
    qbuf_write_timeout(q, "", 0, 0);
}

int32_t job_take(qbuf *q, void *buf, uint32_t size, int32_t wait_ms)
{
    return qbuf_mread_wait2(q, buf, size, qbuf_is_end(q) ? 0 : wait_ms);
}

int32_t job_start(rsync2_job *j, errp *e)
{
    {
        std::lock_guard<std::mutex> g(j->mu);
        j->running = true;
        j->open = true;
    }
    if (cmder_post_func(j->worker, j->name, body_proc, j) != 0) {
        log_error("cmder_post_msg3 failed");
        std::lock_guard<std::mutex> g(j->mu);
        j->running = false;
        j->open = false;
        if (j->file) os_file_close(j->file);
        if (j->tmp) os_file_close(j->tmp);
        j->file = j->tmp = nullptr;
        if (!j->tmp_path.empty()) unlink(j->tmp_path.c_str());
        j->tmp_path.clear();
        ERRP_SET(e, VERR_GENERAL_FAILURE, "%s job did not start", j->name);
        return VERR_GENERAL_FAILURE;
    }
    return 0;
}

void job_end(rsync2_job *j)
{
    std::lock_guard<std::mutex> g(j->mu);
    const bool keep_basis = j->kind == RSYNC2_PATCH && j->state.load() == JOB_DONE && !j->orphan;
    if (j->file && !keep_basis) {
        os_file_close(j->file);
        j->file = nullptr;
    }
    if (j->tmp) os_file_close(j->tmp);
    j->tmp = nullptr;
    if (j->orphan) {
        if (!j->tmp_path.empty()) unlink(j->tmp_path.c_str());
        j->orphan = false;
    }
    j->running = false;
    j->cv.notify_all();
}

namespace
{

void close_retired(void *arg)
{
    auto *j = static_cast<rsync2_job *>(arg);
    os_file *f;
    {
        std::lock_guard<std::mutex> g(j->mu);
        f = j->retired;
        j->retired = nullptr;
    }
    if (f) os_file_close(f);
}

} // namespace

void job_retire_basis(rsync2_job *j, os_file *basis)
{
    os_file *older;
    {
        std::lock_guard<std::mutex> g(j->mu);
        older = j->retired;
        j->retired = basis;
    }
    if (older) os_file_close(older);
    if (cmder_post_func(j->worker, "basis_close", close_retired, j) != 0) close_retired(j);
}

int32_t job_push(rsync2_job *j, qbuf *q, const uint8_t *p, size_t len, bool worker, errp *e)
{
    uint64_t start = os_clock_ms();
    while (len) {
        uint32_t n = len > j->bs ? j->bs : (uint32_t)len;
        int32_t r = qbuf_write_timeout(q, p, n, PUSH_SLICE_MS);
        if (r == 0) {
            p += n;
            len -= n;
            start = os_clock_ms();
            continue;
        }
        if (j->stop.load()) {
            ERRP_SET(e, VERR_GENERAL_FAILURE, "%s job stopped", j->name);
            return VERR_GENERAL_FAILURE;
        }
        int32_t st = j->state.load();
        if (!worker && (st == JOB_FAILED || st == JOB_DONE)) {
            // Nobody takes the bytes any more.
            if (st == JOB_FAILED) {
                errp_copy_from(e, &j->err);
                return j->err.code;
            }
            ERRP_SET(e, VERR_INVALID_PARAMETER, "%s job already complete", j->name);
            return VERR_INVALID_PARAMETER;
        }
        if (r == -2 && os_clock_ms() - start < (uint64_t)PUSH_LIMIT_MS) continue;
        log_error("qbuf_write_timeout len=%u failed: %d", n, r);
        ERRP_SET(e, r == -2 ? VERR_TIMEOUT : VERR_GENERAL_FAILURE, "%s",
                 verr2str(r == -2 ? VERR_TIMEOUT : VERR_GENERAL_FAILURE));
        return e->code;
    }
    return 0;
}

int32_t job_read(rsync2_job *j, void *buf, uint32_t size, int32_t wait_ms, errp *e)
{
    if (size < j->bs) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "olen=%u below bs=%u", size, j->bs);
        return VERR_INVALID_PARAMETER;
    }
    if (j->state.load() == JOB_FAILED) {
        errp_copy_from(e, &j->err);
        return j->err.code;
    }
    int32_t n = job_take(j->out, buf, size, wait_ms);
    if (n > 0) return n;
    if (qbuf_is_end(j->out)) {
        if (j->state.load() == JOB_FAILED) {
            errp_copy_from(e, &j->err);
            return j->err.code;
        }
        return 0;
    }
    ERRP_SET(e, VERR_TRY_AGAIN, "%s", verr2str(VERR_TRY_AGAIN));
    return VERR_TRY_AGAIN;
}

int32_t job_stop_wait(rsync2_job *j, errp *e)
{
    j->stop.store(true);
    std::unique_lock<std::mutex> g(j->mu);
    j->open = false;
    if (!j->cv.wait_for(g, std::chrono::milliseconds(STOP_WAIT_MS), [j] { return !j->running; })) {
        log_error("cmder_wait_idle timeout after %d ms", STOP_WAIT_MS);
        j->orphan = true;
        ERRP_SET(e, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        return VERR_TIMEOUT;
    }
    return 0;
}

// Resets a job for a new run: refused while one is open or still ending.
int32_t job_reset(rsync2_job *j, errp *e)
{
    std::lock_guard<std::mutex> g(j->mu);
    if (j->open || j->running) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "a %s job is already open", j->name);
        return VERR_INVALID_PARAMETER;
    }
    if (j->in) qbuf_clear(j->in);
    if (j->out) qbuf_clear(j->out);
    j->stop.store(false);
    j->state.store(JOB_RUNNING);
    errp_reset(&j->err);
    j->orphan = false;
    j->target.clear();
    j->tmp_path.clear();
    j->block_len = 0;
    return 0;
}

int32_t job_open(rsync2_job *j, os_file *f, errp *e)
{
    int32_t r = job_reset(j, e);
    if (r < 0) {
        os_file_close(f);
        return r;
    }
    j->file = f;
    return 0;
}

int32_t job_check_open(rsync2_job *j, errp *e)
{
    std::lock_guard<std::mutex> g(j->mu);
    if (j->open) return 0;
    ERRP_SET(e, VERR_INVALID_PARAMETER, "no %s job is open", j->name);
    return VERR_INVALID_PARAMETER;
}

int32_t job_write(rsync2_job *j, const void *data, uint32_t len, const char *input, errp *e)
{
    int32_t r = job_check_open(j, e);
    if (r < 0) return r;
    if (j->state.load() == JOB_FAILED) {
        errp_copy_from(e, &j->err);
        return j->err.code;
    }
    if (len == 0) {
        job_queue_end(j->in);
        return 0;
    }
    if (qbuf_is_eof(j->in)) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s has already ended", input);
        return VERR_INVALID_PARAMETER;
    }
    r = job_push(j, j->in, static_cast<const uint8_t *>(data), len, false, e);
    if (r < 0) log_error("rsync2_%s_write len=%u ret=%d", j->name, len, r);
    return r;
}

rsync2_ctx *rsync2_init(const rsync2_settings *set, errp *e)
{
    static std::once_flag trace_once;
    std::call_once(trace_once, [] {
        rs_trace_set_level(RS_LOG_WARNING);
        rs_trace_to(rsync_trace_to_log);
    });
    if (!set || set->bs <= 0 || set->bs > RSYNC2_BS_MAX) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "bs=%d out of 1..%d", set ? set->bs : 0, RSYNC2_BS_MAX);
        return nullptr;
    }
    rs_magic_number magic = (rs_magic_number)0;
    size_t block_len = RS_DEFAULT_BLOCK_LEN;
    size_t strong = set->strong_len < 0 ? SIZE_MAX : (size_t)set->strong_len;
    if (set->strong_len <= 0 || rs_sig_args(0, &magic, &block_len, &strong) != RS_DONE) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "strong_len=%d refused", set->strong_len);
        return nullptr;
    }
    auto *c = new (std::nothrow) rsync2_ctx;
    if (!c) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    c->bs = set->bs;
    c->strong_len = set->strong_len;
    static const char *const names[3] = {"sig_cmder", "delta_cmder", "patch_cmder"};
    static const char *const kinds[3] = {"signature", "delta", "patch"};
    bool ok = true;
    for (int32_t k = 0; k < 3 && ok; k++) {
        auto *j = new (std::nothrow) rsync2_job;
        if (!j) {
            ok = false;
            break;
        }
        c->jobs[k] = j;
        j->owner = c;
        j->kind = k;
        j->name = kinds[k];
        j->bs = (uint32_t)set->bs;
        j->strong_len = set->strong_len;
        uint32_t qmax = j->bs * QUEUE_BLOCKS;
        if (k != RSYNC2_SIG) ok = ok && (j->in = qbuf_init(qmax)) != nullptr;
        if (k != RSYNC2_PATCH) ok = ok && (j->out = qbuf_init(qmax)) != nullptr;
        ok = ok && (j->b_in = static_cast<uint8_t *>(os_malloc(j->bs))) != nullptr;
        ok = ok && (j->b_out = static_cast<uint8_t *>(os_malloc(j->bs))) != nullptr;
        if (k == RSYNC2_DELTA) ok = ok && (j->b_file = static_cast<uint8_t *>(os_malloc(j->bs))) != nullptr;
        if (!ok) break;
        cmder_param p{};
        p.user_data = j;
        p.timer_interval_ms = 1000;
        p.name = names[k];
        j->worker = cmder_init(&p);
        ok = j->worker && cmder_init_check(j->worker) == 0;
    }
    if (!ok) {
        log_error("rsync_sig_init strong_len=%d bs=%d failed", set->strong_len, set->bs);
        ERRP_SET(e, VERR_GENERAL_FAILURE, "rsync_sig_init strong_len=%d bs=%d failed",
                 set->strong_len, set->bs);
        for (rsync2_job *j : c->jobs)
            if (j) job_free(j);
        delete c;
        return nullptr;
    }
    return c;
}

rsync2_ctx *rsync2_ref(rsync2_ctx *c)
{
    if (c) c->refs.fetch_add(1);
    return c;
}

void rsync2_exit(rsync2_ctx *c)
{
    if (!c || c->refs.fetch_sub(1) != 1) return;
    for (rsync2_job *j : c->jobs) {
        if (!j) continue;
        // Every blocking step of a body ends on the stop flag; cmder_exit
        // then waits for the body, so nothing is freed under it.
        j->stop.store(true);
        job_free(j);
    }
    delete c;
}

void rsync2_lock(rsync2_ctx *c)
{
    c->lock.lock();
}

void rsync2_unlock(rsync2_ctx *c)
{
    c->lock.unlock();
}

int32_t rsync2_bs(const rsync2_ctx *c)
{
    return c->bs;
}

rsync2_job *rsync2_sig_job(rsync2_ctx *c)
{
    return c->jobs[RSYNC2_SIG];
}

rsync2_job *rsync2_delta_job(rsync2_ctx *c)
{
    return c->jobs[RSYNC2_DELTA];
}

rsync2_job *rsync2_patch_job(rsync2_ctx *c)
{
    return c->jobs[RSYNC2_PATCH];
}
