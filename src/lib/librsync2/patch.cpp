// The patch job: the client's delta from the input queue applied to the
// basis file, written to the temporary file.
//
// librsync fills a small output window (copies from the basis are read
// straight into it), which is written out before the next round, so each
// round's bytes go to the file while they are still in the processor's
// cache, whatever block size the client chose. The window ends on a page
// boundary of the file: once a round's bytes leave the output off a page
// boundary (a literal of any length does), every later write would
// otherwise begin and end inside a page, and the page cache pays for each
// such page twice. A finished run leaves the
// basis open; the close puts the new file in place first and then hands
// the basis to the worker to close, so the release of the old file's pages
// and blocks (the basis is the old target) runs after the reply instead of
// inside the rename. While the new file is written, a helper thread starts
// the write-back of what is complete: replacing a file by rename makes the
// file system start the write-back of the new one's pending blocks at that
// moment, which for a large file would otherwise be done all at once
// inside the close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "librsync2/rsync2_job.h"
#include "libpal/log/log2.h"
#include "libpal/memory/qbuf.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"

namespace
{

constexpr int32_t QUEUE_WAIT_MS = 500;
constexpr uint32_t OUT_WINDOW = 64 * 1024;
constexpr uint32_t FILE_PAGE = 4096;
// Write-back is started for every this many bytes the worker completes.
constexpr int64_t FLUSH_STEP = 8 << 20;

// Starts the write-back of a file's completed ranges on a thread of its
// own, behind the writer. Without a descriptor or a thread it does nothing.
class flush_behind
{
  public:
    explicit flush_behind(int fd) : fd_(fd)
    {
        if (fd_ < 0) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            fd_ = -1;
        }
    }
    ~flush_behind()
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    flush_behind(const flush_behind &) = delete;
    flush_behind &operator=(const flush_behind &) = delete;
    // The file is complete up to end.
    void written(int64_t end)
    {
        if (fd_ < 0 || end - told_ < FLUSH_STEP) return;
        told_ = end;
        {
            std::lock_guard<std::mutex> g(mu_);
            ready_ = end;
        }
        cv_.notify_one();
    }

  private:
    void run()
    {
        int64_t done = 0;
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return stop_ || ready_ > done; });
            if (stop_) return;
            const int64_t end = ready_;
            g.unlock();
            // Only a hint: a failure shows in the writes that follow.
            (void)sync_file_range(fd_, done, end - done, SYNC_FILE_RANGE_WRITE);
            done = end;
            g.lock();
        }
    }
    int fd_;
    int64_t told_ = 0; // the writer's side
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t ready_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The basis reader: librsync hands a buffer of *len bytes; a short read at
// the end of the basis shortens *len.
rs_result patch_copy_cb(void *opaque, rs_long_t pos, size_t *len, void **buf)
{
    auto *j = static_cast<rsync2_job *>(opaque);
    if (pos < 0 || *len > 0x7fffffff) return RS_IO_ERROR;
    int32_t n = os_file_pread(j->file, *buf, (uint32_t)*len, (int64_t)pos);
    if (n <= 0) {
        log_error("pread_func offset=%lld len=%zu failed", (long long)pos, *len);
        return RS_IO_ERROR;
    }
    *len = (size_t)n;
    return RS_DONE;
}

} // namespace

