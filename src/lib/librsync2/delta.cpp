// The delta job: the client's signature loaded from the input queue, then
// the file read against it and the delta queued for the client.
#include <cerrno>
#include <cstring>

#include "librsync2/rsync2_job.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"

namespace
{

constexpr int32_t QUEUE_WAIT_MS = 500;
constexpr int32_t EOF_RETRIES = 16;

// The head of a librsync signature stream (big-endian u32 each): its magic,
// the block length the client chose, the strong sum's length.
enum : uint32_t {
    SIG_MAGIC = 0,
    SIG_BLOCK_LEN = 4,
    SIG_STRONG_LEN = 8,
    SIG_HEAD_SIZE = 12,
};

// Phase 0: the signature set, hashed. NULL when the run ended.
rs_signature_t *load_signature(rsync2_job *j)
{
    rs_signature_t *sums = nullptr;
    rs_job_t *job = rs_loadsig_begin(&sums);
    if (!job) {
        job_fail(j, VERR_NO_MEMORY, "rs_loadsig_begin failed");
        return nullptr;
    }
    rs_buffers_t b{};
    uint8_t head[SIG_HEAD_SIZE];
    size_t head_len = 0;
    bool ended = false, ok = false;
    for (;;) {
        if (b.avail_in == 0 && !ended) {
            int32_t n = job_take(j->in, j->b_in, j->bs, QUEUE_WAIT_MS);
            if (n < 0) {
                job_fail(j, VERR_GENERAL_FAILURE, "qbuf_mread_wait2 len=%u failed: %d", j->bs, n);
                break;
            }
            if (j->stop.load()) break;
            if (n == 0 && !qbuf_is_end(j->in)) continue;
            // The header's block length is the client's: it must be one we
            // would make ourselves.
            for (int32_t i = 0; i < n && head_len < sizeof head; i++)
                head[head_len++] = j->b_in[i];
            if (head_len >= SIG_BLOCK_LEN + 4) {
                uint32_t bl = mem_get_be32(head, SIG_BLOCK_LEN);
                if (bl == 0 || bl > (uint32_t)RSYNC2_BLOCK_LEN_MAX) {
                    job_fail(j, VERR_INVALID_PARAMETER, "invalid block_len=%u in the signature", bl);
                    break;
                }
            }
            ended = n == 0;
            b.next_in = reinterpret_cast<char *>(j->b_in);
            b.avail_in = (size_t)n;
            b.eof_in = ended;
        }
        b.next_out = nullptr;
        b.avail_out = 0;
        rs_result r = rs_job_iter(job, &b);
        if (r == RS_DONE) {
            ok = true;
            break;
        }
        if (r == RS_BLOCKED && ended && b.avail_in == 0) {
            job_fail(j, VERR_INVALID_PARAMETER, "rs_job_iter (load) failed: %d (truncated signature)",
                     (int)r);
            break;
        }
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            job_fail(j, VERR_INVALID_PARAMETER, "rs_job_iter (load) failed: %d", (int)r);
            break;
        }
    }
    rs_job_free(job);
    if (ok) {
        rs_result r = rs_build_hash_table(sums);
        if (r == RS_DONE) return sums;
        job_fail(j, VERR_GENERAL_FAILURE, "rs_build_hash_table failed: %d", (int)r);
    }
    if (sums) rs_free_sumset(sums);
    return nullptr;
}

} // namespace

void cmd_delta_func(rsync2_job *j)
{
    rs_signature_t *sums = load_signature(j);
    if (!sums) return;
    rs_job_t *job = rs_delta_begin(sums);
    if (!job) {
        rs_free_sumset(sums);
        job_fail(j, VERR_NO_MEMORY, "rs_delta_begin failed");
        return;
    }
    rs_buffers_t b{};
    bool eof = false;
    int32_t blocked = 0;
    while (!j->stop.load()) {
        if (b.avail_in == 0 && !eof) {
            int32_t n = os_file_read(j->file, j->b_file, j->bs);
            if (n < 0) {
                int eno = errno;
                log_error("read_func len=%u failed: %d", j->bs, eno);
                errp e{};
                job_perror(&e, eno, "read");
                job_fail(j, e.code, "%s", e.msg);
                break;
            }
            eof = n == 0;
            b.next_in = reinterpret_cast<char *>(j->b_file);
            b.avail_in = (size_t)n;
            b.eof_in = eof;
        }
        b.next_out = reinterpret_cast<char *>(j->b_out);
        b.avail_out = j->bs;
        rs_result r = rs_job_iter(job, &b);
        size_t made = j->bs - b.avail_out;
        if (made) {
            errp e{};
            if (job_push(j, j->out, j->b_out, made, true, &e) < 0) {
                if (!j->stop.load()) job_fail(j, e.code, "qbuf_write_timeout len=%zu failed: %d", made, e.code);
                break;
            }
        }
        if (r == RS_DONE) {
            j->state.store(JOB_DONE);
            job_queue_end(j->out);
            break;
        }
        if (r == RS_BLOCKED && eof && b.avail_in == 0 && made == 0) {
            if (++blocked > EOF_RETRIES) {
                job_fail(j, VERR_GENERAL_FAILURE, "rs_job_iter (delta) blocked at EOF");
                break;
            }
            continue;
        }
        blocked = 0;
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            job_fail(j, VERR_GENERAL_FAILURE, "rs_job_iter (delta) failed: %d", (int)r);
            break;
        }
    }
    rs_job_free(job);
    rs_free_sumset(sums);
}

int32_t rsync_delta_open(rsync2_job *j, os_file *f, errp *e)
{
    int32_t r = job_open(j, f, e);
    return r < 0 ? r : job_start(j, e);
}

int32_t rsync_delta_write(rsync2_job *j, const void *data, uint32_t len, errp *e)
{
    return job_write(j, data, len, "the signature", e);
}

int32_t rsync_delta_read(rsync2_job *j, void *buf, uint32_t size, errp *e)
{
    return job_read(j, buf, size, 100, e);
}

int32_t rsync_delta_close(rsync2_job *j, errp *e)
{
    return job_stop_wait(j, e);
}
