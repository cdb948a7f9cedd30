// rsync-style jobs: the signature of a file, the delta of a file against a
// client's signature, and a client's delta applied to a basis file into a
// temporary file that then replaces the target. librsync does the work;
// each job runs on a worker thread of its own and streams through bounded
// block queues, so that the caller only moves bytes between the wire and
// the queues.
//
// A context is reference-counted (rsync2_ref, rsync2_exit): another session
// may borrow it, and the last holder frees it. Its lock (rsync2_lock) lets
// one sub-command at a time run on it.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;
struct os_file;
struct os_file_setstat;
struct rsync2_ctx;
struct rsync2_job;

// Largest block size of a context and largest block length of a signature
// (ours or a client's).
constexpr int32_t RSYNC2_BS_MAX = 4 << 20;
constexpr int32_t RSYNC2_BLOCK_LEN_MAX = 4 << 20;

struct rsync2_settings {
    int32_t strong_len; // strong-sum length of the signatures we make
    int32_t bs;         // size of every buffer and largest queued block
};

// A new context with its three idle workers, one reference held; NULL when
// a setting is refused (e says why) or memory is short.
rsync2_ctx *rsync2_init(const rsync2_settings *set, errp *e);
// Drops one reference; the last one stops the jobs (their workers end
// first) and frees everything.
void rsync2_exit(rsync2_ctx *c);
rsync2_ctx *rsync2_ref(rsync2_ctx *c);
void rsync2_lock(rsync2_ctx *c);
void rsync2_unlock(rsync2_ctx *c);
int32_t rsync2_bs(const rsync2_ctx *c);
rsync2_job *rsync2_sig_job(rsync2_ctx *c);
rsync2_job *rsync2_delta_job(rsync2_ctx *c);
rsync2_job *rsync2_patch_job(rsync2_ctx *c);

// Every call below returns 0 or a count on success and a negative status on
// failure, with the cause in e: -2 bad argument or a job that is (not)
// open, -52 no data ready yet, -40 a worker that did not stop in time, or
// the failed job's own status.

// Starts signing the file (the job owns it from now on, also on failure).
int32_t rsync_sig_open(rsync2_job *j, os_file *f, int32_t block_len, errp *e);
// As many queued signature bytes as fit; 0 once all was read.
int32_t rsync_sig_read(rsync2_job *j, void *buf, uint32_t size, errp *e);
int32_t rsync_sig_close(rsync2_job *j, errp *e);

// Starts a delta of the file (owned by the job) against the signature
// that rsync_delta_write feeds.
int32_t rsync_delta_open(rsync2_job *j, os_file *f, errp *e);
// Signature bytes; length 0 ends the signature.
int32_t rsync_delta_write(rsync2_job *j, const void *data, uint32_t len, errp *e);
// As many queued delta bytes as fit; 0 once all was read.
int32_t rsync_delta_read(rsync2_job *j, void *buf, uint32_t size, errp *e);
int32_t rsync_delta_close(rsync2_job *j, errp *e);

// Makes the temporary file of a patch on target beside it (mode 0600), its
// path into out, after removing the ones earlier patches on target left
// (a process killed while patching). NULL with errno on failure.
os_file *rsync_patch_tmp_create(const char *target, char *out, size_t size);
// Starts applying a delta to basis into tmp (both owned by the job); the
// close puts tmp_path in place of target. dir (-1: none), taken over by the
// job, is a directory the two texts name their entries through
// ("/proc/<pid>/fd/<dir>/<name>"): it stays open until the job opens again
// or ends, and the close then never follows a link standing at either name.
int32_t rsync_patch_open(rsync2_job *j, os_file *basis, os_file *tmp, const char *target,
                         const char *tmp_path, errp *e, int dir = -1);
// Delta bytes; length 0 ends the delta.
int32_t rsync_patch_write(rsync2_job *j, const void *data, uint32_t len, errp *e);
// A finished patch: the temporary file takes the basis's mode and owner,
// replaces the target, then gets st when given. Otherwise the temporary
// file is removed, the target stays as it was and the result is an error
// ("patch incomplete" when the job had not failed by itself).
int32_t rsync_patch_close(rsync2_job *j, const os_file_setstat *st, errp *e);