void cmd_patch_func(rsync2_job *j)
{
    rs_job_t *job = rs_patch_begin(patch_copy_cb, j);
    if (!job) {
        job_fail(j, VERR_NO_MEMORY, "rs_patch_begin failed");
        return;
    }
    rs_buffers_t b{};
    bool ended = false;
    int64_t off = 0;
    flush_behind flusher(os_file_fd(j->tmp));
    for (;;) {
        if (b.avail_in == 0 && !ended) {
            int32_t n = job_take(j->in, j->b_in, j->bs, QUEUE_WAIT_MS);
            if (n < 0) {
                job_fail(j, VERR_GENERAL_FAILURE, "qbuf_mread_wait2 len=%u error: %d", j->bs, n);
                break;
            }
            if (j->stop.load()) break;
            if (n == 0 && !qbuf_is_end(j->in)) continue;
            ended = n == 0;
            b.next_in = reinterpret_cast<char *>(j->b_in);
            b.avail_in = (size_t)n;
            b.eof_in = ended;
        }
        const uint32_t window = std::min(OUT_WINDOW - (uint32_t)(off % FILE_PAGE), j->bs);
        b.next_out = reinterpret_cast<char *>(j->b_out);
        b.avail_out = window;
        rs_result r = rs_job_iter(job, &b);
        size_t made = window - b.avail_out;
        if (made) {
            int32_t w = os_file_pwrit(j->tmp, j->b_out, (uint32_t)made, off);
            if (w != (int32_t)made) {
                int eno = w < 0 ? errno : ENOSPC;
                log_error("write_func offset=%lld len=%zu failed: %d", (long long)off, made, w);
                errp e{};
                job_perror(&e, eno, "write");
                job_fail(j, e.code, "%s", e.msg);
                break;
            }
            off += (int64_t)made;
            flusher.written(off);
        }
        if (r == RS_DONE) {
            j->state.store(JOB_DONE);
            break;
        }
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            job_fail(j, VERR_INVALID_PARAMETER, "rs_job_iter failed: %d", (int)r);
            break;
        }
        if (r == RS_BLOCKED && ended && b.avail_in == 0 && made == 0) {
            job_fail(j, VERR_INVALID_PARAMETER, "EOF reached but patch job not done: %d", (int)r);
            break;
        }
    }
    rs_job_free(job);
}

int32_t rsync_patch_open(rsync2_job *j, os_file *basis, os_file *tmp, const char *target,
                         const char *tmp_path, errp *e, int dir)
{
    os_unique_fd held(dir);
    int32_t r = job_open(j, basis, e);
    if (r < 0) {
        os_file_close(tmp);
        unlink(tmp_path);
        return r;
    }
    j->dir = std::move(held);
    j->tmp = tmp;
    j->target = target;
    j->tmp_path.set(tmp_path);
    return job_start(j, e);
}

int32_t rsync_patch_write(rsync2_job *j, const void *data, uint32_t len, errp *e)
{
    return job_write(j, data, len, "the delta", e);
}

int32_t rsync_patch_close(rsync2_job *j, const os_file_setstat *st, errp *e)
{
    int32_t r = job_check_open(j, e);
    if (r < 0) return r;
    // A complete delta lets the worker finish on its own; anything else is
    // stopped.
    bool finished = j->state.load() == JOB_DONE;
    if (!finished && qbuf_is_eof(j->in) && j->state.load() == JOB_RUNNING) {
        std::unique_lock<std::mutex> g(j->mu);
        j->cv.wait_for(g, std::chrono::milliseconds(20000), [j] { return !j->running; });
    }
    r = job_stop_wait(j, e);
    if (r < 0) return r; // the worker removes the temporary file when it ends
    // Registered until it is in place or removed.
    rsync2_tmp_path tmp_path(std::move(j->tmp_path));
    std::string tmp = tmp_path.c_str(), target = j->target;
    int32_t state = j->state.load();
    os_file_ptr basis;
    {
        std::lock_guard<std::mutex> g(j->mu);
        basis.reset(j->file);
        j->file = nullptr;
    }
    if (state != JOB_DONE) {
        unlink(tmp.c_str());
        if (state == JOB_FAILED) {
            errp_copy_from(e, &j->err);
            return j->err.code;
        }
        ERRP_SET(e, VERR_GENERAL_FAILURE, "patch incomplete");
        return VERR_GENERAL_FAILURE;
    }
    // The new file keeps what the old one had, unless told otherwise; the
    // temporary name is set as it stands, never what a link there leads to.
    struct stat old{};
    int got = j->dir ? lstat(target.c_str(), &old) : stat(target.c_str(), &old);
    if (got == 0) {
        if (lchown(tmp.c_str(), old.st_uid, old.st_gid) < 0 ||
            fchmodat(AT_FDCWD, tmp.c_str(), old.st_mode & 07777, AT_SYMLINK_NOFOLLOW) < 0) {
            int eno = errno;
            unlink(tmp.c_str());
            job_perror(e, eno, "chmod");
            return e->code;
        }
    }
    if (os_rename(tmp.c_str(), target.c_str()) != 0) {
        int eno = errno;
        unlink(tmp.c_str());
        job_perror(e, eno, "rename");
        return e->code;
    }
    if (basis) job_retire_basis(j, basis.release());
    if (st && os_set_file_lstat(target.c_str(), st) != 0) {
        job_perror(e, errno, "set stat");
        return e->code;
    }
    return 0;
}
