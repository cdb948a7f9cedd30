// The job record shared by the signature, delta and patch files.
#pragma once

#include <librsync.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "librsync2/librsync2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/unique.h"

struct cmder;
struct qbuf;

enum : int32_t {
    RSYNC2_SIG = 0,
    RSYNC2_DELTA = 1,
    RSYNC2_PATCH = 2,
};

enum : int32_t {
    JOB_IDLE = 0,
    JOB_RUNNING = 1,
    JOB_DONE = 2,
    JOB_FAILED = 3,
};

// The path of a patch's temporary file, its file registered as in use while
// it is held (patch_tmp.cpp): a later patch on the same target, by any
// path, leaves it alone.
class rsync2_tmp_path
{
  public:
    rsync2_tmp_path() = default;
    ~rsync2_tmp_path();
    rsync2_tmp_path(rsync2_tmp_path &&o) noexcept;
    rsync2_tmp_path(const rsync2_tmp_path &) = delete;
    rsync2_tmp_path &operator=(const rsync2_tmp_path &) = delete;
    rsync2_tmp_path &operator=(rsync2_tmp_path &&) = delete;
    void set(const char *path);
    void clear();
    bool empty() const { return path_.empty(); }
    const char *c_str() const { return path_.c_str(); }

  private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool held_ = false;
};

struct rsync2_job {
    rsync2_ctx *owner = nullptr;
    int32_t kind = 0;
    const char *name = "";
    cmder *worker = nullptr;
    uint32_t bs = 0;
    int32_t strong_len = 0;

    // Set by the session side, read by the worker at every blocking step.
    std::atomic<bool> stop{false};
    // Written by the worker; JOB_DONE/JOB_FAILED are final for one run.
    std::atomic<int32_t> state{JOB_IDLE};
    errp err{}; // the failure of a run, complete before state turns JOB_FAILED

    // Hand-over between the session side and the worker's end.
    std::mutex mu;
    std::condition_variable cv;
    bool running = false; // a body is on the worker
    bool open = false;    // opened and not yet closed by the session side
    bool orphan = false;  // closed while the body still ran: it cleans up

    qbuf *in = nullptr;  // client bytes for the worker (delta, patch)
    qbuf *out = nullptr; // worker bytes for the client (sig, delta)
    uint8_t *b_in = nullptr, *b_out = nullptr, *b_file = nullptr;

    os_file *file = nullptr; // the file signed or diffed, or the basis
    // The basis of a patch whose new file took its place, waiting for the
    // worker to close it (under mu).
    os_file *retired = nullptr;
    os_file *tmp = nullptr;  // the patch's output
    std::string target;
    rsync2_tmp_path tmp_path;
    os_unique_fd dir; // what target and tmp_path name their entries through (held)
    int32_t block_len = 0;
};

// Bodies, run on the job's worker.
void cmd_sig_file_func(rsync2_job *j);
void cmd_delta_func(rsync2_job *j);
void cmd_patch_func(rsync2_job *j);

// Starts the body of an opened job on its worker. 0, or -1 (e filled).
int32_t job_start(rsync2_job *j, errp *e);
// Marks the run failed with the status and text (worker side) and ends the
// output stream.
void job_fail(rsync2_job *j, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Pushes bytes into a queue in blocks of at most bs, each waiting up to
// 60000 ms for room in 500 ms slices; ends early on the stop flag or when
// the job is over (alive false). 0, or a negative status (e filled).
int32_t job_push(rsync2_job *j, qbuf *q, const uint8_t *p, size_t len, bool worker, errp *e);
// Reads what the output queue holds (the first block waited for up to
// wait_ms): bytes, 0 at the end of a finished run, the run's status when it
// failed, or -52.
int32_t job_read(rsync2_job *j, void *buf, uint32_t size, int32_t wait_ms, errp *e);
// Session side: a new run of a job that is neither open nor still ending
// (-2 otherwise).
int32_t job_reset(rsync2_job *j, errp *e);
// Session side: a new run of the job on file f (closed on failure); the
// caller sets what else the run needs, then job_start. 0, or -2.
int32_t job_open(rsync2_job *j, os_file *f, errp *e);
// Session side: -2 "no <name> job is open" unless the job is open, else 0.
int32_t job_check_open(rsync2_job *j, errp *e);
// Session side: client bytes for the worker; len 0 ends the input, which
// is named input ("the delta") when bytes come after its end.
int32_t job_write(rsync2_job *j, const void *data, uint32_t len, const char *input, errp *e);
// Session side: stop the run and wait for the body's end (20000 ms at
// most). 0, or -40 (the body cleans up after itself when it ends).
int32_t job_stop_wait(rsync2_job *j, errp *e);
// Worker side: closes the job's files (a finished patch keeps its basis
// for the close) and wakes the session side.
void job_end(rsync2_job *j);
// Session side: the basis of a finished patch, closed on the worker after
// the caller has moved on (inline when the worker takes no more work).
void job_retire_basis(rsync2_job *j, os_file *basis);
// Ends a queue's stream and wakes a reader that waits for its next block.
void job_queue_end(qbuf *q);
// As many queued bytes as fit, the first block waited for up to wait_ms
// unless the stream has already ended.
int32_t job_take(qbuf *q, void *buf, uint32_t size, int32_t wait_ms);
// The status of an errno, text included, into e.
void job_perror(errp *e, int32_t eno, const char *what);
