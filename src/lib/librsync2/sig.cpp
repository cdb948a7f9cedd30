// The signature job: the file read in bs pieces, its signature queued for
// the client.
#include <cerrno>

#include "librsync2/rsync2_job.h"
#include "libpal/log/log2.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"

void cmd_sig_file_func(rsync2_job *j)
{
    rs_job_t *job = rs_sig_begin((size_t)j->block_len, (size_t)j->strong_len, (rs_magic_number)0);
    if (!job) {
        job_fail(j, VERR_NO_MEMORY, "rs_sig_begin failed");
        return;
    }
    rs_buffers_t b{};
    bool eof = false;
    while (!j->stop.load()) {
        if (b.avail_in == 0 && !eof) {
            int32_t n = os_file_read(j->file, j->b_in, j->bs);
            if (n < 0) {
                int eno = errno;
                log_error("ctx->read_func len=%u eno=%d", j->bs, eno);
                errp e{};
                job_perror(&e, eno, "read");
                job_fail(j, e.code, "%s", e.msg);
                break;
            }
            eof = n == 0;
            b.next_in = reinterpret_cast<char *>(j->b_in);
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
                if (!j->stop.load()) job_fail(j, e.code, "qbuf_write len=%zu error", made);
                break;
            }
        }
        if (r == RS_DONE) {
            j->state.store(JOB_DONE);
            job_queue_end(j->out);
            break;
        }
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            job_fail(j, VERR_GENERAL_FAILURE, "rs_job_iter (sig) avail_out=%zu eof_in=%d failed: %d",
                     b.avail_out, b.eof_in, (int)r);
            break;
        }
    }
    rs_job_free(job);
}

int32_t rsync_sig_open(rsync2_job *j, os_file *f, int32_t block_len, errp *e)
{
    if (block_len <= 0 || block_len > RSYNC2_BLOCK_LEN_MAX) {
        log_error("invalid block_len=%d", block_len);
        ERRP_SET(e, VERR_INVALID_PARAMETER, "invalid block_len=%d", block_len);
        os_file_close(f);
        return VERR_INVALID_PARAMETER;
    }
    int32_t r = job_open(j, f, e);
    if (r < 0) return r;
    j->block_len = block_len;
    return job_start(j, e);
}

int32_t rsync_sig_read(rsync2_job *j, void *buf, uint32_t size, errp *e)
{
    return job_read(j, buf, size, 100, e);
}

int32_t rsync_sig_close(rsync2_job *j, errp *e)
{
    return job_stop_wait(j, e);
}
